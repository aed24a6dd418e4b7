// Dragging a handle: each drag event brings the pointer into layer space through the given
// frame-to-layer transform and writes the parameters the handle controls, each with its change
// flag: corners Width and Height, rotation Angle, feather handles Feather, mix Mix. Every value
// written lies in its parameter's valid range (a corner dragged past the centre gives 0, the
// mix marker dragged past the end of its track 0 or 1), and a value that is not a finite
// number is never written (the parameter and its flag are left alone). The last drag event
// (last_time) ends the drag.
//
// Corner and feather handles measure the pointer along the window's own axes, with the
// horizontal part in square pixels (times the pixel aspect ratio). Every feather handle stops
// at 0 past its edge of the window.
#pragma once

#include "host/AE_Effect.h"
#include "host/AE_EffectUI.h"
#include "utils/UI_methods.h"

// Always returns true. A handle id outside 1..10 changes nothing but still keeps (or ends)
// the drag.
bool DoDragHandles(PF_InData* in_data, PF_ParamDef* params[], FrameToLayerFunc to_layer,
                   PF_EventExtra* extra);
