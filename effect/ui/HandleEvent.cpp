/*
 * Routes the host's draw, click and drag events to the overlay and handle code. A click that hits
 * a handle leaves its id and the send_drag flag in the event's click data, and later events read
 * them back to carry on the drag, so no drag state is kept here.
 */
#include "effect/ui/HandleEvent.h"

#include <cstdint>

#include "effect/ui/Drag.h"
#include "effect/ui/Handles.h"
#include "effect/ui/Overlay.h"
#include "host/AE_EffectUI.h"
#include "utils/UI_methods.h"

namespace {
PF_WindowType WindowOf(const PF_EventExtra* extra) { return (*extra->contextH)->w_type; }
}  // namespace

PF_Err HandleEvent(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                   PF_LayerDef* output, void* extra_ptr) {
  PF_EventExtra* extra = static_cast<PF_EventExtra*>(extra_ptr);
  switch (extra->e_type) {
    case PF_Event_DRAW:
      DrawEvent(in_data, out_data, params, output, extra);
      break;
    case PF_Event_DO_CLICK:
      if (extra->u.do_click.send_drag) {
        // A click that arrives while a drag is on is the drag's next step.
        extra->e_type = PF_Event_DRAG;
        DoDrag(in_data, out_data, params, output, extra);
      } else {
        DoClick(in_data, out_data, params, output, extra);
      }
      break;
    case PF_Event_DRAG:
      DoDrag(in_data, out_data, params, output, extra);
      break;
    default:
      break;
  }
  return PF_Err_NONE;
}

PF_Err DoClick(PF_InData* in_data, PF_OutData*, PF_ParamDef* params[], PF_LayerDef*,
               PF_EventExtra* extra) {
  const PF_WindowType window = WindowOf(extra);
  if (window != PF_Window_COMP && window != PF_Window_LAYER) return PF_Err_NONE;
  if (DoClickHandles(in_data, params, extra)) extra->evt_out_flags = PF_EO_HANDLED_EVENT;
  return PF_Err_NONE;
}

PF_Err DoDrag(PF_InData* in_data, PF_OutData*, PF_ParamDef* params[], PF_LayerDef*,
              PF_EventExtra* extra) {
  FrameToLayerFunc to_layer = nullptr;
  // The pointer arrives in frame coordinates of the window it is in, so the window type picks the
  // transform back to layer space.
  switch (WindowOf(extra)) {
    case PF_Window_LAYER:
      to_layer = LayerFrame2Layer;
      break;
    case PF_Window_COMP:
      to_layer = CompFrame2Layer;
      break;
    default:
      return PF_Err_NONE;
  }
  const std::uintptr_t id = static_cast<std::uintptr_t>(extra->u.do_click.continue_refcon[0]);
  // One unsigned comparison checks both ends: 1 gives 0 and 10 gives 9, which pass, while 11 gives
  // 10 and 0 wraps to the largest value, which fail. The last drag step stores 0, so a stray drag
  // after it stops here.
  if (id - 1 <= HANDLE_COUNT - 1) {
    DoDragHandles(in_data, params, to_layer, extra);
    extra->evt_out_flags = PF_EO_HANDLED_EVENT;
  }
  return PF_Err_NONE;
}
