// Hue, saturation and brightness of a float colour, for the saturation control.
// hue is a fraction of a turn (0 red, 1/3 green, 2/3 blue), saturation is
// (largest - smallest) / largest, brightness is the largest component. Components are not
// limited to 0..1 and are never clamped. Pure functions, safe on any number of threads.
#pragma once

#include "AE_Effect.h"

struct PF_PixelFloat_HSB {
  PF_FpShort hue;
  PF_FpShort saturation;
  PF_FpShort brightness;
};

// hue is in 0..1 inclusive for finite input; grey gives hue 0, saturation 0.
PF_PixelFloat_HSB RGB2HSB(PF_FpShort red, PF_FpShort green, PF_FpShort blue);

// alpha of the result is 0; the caller supplies it. The sector of the hue is the low 8 bits
// of floor(hue * 6); a hue that is not a finite number uses sector 0.
PF_PixelFloat HSB2RGB(const PF_PixelFloat_HSB* hsb);
