// The overlay over the composition and layer windows: the rotated window outline, the ellipse
// of an ellipse window, four corner squares, four feather circles, the rotation arm and
// circle, and the mix track with its marker, all through the host's Drawbot suites. Sizes are
// screen pixels; the outline follows the window's zoom. After Effects strokes every path in
// its overlay theme (with shadow); Premiere Pro strokes 1-pixel pens in fixed colours.
//
// A host call that reports an error ends the drawing quietly: what is held is released and
// the event still counts as handled. A missing suite, or a failing NewPath, NewPen or
// ReleaseObject, throws PF_Err with the host's code instead, and the event is not handled.
#pragma once

#include "host/AE_Effect.h"
#include "host/AE_EffectUI.h"

// Draws in a composition or layer window and marks the event handled; any other window is
// left alone. Returns PF_Err_NONE whenever it returns.
PF_Err DrawEvent(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                 PF_LayerDef* output, PF_EventExtra* extra);

// The drawing itself. out_data only receives the Drawbot suite helpers' failure message.
// Throws PF_Err (missing suite) or DRAWBOT_Exception (failing drawing object).
void DrawHandles(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                 PF_EventExtra* extra);
