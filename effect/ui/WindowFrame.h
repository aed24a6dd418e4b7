// The window frame (Width x Height about the origin) and the feather frame (the window frame
// inset by the feather), both axis-aligned, unrotated, in layer pixels as 16.16. Horizontal
// sizes are in square-pixel units and become layer pixels through den/num of the pixel aspect
// ratio; vertical sizes are layer rows. Nothing is clamped: the feather frame may collapse or
// turn inside out. With Width or Height 0 the feather frame keeps the window's top and bottom.
#pragma once

#include "host/AE_Effect.h"

void FixedFrameFromParams(const PF_InData* in_data, PF_ParamDef* params[],
                          PF_FixedRect* window_frame, PF_FixedRect* feather_frame);

// PARAM_ANGLE (16.16 degrees) in radians, held in single precision.
float AngleRadians(PF_ParamDef* params[]);

// Pixel aspect ratio num / den in single precision.
float PixelAspect(const PF_InData* in_data);
