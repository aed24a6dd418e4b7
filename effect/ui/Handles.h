// The ten on-screen handles: their ids, where they sit, and the click that picks one.
//
// LayOutHandles is the one geometry both the overlay and the hit test use: the origin, the
// window and feather frames rotated about the origin by Angle, and the rotation handle, all in
// frame space (16.16). The hit test reduces them to whole frame pixels (rounding down); the
// overlay rounds them its own way, so drawn and hit places differ by less than a pixel.
//
// Outside Premiere Pro both need "PF ANSI Suite"; without it they throw
// PF_Err_BAD_CALLBACK_PARAM before writing anything.
#pragma once

#include <array>

#include "host/AE_Effect.h"
#include "host/AE_EffectUI.h"
#include "utils/UI_methods.h"

enum HandleId : A_long {
  HANDLE_NONE = 0,
  HANDLE_TOP_LEFT = 1,
  HANDLE_TOP_RIGHT,
  HANDLE_BOTTOM_LEFT,
  HANDLE_BOTTOM_RIGHT,
  HANDLE_ROTATION,
  HANDLE_FEATHER_LEFT,
  HANDLE_FEATHER_RIGHT,
  HANDLE_FEATHER_TOP,
  HANDLE_FEATHER_BOTTOM,
  HANDLE_MIX,
  HANDLE_COUNT = HANDLE_MIX
};

// How close, in frame pixels (horizontal plus vertical distance), a click must come to a
// handle to take it.
constexpr A_long kHandleReach = 15;

// The mix track, in frame pixels: a vertical line kMixTrackLeft left of the origin, centred on
// the origin's row and kMixTrackLength long, so that one pixel is 1 / kMixTrackLength of Mix.
// Mix 1 is the top end, 0 the bottom end, 0.5 the origin's row. The click target, the drawn
// marker and the drag all place Mix on the track through these functions.
constexpr A_long kMixTrackLeft = 40;
constexpr A_long kMixTrackLength = 100;
constexpr A_long kMixTrackHalf = kMixTrackLength / 2;
// Rows from the origin's row down to the marker.
inline double MixRowsBelowOrigin(double mix) { return mix * -kMixTrackLength + kMixTrackHalf; }
// Rows from the top of the track down to the marker.
inline double MixRowsBelowTop(double mix) { return kMixTrackLength - kMixTrackLength * mix; }
// Mix for a pointer this many whole rows below the origin's row.
inline double MixAtRowsBelowOrigin(A_long rows) {
  return rows / -static_cast<double>(kMixTrackLength) +
         static_cast<double>(kMixTrackHalf) / kMixTrackLength;
}

// The rotation handle sits this fraction of the layer's height from the origin.
constexpr double kRotationArmDivisor = 5.0;

struct HandleLayout {
  PF_FixedPoint origin_layer;
  PF_FixedPoint origin_frame;
  PF_FixedRectPoints window;   // rotated window frame corners
  PF_FixedRectPoints feather;  // rotated feather frame corners
  PF_FixedPoint rotation;      // rotation handle
  float angle;                 // radians
};

HandleLayout LayOutHandles(PF_InData* in_data, PF_ParamDef* params[], PF_EventExtra* extra);

// Handle places for the hit test, whole frame pixels, indexed by handle id (entry 0 unused).
using HandleTargets = std::array<PF_Point, HANDLE_COUNT + 1>;
HandleTargets HandleTargetsFor(const HandleLayout& layout, double mix);

// The click: finds the lowest handle id within reach of extra->u.do_click.screen_point. On a
// hit, asks for drag events (send_drag TRUE) and stores the id in continue_refcon[0] (the
// other three refcons 0) and returns true; on a miss writes nothing and returns false.
bool DoClickHandles(PF_InData* in_data, PF_ParamDef* params[], PF_EventExtra* extra);
