// The render command: fills the frame's VignetteInfo and shades every output pixel through
// the path the host and pixel format select.
#pragma once

#include "AE_Effect.h"

PF_Err Render(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
              PF_LayerDef* output);
