#include "effect/ui/Handles.h"

#include <cmath>
#include <cstdlib>

#include "effect/Ovalith.h"
#include "effect/ui/WindowFrame.h"
#include "host/AEGP_SuiteHandler.h"

HandleLayout LayOutHandles(PF_InData* in_data, PF_ParamDef* params[], PF_EventExtra* extra) {
  HandleLayout out{};
  out.origin_layer = {params[PARAM_ORIGIN]->u.td.x_value, params[PARAM_ORIGIN]->u.td.y_value};
  out.origin_frame = out.origin_layer;
  Source2FramePoint(in_data, extra, &out.origin_frame);

  PF_FixedRect window, feather;
  FixedFrameFromParams(in_data, params, &window, &feather);
  Source2FrameRect(in_data, extra, &window, &out.window);
  Source2FrameRect(in_data, extra, &feather, &out.feather);

  // Turned in square pixels, as the window is shaded, so that the frames enclose the shaded
  // window and the handles sit on its edges whatever the pixel aspect ratio.
  out.angle = AngleRadians(params);
  const float par = PixelAspect(in_data);
  RotateFixedRect(in_data, &out.window, out.origin_frame, out.angle, par);
  RotateFixedRect(in_data, &out.feather, out.origin_frame, out.angle, par);

  // The arm is a fifth of the layer height long, built in layer space: its horizontal part
  // is divided by the pixel aspect ratio, its vertical part is layer rows.
  const double length = in_data->height / kRotationArmDivisor;
  const double theta = out.angle;
  const PF_FixedPoint o = out.origin_layer;
  out.rotation.x = TruncToLong(static_cast<float>(o.x) +
                               static_cast<float>(FLOAT2FIX(std::sin(theta) * length)) / par);
  out.rotation.y = SubSat(o.y, FLOAT2FIX(std::cos(theta) * length));
  Source2FramePoint(in_data, extra, &out.rotation);
  return out;
}

namespace {
PF_Point ToPixel(const PF_FixedPoint& p) { return {FixedToPixel(p.x), FixedToPixel(p.y)}; }

// Midpoint of two 16.16 corners: the sum halved toward zero, then rounded down to a pixel.
PF_Point Midpoint(const PF_FixedPoint& a, const PF_FixedPoint& b) {
  return {FixedToPixel((static_cast<std::int64_t>(a.x) + b.x) / 2),
          FixedToPixel((static_cast<std::int64_t>(a.y) + b.y) / 2)};
}
}  // namespace

HandleTargets HandleTargetsFor(const HandleLayout& layout, double mix) {
  HandleTargets t{};
  t[HANDLE_TOP_LEFT] = ToPixel(layout.window.top_left);
  t[HANDLE_TOP_RIGHT] = ToPixel(layout.window.top_right);
  t[HANDLE_BOTTOM_LEFT] = ToPixel(layout.window.bottom_left);
  t[HANDLE_BOTTOM_RIGHT] = ToPixel(layout.window.bottom_right);
  t[HANDLE_ROTATION] = ToPixel(layout.rotation);
  t[HANDLE_FEATHER_LEFT] = Midpoint(layout.feather.top_left, layout.feather.bottom_left);
  t[HANDLE_FEATHER_RIGHT] = Midpoint(layout.feather.top_right, layout.feather.bottom_right);
  t[HANDLE_FEATHER_TOP] = Midpoint(layout.feather.top_left, layout.feather.top_right);
  t[HANDLE_FEATHER_BOTTOM] = Midpoint(layout.feather.bottom_left, layout.feather.bottom_right);
  // Mix 1 puts the marker at the top of the track, 0 at the bottom.
  const std::int64_t of_x = layout.origin_frame.x;
  const std::int64_t of_y = layout.origin_frame.y;
  t[HANDLE_MIX] = {FixedToPixel(of_x - kMixTrackLeft * 65536),
                   FixedToPixel(of_y + FLOAT2FIX(MixRowsBelowOrigin(mix)))};
  return t;
}

bool DoClickHandles(PF_InData* in_data, PF_ParamDef* params[], PF_EventExtra* extra) {
  AEGP_SuiteHandler suites(in_data->pica_basicP);
  const HandleLayout layout = LayOutHandles(in_data, params, extra);
  const HandleTargets targets = HandleTargetsFor(layout, params[PARAM_MIX]->u.fs_d.value);

  const bool premiere = in_data->appl_id == PF_APPL_ID_PREMIERE;
  const PF_Point click = extra->u.do_click.screen_point;
  // 64-bit differences: a pointer at the far end of the range must not overflow.
  auto distance = [&](const PF_Point& h) -> std::int64_t {
    const std::int64_t dx = static_cast<std::int64_t>(h.h) - click.h;
    const std::int64_t dy = static_cast<std::int64_t>(h.v) - click.v;
    if (premiere) return std::llabs(dx) + std::llabs(dy);
    const PF_ANSICallbacksSuite1* ansi = suites.ANSICallbacksSuite1();
    return static_cast<std::int64_t>(TruncToLong(ansi->fabs(static_cast<double>(dx)))) +
           TruncToLong(ansi->fabs(static_cast<double>(dy)));
  };

  for (A_long id = HANDLE_TOP_LEFT; id <= HANDLE_COUNT; ++id) {
    if (distance(targets[id]) <= kHandleReach) {
      PF_DoClickEventInfo& click_info = extra->u.do_click;
      click_info.send_drag = TRUE;
      click_info.continue_refcon[0] = id;
      click_info.continue_refcon[1] = 0;
      click_info.continue_refcon[2] = 0;
      click_info.continue_refcon[3] = 0;
      return true;
    }
  }
  return false;
}
