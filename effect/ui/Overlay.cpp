#include "effect/ui/Overlay.h"

#include <cmath>
#include <optional>

#include "effect/Ovalith.h"
#include "effect/ui/Handles.h"
#include "effect/ui/WindowFrame.h"
#include "host/AEGP_SuiteHandler.h"
#include "host/DrawbotUtils.h"
#include "utils/UI_methods.h"

namespace {

constexpr DRAWBOT_ColorRGBA kHandleColor = {0.9f, 0.9f, 0.0f, 1.0f};
constexpr DRAWBOT_ColorRGBA kEllipseColor = {0.9f, 0.9f, 0.9f, 1.0f};
constexpr float kPenWidth = 1.0f;

constexpr int kEllipseVertices = 64;
// The turn between two vertices, as a fraction of a full turn (exact: 64 is a power of 2).
constexpr double kEllipseStep = 1.0 / kEllipseVertices;
constexpr double kFullTurn = 6.283185307179586;  // 2 pi
constexpr A_long kCornerSquareHalf = 3;
constexpr float kFeatherRadius = 4.0f;
constexpr float kRotationRadius = 6.0f;
// The mix marker about its point on the track: further right than left (11 pixels wide),
// 4 pixels high.
constexpr A_long kMarkerLeft = 5;
constexpr A_long kMarkerRight = 6;
constexpr A_long kMarkerHalfHeight = 2;

// One error code through a sequence of host calls: each call runs only while it is still 0.
struct Chain {
  PF_Err err = PF_Err_NONE;
  template <class Call>
  void operator()(Call call) {
    if (err == PF_Err_NONE) err = call();
  }
  bool ok() const { return err == PF_Err_NONE; }
};

// What every stroke of one pass needs.
struct Canvas {
  const AEGP_SuiteHandler& suites;
  const DRAWBOT_Suites& db;
  DRAWBOT_DrawRef ref;
  bool premiere;
};

// Premiere Pro strokes with the given pen on a surface; After Effects asks its overlay theme,
// with shadow, and ignores surface and pen.
PF_Err Stroke(const Canvas& cv, DRAWBOT_SurfaceRef surface, const DRAWBOT_PenP* pen,
              DRAWBOT_PathRef path) {
  if (cv.premiere) return cv.db.surface_suiteP->StrokePath(surface, pen->Get(), path);
  return cv.suites.EffectCustomUIOverlayThemeSuite1()->PF_StrokePath(cv.ref, path, TRUE);
}

// Halves round up: an arithmetic shift of v + 0.5 pixel.
A_long RoundPixel(PF_Fixed v) { return FixedToPixel(static_cast<std::int64_t>(v) + 32768); }
PF_Point RoundPoint(const PF_FixedPoint& p) { return {RoundPixel(p.x), RoundPixel(p.y)}; }
PF_RectPoints RoundCorners(const PF_FixedRectPoints& c) {
  return {RoundPoint(c.top_left), RoundPoint(c.top_right), RoundPoint(c.bottom_left),
          RoundPoint(c.bottom_right)};
}

PF_RectPoints SquareAbout(const PF_Point& c, A_long half) {
  return {{c.h - half, c.v - half},
          {c.h + half, c.v - half},
          {c.h - half, c.v + half},
          {c.h + half, c.v + half}};
}

DRAWBOT_PointF32 FrameFloat(const PF_FixedPoint& p) {
  return {static_cast<float>(p.x) / 65536.0f, static_cast<float>(p.y) / 65536.0f};
}

// Once around the four points, closed, stroked in the handle colour. Keeps its own error code,
// starting from that of GetSupplier.
PF_Err DrawRectangle(const Canvas& cv, const PF_RectPoints& r) {
  DRAWBOT_SupplierRef supplier = nullptr;
  Chain run;
  run([&] { return cv.db.drawbot_suiteP->GetSupplier(cv.ref, &supplier); });
  if (!run.ok()) return run.err;

  DRAWBOT_PathP path(cv.db.supplier_suiteP, supplier);
  const DRAWBOT_PathSuite1* ps = cv.db.path_suiteP;
  auto f = [](A_long v) { return static_cast<float>(v); };
  run([&] { return ps->MoveTo(path.Get(), f(r.top_left.h), f(r.top_left.v)); });
  run([&] { return ps->LineTo(path.Get(), f(r.top_right.h), f(r.top_right.v)); });
  run([&] { return ps->LineTo(path.Get(), f(r.bottom_right.h), f(r.bottom_right.v)); });
  run([&] { return ps->LineTo(path.Get(), f(r.bottom_left.h), f(r.bottom_left.v)); });
  run([&] { return ps->Close(path.Get()); });

  std::optional<DRAWBOT_PenP> pen;
  DRAWBOT_SurfaceRef surface = nullptr;
  if (run.ok() && cv.premiere) {
    pen.emplace(cv.db.supplier_suiteP, supplier, &kHandleColor, kPenWidth);
    run([&] { return cv.db.drawbot_suiteP->GetSurface(cv.ref, &surface); });
  }
  run([&] { return Stroke(cv, surface, pen ? &*pen : nullptr, path.Get()); });

  if (pen) pen->Release();
  path.Release();
  return run.err;
}

// The 64 vertices of the ellipse: semi-axes Width/2 and Height/2 turned by the angle in
// square pixels, then divided horizontally by the pixel aspect ratio into layer pixels.
void EllipseVertices(PF_InData* in_data, PF_ParamDef* params[], PF_EventExtra* extra,
                     const Canvas& cv, float angle, DRAWBOT_PointF32 (&v)[kEllipseVertices]) {
  const double rx = params[PARAM_WIDTH]->u.fs_d.value * 0.5;
  const double ry = params[PARAM_HEIGHT]->u.fs_d.value * 0.5;
  const float p = PixelAspect(in_data);
  const double phi = angle;
  const PF_ANSICallbacksSuite1* ansi = cv.premiere ? nullptr : cv.suites.ANSICallbacksSuite1();
  auto cosine = [&](double t) { return ansi ? ansi->cos(t) : std::cos(t); };
  auto sine = [&](double t) { return ansi ? ansi->sin(t) : std::sin(t); };
  const double cos_phi = cosine(phi);
  const double sin_phi = sine(phi);
  const PF_FixedPoint o = {params[PARAM_ORIGIN]->u.td.x_value, params[PARAM_ORIGIN]->u.td.y_value};
  for (int k = 0; k < kEllipseVertices; ++k) {
    const double theta = k * kFullTurn * kEllipseStep;
    const double ct = cosine(theta);
    const double st = sine(theta);
    const PF_Fixed dx = FLOAT2FIX((rx * ct * cos_phi - ry * st * sin_phi) / p);
    const PF_Fixed dy = FLOAT2FIX(rx * ct * sin_phi + ry * st * cos_phi);
    PF_FixedPoint pt = {AddSat(o.x, dx), AddSat(o.y, dy)};
    Source2FramePoint(in_data, extra, &pt);
    v[k] = FrameFloat(pt);
  }
}

PF_Err DrawEllipse(PF_InData* in_data, PF_ParamDef* params[], PF_EventExtra* extra,
                   const Canvas& cv, DRAWBOT_SurfaceRef surface, float angle) {
  Chain run;
  DRAWBOT_SupplierRef supplier = nullptr;
  run([&] { return cv.db.drawbot_suiteP->GetSupplier(cv.ref, &supplier); });
  if (!run.ok()) return run.err;
  DRAWBOT_PathP path(cv.db.supplier_suiteP, supplier);

  DRAWBOT_PointF32 v[kEllipseVertices];
  EllipseVertices(in_data, params, extra, cv, angle, v);
  // Vertex 0 is visited twice at the start and once more at the end: the loop closes on
  // itself without a Close.
  const DRAWBOT_PathSuite1* ps = cv.db.path_suiteP;
  run([&] { return ps->MoveTo(path.Get(), v[0].x, v[0].y); });
  for (const DRAWBOT_PointF32& pt : v) run([&] { return ps->LineTo(path.Get(), pt.x, pt.y); });
  run([&] { return ps->LineTo(path.Get(), v[0].x, v[0].y); });

  std::optional<DRAWBOT_PenP> pen;
  if (run.ok() && cv.premiere)
    pen.emplace(cv.db.supplier_suiteP, supplier, &kEllipseColor, kPenWidth);
  run([&] { return Stroke(cv, surface, pen ? &*pen : nullptr, path.Get()); });
  if (pen) pen->Release();
  path.Release();
  return run.err;
}

// Gives the Drawbot suites back on every way out of the pass.
class DrawbotSuitesHeld {
 public:
  DrawbotSuitesHeld(PF_InData* in_data, PF_OutData* out_data)
      : in_data_(in_data), out_data_(out_data) {}
  ~DrawbotSuitesHeld() { AEFX_ReleaseDrawbotSuites(in_data_, out_data_); }
  DrawbotSuitesHeld(const DrawbotSuitesHeld&) = delete;
  DrawbotSuitesHeld& operator=(const DrawbotSuitesHeld&) = delete;

