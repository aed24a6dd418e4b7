#include "utils/UI_methods.h"

#include <cmath>

#include "host/AEGP_SuiteHandler.h"

namespace {

bool InCompWindow(const PF_EventExtra* extra) {
  return (*extra->contextH)->w_type == PF_Window_COMP;
}

void LayerToComp(PF_InData* in_data, PF_EventExtra* extra, PF_FixedPoint* pt) {
  extra->cbs.layer_to_comp(extra->cbs.refcon, extra->contextH, in_data->current_time,
                           static_cast<A_long>(in_data->time_scale), pt);
}

void SourceToFrame(PF_EventExtra* extra, PF_FixedPoint* pt) {
  extra->cbs.source_to_frame(extra->cbs.refcon, extra->contextH, pt);
}

// Whole pixels to 16.16. A pointer beyond +-32767 pixels has no 16.16 form; it is held at the
// edge of the range rather than wrapped to the other side.
PF_Fixed PixelToFixed(A_long v) {
  const std::int64_t clamped = v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
  return static_cast<PF_Fixed>(clamped * 65536);
}

// The left and right edges pass through single precision: int -> float -> int.
PF_Fixed ThroughFloat(PF_Fixed v) { return TruncToLong(static_cast<float>(v)); }

}  // namespace

void Source2FramePoint(PF_InData* in_data, PF_EventExtra* extra, PF_FixedPoint* pt) {
  if (InCompWindow(extra)) LayerToComp(in_data, extra, pt);
  SourceToFrame(extra, pt);
}

void Source2FrameRect(PF_InData* in_data, PF_EventExtra* extra, PF_FixedRect* rect,
                      PF_FixedRectPoints* corners) {
  const PF_Fixed left = ThroughFloat(rect->left);
  const PF_Fixed right = ThroughFloat(rect->right);
  // Working order: once around the rectangle.
  PF_FixedPoint pts[4] = {
      {left, rect->top}, {right, rect->top}, {right, rect->bottom}, {left, rect->bottom}};
  if (InCompWindow(extra)) {
    for (PF_FixedPoint& p : pts) LayerToComp(in_data, extra, &p);
  }
  for (PF_FixedPoint& p : pts) SourceToFrame(extra, &p);

  corners->top_left = pts[0];
  corners->top_right = pts[1];
  corners->bottom_left = pts[3];
  corners->bottom_right = pts[2];

  rect->left = pts[0].x;
  rect->top = pts[0].y;
  rect->right = pts[1].x;
  rect->bottom = pts[2].y;
}

void CompFrame2Layer(PF_InData* in_data, PF_EventExtra* extra, const PF_Point* in, PF_Point* out,
                     PF_FixedPoint* fixed_out) {
  const PF_FixedPoint start = {PixelToFixed(in->h), PixelToFixed(in->v)};
  *fixed_out = start;
  extra->cbs.frame_to_source(extra->cbs.refcon, extra->contextH, fixed_out);
  extra->cbs.comp_to_layer(extra->cbs.refcon, extra->contextH, in_data->current_time,
                           static_cast<A_long>(in_data->time_scale), fixed_out);
  out->h = FixedToPixel(fixed_out->x);
  out->v = FixedToPixel(fixed_out->y);
}

void LayerFrame2Layer(PF_InData*, PF_EventExtra* extra, const PF_Point* in, PF_Point* out,
                      PF_FixedPoint* fixed_out) {
  const PF_FixedPoint start = {PixelToFixed(in->h), PixelToFixed(in->v)};
  *fixed_out = start;
  extra->cbs.frame_to_source(extra->cbs.refcon, extra->contextH, fixed_out);
  out->h = FixedToPixel(fixed_out->x);
  out->v = FixedToPixel(fixed_out->y);
}

void RotateFixedRect(PF_InData* in_data, PF_FixedRectPoints* corners, PF_FixedPoint origin,
                     float angle, float pixel_aspect) {
  AEGP_SuiteHandler suites(in_data->pica_basicP);
  const PF_FixedRectPoints src = *corners;

  const double theta = angle;
  double c, s;
  if (in_data->appl_id == PF_APPL_ID_PREMIERE) {
    c = std::cos(theta);
    s = std::sin(theta);
  } else {
    const PF_ANSICallbacksSuite1* ansi = suites.ANSICallbacksSuite1();
    c = ansi->cos(theta);
    s = ansi->sin(theta);
  }

  // In square pixels x is dx * par: turned, (dx * par * c - dy * s) / par across and
  // dx * par * s + dy * c down. Written as dx * c - (dy * s) / par, the division by par
  // touches only the term that vanishes at angle 0, and every factor is exact at par 1.
  const double par = pixel_aspect;
  const bool square = std::isfinite(par) && par > 0;
  auto turn = [&](const PF_FixedPoint& p) {
    // Exact differences: a 32-bit difference of two far-apart points would overflow.
    const double dx = static_cast<double>(static_cast<std::int64_t>(p.x) - origin.x);
    const double dy = static_cast<double>(static_cast<std::int64_t>(p.y) - origin.y);
    if (!square) {
      return PF_FixedPoint{TruncToLong(origin.x + (dx * c - dy * s)),
                           TruncToLong(origin.y + (dx * s + dy * c))};
    }
    return PF_FixedPoint{TruncToLong(origin.x + (dx * c - (dy * s) / par)),
                         TruncToLong(origin.y + ((dx * par) * s + dy * c))};
  };
  corners->top_left = turn(src.top_left);
  corners->top_right = turn(src.top_right);
  corners->bottom_left = turn(src.bottom_left);
  corners->bottom_right = turn(src.bottom_right);
}
