// Event routing for the on-screen controls (PF_Cmd_EVENT): draw, click and drag events in the
// composition and layer windows; every other window and event type is ignored. HandleEvent
// returns PF_Err_NONE; a missing host suite or a failing drawing object leaves as a thrown
// PF_Err, which the entry point returns, and the event is then not marked handled.
#pragma once

#include "host/AE_Effect.h"

// extra is the host's PF_EventExtra.
PF_Err HandleEvent(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                   PF_LayerDef* output, void* extra);

struct PF_EventExtra;
// A click: a hit on a handle starts a drag and marks the event handled; a miss leaves the
// event to the host.
PF_Err DoClick(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output,
               PF_EventExtra* extra);
// A drag of the handle stored by the click (ids 1..10); any other id is left alone.
PF_Err DoDrag(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output,
              PF_EventExtra* extra);