 private:
  PF_InData* in_data_;
  PF_OutData* out_data_;
};

}  // namespace

void DrawHandles(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                 PF_EventExtra* extra) {
  AEGP_SuiteHandler suites(in_data->pica_basicP);
  const HandleLayout layout = LayOutHandles(in_data, params, extra);
  const PF_RectPoints window = RoundCorners(layout.window);
  const PF_RectPoints feather = RoundCorners(layout.feather);

  DRAWBOT_Suites db{};
  if (AEFX_AcquireDrawbotSuites(in_data, out_data, &db) != PF_Err_NONE) return;
  const DrawbotSuitesHeld held(in_data, out_data);

  Chain run;
  DRAWBOT_DrawRef ref = nullptr;
  run([&] { return suites.EffectCustomUISuite1()->PF_GetDrawingReference(extra->contextH, &ref); });
  if (!run.ok() || !ref) return;
  DRAWBOT_SurfaceRef surface = nullptr;
  run([&] { return db.drawbot_suiteP->GetSurface(ref, &surface); });

  const Canvas cv = {suites, db, ref, in_data->appl_id == PF_APPL_ID_PREMIERE};

  if (run.ok() && params[PARAM_WINDOW_TYPE]->u.pd.value == WINDOW_ELLIPSE)
    run([&] { return DrawEllipse(in_data, params, extra, cv, surface, layout.angle); });

  run([&] { return DrawRectangle(cv, window); });
  for (const PF_Point& corner :
       {window.top_left, window.top_right, window.bottom_right, window.bottom_left}) {
    run([&] { return DrawRectangle(cv, SquareAbout(corner, kCornerSquareHalf)); });
  }

  // The handles share one path (and in Premiere Pro one pen); each element is built in a
  // fresh, empty path.
  DRAWBOT_SupplierRef supplier = nullptr;
  run([&] { return db.drawbot_suiteP->GetSupplier(ref, &supplier); });
  std::optional<DRAWBOT_PathP> path;
  std::optional<DRAWBOT_PenP> pen;
  if (run.ok()) {
    path.emplace(db.supplier_suiteP, supplier);
    if (cv.premiere) pen.emplace(db.supplier_suiteP, supplier, &kHandleColor, kPenWidth);
  }
  const DRAWBOT_PathSuite1* ps = db.path_suiteP;
  auto stroke_element = [&] {
    run([&] { return Stroke(cv, surface, pen ? &*pen : nullptr, path->Get()); });
    if (run.ok()) path->New();
  };

  // Feather circles on the midpoints of the feather frame's edges: top, bottom, left, right.
  const PF_Point edges[4][2] = {{feather.top_left, feather.top_right},
                                {feather.bottom_right, feather.bottom_left},
                                {feather.bottom_left, feather.top_left},
                                {feather.bottom_right, feather.top_right}};
  for (const auto& e : edges) {
    const DRAWBOT_PointF32 centre = {static_cast<float>(e[0].h + e[1].h) * 0.5f,
                                     static_cast<float>(e[0].v + e[1].v) * 0.5f};
    run([&] { return ps->AddArc(path->Get(), &centre, kFeatherRadius, 0.0f, 360.0f); });
    stroke_element();
  }

  // Rotation arm from the origin, and its circle.
  const DRAWBOT_PointF32 o = FrameFloat(layout.origin_frame);
  const DRAWBOT_PointF32 h = FrameFloat(layout.rotation);
  run([&] { return ps->MoveTo(path->Get(), o.x, o.y); });
  run([&] { return ps->LineTo(path->Get(), h.x, h.y); });
  stroke_element();
  run([&] { return ps->AddArc(path->Get(), &h, kRotationRadius, 0.0f, 360.0f); });
  stroke_element();

  // Mix track and its marker: Mix 1 at the top, 0 at the bottom.
  const float x = o.x - kMixTrackLeft;
  run([&] { return ps->MoveTo(path->Get(), x, o.y - kMixTrackHalf); });
  run([&] { return ps->LineTo(path->Get(), x, o.y + kMixTrackHalf); });
  stroke_element();
  const double mix = params[PARAM_MIX]->u.fs_d.value;
  const float y = (o.y - kMixTrackHalf) + static_cast<float>(MixRowsBelowTop(mix));
  const float left = x - kMarkerLeft, right = x + kMarkerRight;
  const float top = y - kMarkerHalfHeight, bottom = y + kMarkerHalfHeight;
  const PF_RectPoints marker = {{TruncToLong(left), TruncToLong(top)},
                                {TruncToLong(right), TruncToLong(top)},
                                {TruncToLong(left), TruncToLong(bottom)},
                                {TruncToLong(right), TruncToLong(bottom)}};
  // The last drawing: its result no longer matters to the pass.
  if (run.ok()) DrawRectangle(cv, marker);

  if (pen) pen->Release();
  if (path) path->Release();
}

PF_Err DrawEvent(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef*,
                 PF_EventExtra* extra) {
  const PF_WindowType window = (*extra->contextH)->w_type;
  if (window != PF_Window_COMP && window != PF_Window_LAYER) return PF_Err_NONE;
  try {
    DrawHandles(in_data, out_data, params, extra);
  } catch (const DRAWBOT_Exception& e) {
    throw PF_Err(e.Err());
  }
  extra->evt_out_flags = PF_EO_HANDLED_EVENT;
  return PF_Err_NONE;
}
