// Host interface for on-screen controls: the event record the host passes with PF_Cmd_EVENT,
// its window context, and the coordinate callbacks that map points between layer ("source"),
// composition and window ("frame") space. Every callback converts one PF_FixedPoint in place.
#pragma once

#include "host/AE_Effect.h"

using PF_EventType = A_long;
using PF_WindowType = A_long;
using PF_EventOutFlags = A_long;
using PF_EventInFlags = A_long;

enum : PF_EventType {
  PF_Event_NEW_CONTEXT = 0,
  PF_Event_ACTIVATE = 1,
  PF_Event_DO_CLICK = 2,
  PF_Event_DRAG = 3,
  PF_Event_DRAW = 4,
  PF_Event_DEACTIVATE = 5,
  PF_Event_CLOSE_CONTEXT = 6,
  PF_Event_IDLE = 7,
  PF_Event_ADJUST_CURSOR = 8,
  PF_Event_KEYDOWN = 9,
  PF_Event_MOUSE_EXITED = 10,
};

enum : PF_WindowType {
  PF_Window_NONE = -1,
  PF_Window_COMP = 0,
  PF_Window_LAYER = 1,
  PF_Window_EFFECT = 2,
};

enum : PF_EventOutFlags { PF_EO_NONE = 0, PF_EO_HANDLED_EVENT = 1 };

struct PF_Context {
  A_u_long magic;
  PF_WindowType w_type;
  A_long reserved_flat;
  void* reserved_drawref;
  void* reserved_paneP;
};
using PF_ContextH = PF_Context**;

struct PF_DoClickEventInfo {
  A_u_long when;
  PF_Point screen_point;  // pointer, frame pixels
  A_long num_clicks;
  A_long modifiers;
  A_intptr_t continue_refcon[4];  // returned unchanged with every drag event
  PF_Boolean double_click;
  PF_Boolean send_drag;  // set by the effect to ask for drag events
  PF_Boolean last_time;  // set by the host on the drag event of the button release
};

struct PF_DrawEventInfo {
  PF_LRect update_rect;
  A_short depth;
};

union PF_EventUnion {
  PF_DoClickEventInfo do_click;  // click and drag events
  PF_DrawEventInfo draw;
};

struct PF_EventCallbacks {
  void* refcon;
  PF_Err (*layer_to_comp)(void* refcon, PF_ContextH context, A_long curr_time, A_long time_scale,
                          PF_FixedPoint* pt);
  PF_Err (*comp_to_layer)(void* refcon, PF_ContextH context, A_long curr_time, A_long time_scale,
                          PF_FixedPoint* pt);
  PF_Err (*source_to_frame)(void* refcon, PF_ContextH context, PF_FixedPoint* pt);
  PF_Err (*frame_to_source)(void* refcon, PF_ContextH context, PF_FixedPoint* pt);
};

struct PF_EventExtra {
  PF_ContextH contextH;
  PF_EventType e_type;
  PF_EventUnion u;
  PF_EventCallbacks cbs;
  PF_EventInFlags evt_in_flags;
  PF_EventOutFlags evt_out_flags;
};
