// Event routing for the on-screen controls (PF_Cmd_EVENT): draw, click and drag events in the
// composition and layer windows. A missing host suite or a failing drawing object leaves as a
// thrown PF_Err, which the entry point returns.
#pragma once

#include "AE_Effect.h"

PF_Err HandleEvent(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                   PF_LayerDef* output, void* extra);
