#include "effect/ui/Drag.h"

#include <cmath>

#include "effect/Ovalith.h"
#include "effect/Params.h"
#include "effect/ui/Handles.h"
#include "effect/ui/WindowFrame.h"

namespace {

void MarkChanged(PF_ParamDef* param) { param->uu.change_flags = PF_ChangeFlag_CHANGED_VALUE; }

bool Finite(double v) { return std::isfinite(v); }

// A finite value held inside the parameter's valid range: a drag past the window's centre
// or past an edge stops at the end of the range instead of storing a value the parameter
// refuses.
double InRange(A_long index, double v) {
  const SliderRange r = ValidRange(index);
  return v < r.min ? r.min : (v > r.max ? r.max : v);
}

// 16.16 to a float pixel count: the exact 64-bit value halved by 65536, then single precision.
float FixedToFloat(std::int64_t v) { return static_cast<float>(static_cast<double>(v) / 65536.0); }

struct Offset {
  std::int64_t x, y;  // pointer minus origin, 16.16, exact
};

void DragCorner(A_long id, const Offset& d, float theta, float par, PF_ParamDef* params[]) {
  // Each corner's signs make its own quadrant positive; the two corners on the diagonal
  // through top-left turn the other way.
  struct Signs {
    int x, y, phi;
  };
  static constexpr Signs kSigns[] = {{-1, -1, -1}, {+1, -1, +1}, {-1, +1, +1}, {+1, +1, -1}};
  const Signs& sg = kSigns[id - HANDLE_TOP_LEFT];
  const float x = FixedToFloat(2 * (sg.x * d.x)) * par;
  const float y = FixedToFloat(2 * (sg.y * d.y));
  const double phi = sg.phi < 0 ? -theta : theta;
  const double s = std::sin(phi);
  const double c = std::cos(phi);
  const double width = x * c - y * s;
  const double height = x * s + y * c;
  if (!Finite(width) || !Finite(height)) return;
  params[PARAM_WIDTH]->u.fs_d.value = InRange(PARAM_WIDTH, width);
  params[PARAM_HEIGHT]->u.fs_d.value = InRange(PARAM_HEIGHT, height);
  MarkChanged(params[PARAM_WIDTH]);
  MarkChanged(params[PARAM_HEIGHT]);
}

// 0 points up, 90 right, 180 down, 270 left; a pointer on the origin gives 270.
float PointerAngle(const Offset& d) {
  if (d.y == 0) return d.x > 0 ? 90.0f : 270.0f;
  if (d.x == 0) return d.y > 0 ? 180.0f : 0.0f;
  const float q = static_cast<float>(d.x) / static_cast<float>(d.y);
  // The double atan of the float quotient: the float atan differs in the last places.
  float a = static_cast<float>(std::atan(static_cast<double>(q)) / -kRadiansPerDegree);
  if (d.y > 0) {
    a = a + 180.0f;
  } else if (a < 0) {
    a = a + 360.0f;
  }
  return a;
}

void DragFeather(A_long id, const Offset& d, float theta, float par, PF_ParamDef* params[]) {
  const double w = params[PARAM_WIDTH]->u.fs_d.value;
  const double h = params[PARAM_HEIGHT]->u.fs_d.value;
  const double u = static_cast<double>(d.x) / 65536 * par;  // square pixels
  const double v = static_cast<double>(d.y) / 65536;
  // The pointer along the window's axes. At angle 0 these are u and v exactly.
  const double c = std::cos(static_cast<double>(theta));
  const double s = std::sin(static_cast<double>(theta));
  const double along = u * c + v * s;
  const double across = v * c - u * s;
  // Top and bottom insets are Feather x H / W (the feather frame keeps the window's shape).
  const float k = static_cast<float>(w / h);

  double feather = 0;
  switch (id) {
    case HANDLE_FEATHER_LEFT: {
      const double f = w * 0.5 + along;
      feather = f > 0 ? f : 0.0;
      break;
    }
    case HANDLE_FEATHER_RIGHT:
      feather = w * 0.5 - along;
      break;
    case HANDLE_FEATHER_TOP:
      feather = k * (h * 0.5 + across);
      break;
    default:  // HANDLE_FEATHER_BOTTOM
      feather = k * (h * 0.5 - across);
      break;
  }
  // Height 0 leaves k without a value: the top and bottom handles then change nothing.
  if (!Finite(feather)) return;
  params[PARAM_FEATHER]->u.fs_d.value = static_cast<float>(InRange(PARAM_FEATHER, feather));
  MarkChanged(params[PARAM_FEATHER]);
}

void DragMix(PF_InData* in_data, PF_EventExtra* extra, PF_FixedPoint origin, PF_FixedPoint pointer,
             PF_ParamDef* params[]) {
  Source2FramePoint(in_data, extra, &origin);
  Source2FramePoint(in_data, extra, &pointer);
  // The length of the track spans the whole range, matching the marker's place on it.
  const A_long rows = FixedToPixel(static_cast<std::int64_t>(pointer.y) - origin.y);
  params[PARAM_MIX]->u.fs_d.value = InRange(PARAM_MIX, MixAtRowsBelowOrigin(rows));
  MarkChanged(params[PARAM_MIX]);
}

}  // namespace

bool DoDragHandles(PF_InData* in_data, PF_ParamDef* params[], FrameToLayerFunc to_layer,
                   PF_EventExtra* extra) {
  PF_DoClickEventInfo& click = extra->u.do_click;
  PF_Point screen = click.screen_point;
  PF_FixedPoint pointer;
  to_layer(in_data, extra, &screen, &screen, &pointer);

  const PF_FixedPoint origin = {params[PARAM_ORIGIN]->u.td.x_value,
                                params[PARAM_ORIGIN]->u.td.y_value};
  const Offset d = {static_cast<std::int64_t>(pointer.x) - origin.x,
                    static_cast<std::int64_t>(pointer.y) - origin.y};
  const float theta = AngleRadians(params);
  const float par = PixelAspect(in_data);

  const A_intptr_t id = click.continue_refcon[0];
  switch (id) {
    case HANDLE_TOP_LEFT:
    case HANDLE_TOP_RIGHT:
    case HANDLE_BOTTOM_LEFT:
    case HANDLE_BOTTOM_RIGHT:
      DragCorner(static_cast<A_long>(id), d, theta, par, params);
      break;
    case HANDLE_ROTATION:
      params[PARAM_ANGLE]->u.ad.value = FLOAT2FIX(PointerAngle(d));
      MarkChanged(params[PARAM_ANGLE]);
      break;
    case HANDLE_FEATHER_LEFT:
    case HANDLE_FEATHER_RIGHT:
    case HANDLE_FEATHER_TOP:
    case HANDLE_FEATHER_BOTTOM:
      DragFeather(static_cast<A_long>(id), d, theta, par, params);
      break;
    case HANDLE_MIX:
      DragMix(in_data, extra, origin, pointer, params);
      break;
    default:
      break;
  }

  click.send_drag = TRUE;
  if (click.last_time) {
    click.continue_refcon[0] = 0;
    click.send_drag = FALSE;
  }
  return true;
}
