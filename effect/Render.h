// The render command: fills the frame's VignetteInfo and shades every output pixel through
// the path the host and pixel format select.
#pragma once

#include "effect/VignetteInfo.h"
#include "host/AE_Effect.h"

PF_Err Render(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output);

// Premiere Pro float frames (four floats per pixel: blue, green, red, alpha): no host iterator
// serves them, so the rows are walked here, on the calling thread. Input red, green and blue
// are clamped at black first when info.clampInBlack is on; alpha is copied.
void RenderBGRA32f(const VignetteInfo& info, A_long lines, const PF_LayerDef& input,
                   PF_LayerDef& output);
