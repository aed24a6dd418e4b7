/*
 * Implements the fake host: static function tables stand in for the suites, and their functions
 * reach the current FakeHost through g_host, while the coordinate callbacks receive it as their
 * refcon. Drawing calls first pass through Inject, which counts the use and may return a planned
 * error, then update the live pens and paths or append a Stroke. A test constructs one host,
 * configures it, fills an event with Click, Drag or Draw, hands the records to the code under
 * test, and then reads strokes, calls and counts. Hosts must not overlap in time, because they
 * share g_host.
 */
#include "FakeHost.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {
FakeHost* g_host = nullptr;  // the basic suite has no context argument

// ---- ANSI
PF_FpLong Sin(PF_FpLong v) { return std::sin(v); }
PF_FpLong Cos(PF_FpLong v) { return std::cos(v); }
PF_FpLong Fabs(PF_FpLong v) { return std::fabs(v); }
PF_FpLong Pow(PF_FpLong a, PF_FpLong b) { return std::pow(a, b); }
// Formats nothing and leaves the buffer as it was, so text built through it cannot be checked.
A_long Sprintf(A_char*, const A_char*, ...) { return 0; }
A_char* Strcpy(A_char* d, const A_char* s) { return std::strcpy(d, s); }
const PF_ANSICallbacksSuite1 kAnsi = {Sin, Cos, Fabs, Pow, Sprintf, Strcpy};

// ---- Drawbot
DRAWBOT_DrawRef const kDrawRef = reinterpret_cast<DRAWBOT_DrawRef>(std::uintptr_t{0xD0});
// These handles are bare tokens with no object behind them, so they may be passed back and
// compared but not dereferenced.
DRAWBOT_SupplierRef const kSupplier = reinterpret_cast<DRAWBOT_SupplierRef>(std::uintptr_t{0xD1});
DRAWBOT_SurfaceRef const kSurface = reinterpret_cast<DRAWBOT_SurfaceRef>(std::uintptr_t{0xD2});

// Recovers the map key that NewPen or NewPath cast into the handle.
std::uintptr_t Id(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

PF_Err GetDrawingReference(const PF_ContextH, DRAWBOT_DrawRef* ref) {
  *ref = nullptr;
  if (PF_Err e = g_host->Inject(HostCall::kGetDrawingReference)) return e;
  // Without a draw reference the call still succeeds and leaves null, so a caller has to test the
  // pointer as well as the error.
  if (g_host->has_draw_ref) *ref = kDrawRef;
  return PF_Err_NONE;
}
const PF_EffectCustomUISuite1 kCustomUI = {GetDrawingReference};

PF_Err GetSupplier(DRAWBOT_DrawRef, DRAWBOT_SupplierRef* s) {
  // On an injected error the output is left untouched, unlike GetDrawingReference, which nulls it
  // first.
  if (PF_Err e = g_host->Inject(HostCall::kGetSupplier)) return e;
  *s = kSupplier;
  return PF_Err_NONE;
}
PF_Err GetSurface(DRAWBOT_DrawRef, DRAWBOT_SurfaceRef* s) {
  if (PF_Err e = g_host->Inject(HostCall::kGetSurface)) return e;
  *s = kSurface;
  return PF_Err_NONE;
}
const DRAWBOT_DrawbotSuite1 kDraw = {GetSupplier, GetSurface};

PF_Err NewPen(DRAWBOT_SupplierRef, const DRAWBOT_ColorRGBA* c, float size, DRAWBOT_PenRef* pen) {
  // Injection comes before any bookkeeping, so a failed create uses up no id and changes no count.
  if (PF_Err e = g_host->Inject(HostCall::kNewPen)) return e;
  // Pens and paths draw ids from one counter starting at 1. No id is in both maps, and none equals
  // a null handle.
  const std::uintptr_t id = g_host->next_object++;
  g_host->pens[id] = {*c, size};
  ++g_host->pens_created;
  *pen = reinterpret_cast<DRAWBOT_PenRef>(id);
  return PF_Err_NONE;
}
PF_Err NewPath(DRAWBOT_SupplierRef, DRAWBOT_PathRef* path) {
  if (PF_Err e = g_host->Inject(HostCall::kNewPath)) return e;
  const std::uintptr_t id = g_host->next_object++;
  g_host->paths[id] = {};
  ++g_host->paths_created;
  *path = reinterpret_cast<DRAWBOT_PathRef>(id);
  return PF_Err_NONE;
}
// A failing release still frees the object: the failure is reported, nothing leaks.
PF_Err ReleaseObject(DRAWBOT_ObjectRef obj) {
  const std::uintptr_t id = Id(obj);
  // An id lives in at most one map, so the sum is 1 for a live object and 0 for null, unknown or
  // already released ones. With pen 1 and path 2, releasing 2 gives 1 + 0; releasing it again
  // gives 0 and an error, and is not counted.
  const bool known = g_host->paths.erase(id) + g_host->pens.erase(id) == 1;
  if (known) ++g_host->objects_released;
  if (PF_Err e = g_host->Inject(HostCall::kReleaseObject)) return e;
  return known ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
}
const DRAWBOT_SupplierSuite1 kSupplierSuite = {NewPen, NewPath, ReleaseObject};

// Null means the path was never created or is already released. The pointer stays valid until that
// path is erased, since map nodes do not move.
std::vector<PathOp>* PathOf(DRAWBOT_PathRef p) {
  auto it = g_host->paths.find(Id(p));
  return it == g_host->paths.end() ? nullptr : &it->second;
}

PF_Err StrokePath(DRAWBOT_SurfaceRef surface, DRAWBOT_PenRef pen, DRAWBOT_PathRef path) {
  if (PF_Err e = g_host->Inject(HostCall::kStrokePath)) return e;
  auto pe = g_host->pens.find(Id(pen));
  std::vector<PathOp>* ops = PathOf(path);
  if (pe == g_host->pens.end() || !ops) return PF_Err_BAD_CALLBACK_PARAM;
  Stroke s;
  s.color = pe->second.first;
  s.width = pe->second.second;
  // A wrong surface is recorded, not refused, so the test has to check this flag.
  s.on_surface = surface == kSurface;
  // Copied, so the record survives the release of the path and later additions to it.
  s.ops = *ops;
  g_host->strokes.push_back(s);
  return PF_Err_NONE;
}
const DRAWBOT_SurfaceSuite1 kSurfaceSuite = {StrokePath};

PF_Err AddOp(HostCall call, DRAWBOT_PathRef path, PathOp op) {
  // Counts the use even if the path turns out to be unknown.
  if (PF_Err e = g_host->Inject(call)) return e;
  std::vector<PathOp>* ops = PathOf(path);
  if (!ops) return PF_Err_BAD_CALLBACK_PARAM;
  ops->push_back(op);
  return PF_Err_NONE;
}
PF_Err MoveTo(DRAWBOT_PathRef p, float x, float y) {
  return AddOp(HostCall::kMoveTo, p, {PathOp::kMoveTo, x, y});
}
PF_Err LineTo(DRAWBOT_PathRef p, float x, float y) {
  return AddOp(HostCall::kLineTo, p, {PathOp::kLineTo, x, y});
}
PF_Err AddArc(DRAWBOT_PathRef p, const DRAWBOT_PointF32* c, float r, float a, float sweep) {
  return AddOp(HostCall::kAddArc, p, {PathOp::kAddArc, c->x, c->y, r, a, sweep});
}
PF_Err Close(DRAWBOT_PathRef p) { return AddOp(HostCall::kClose, p, {PathOp::kClose}); }
const DRAWBOT_PathSuite1 kPathSuite = {MoveTo, LineTo, AddArc, Close};

PF_Err ThemeStroke(const DRAWBOT_DrawRef ref, const DRAWBOT_PathRef path, PF_Boolean shadow) {
  if (PF_Err e = g_host->Inject(HostCall::kThemeStroke)) return e;
  std::vector<PathOp>* ops = PathOf(path);
  // Here a wrong drawing reference is an error, unlike the surface in StrokePath. Color and width
  // keep their defaults because the theme call receives neither.
  if (ref != kDrawRef || !ops) return PF_Err_BAD_CALLBACK_PARAM;
  Stroke s;
  s.theme = true;
  s.shadow = shadow != 0;
  s.ops = *ops;
  g_host->strokes.push_back(s);
  return PF_Err_NONE;
}
const PF_EffectCustomUIOverlayThemeSuite1 kTheme = {ThemeStroke};

struct Served {
  const char* name;
  const void* suite;
};
const Served kServed[] = {
    {kPFANSISuite, &kAnsi},          {kPFEffectCustomUISuite, &kCustomUI},
    {kPFEffectCustomUIOverlayThemeSuite, &kTheme}, {kDRAWBOT_DrawSuite, &kDraw},
    {kDRAWBOT_SupplierSuite, &kSupplierSuite},     {kDRAWBOT_SurfaceSuite, &kSurfaceSuite},
    {kDRAWBOT_PathSuite, &kPathSuite},
};

SPErr Acquire(const char* name, A_long version, const void** suite) {
  *suite = nullptr;
  // Each suite is served as version 1 only.
  if (version != 1) return kSPSuiteNotFoundError;
  const auto& w = g_host->withheld;
  if (std::find(w.begin(), w.end(), name) != w.end()) return kSPSuiteNotFoundError;
  for (const Served& s : kServed) {
    if (std::strcmp(s.name, name) == 0) {
      // Only successful acquires are counted, so a refused request needs no matching release.
      ++g_host->acquired[name];
      *suite = s.suite;
      return kSPNoError;
    }
  }
  return kSPSuiteNotFoundError;
}
SPErr Release(const char* name, A_long) {
  // Counts names that were never acquired too; SuitesBalanced reports those.
  ++g_host->released[name];
  return kSPNoError;
}

// ---- coordinate callbacks
// Saturating, like a host that keeps far points at the edge of the 16.16 range.
PF_Fixed Clamp(double v) {
  // True only for NaN, which has no defined conversion to an integer.
  if (!(v == v)) return 0;
  // The limits are applied while the value is still a double, because converting an out-of-range
  // double is undefined.
  return static_cast<PF_Fixed>(std::max(-2147483648.0, std::min(2147483647.0, std::round(v))));
}
// Zooms, then pans, all in double so that the sum cannot overflow before Clamp. With v = 65536
// (1.0), zoom 2 and pan 32768 (0.5) the result is 163840 (2.5).
PF_Fixed Scale(PF_Fixed v, double zoom, PF_Fixed pan) {
  return Clamp(std::round(v * zoom) + pan);
}
PF_Fixed Unscale(PF_Fixed v, double zoom, PF_Fixed pan) {
  // Undoes Scale in reverse order: (163840 - 32768) / 2 = 65536.
  return Clamp((static_cast<double>(v) - pan) / zoom);
}
PF_Err Garbage(PF_FixedPoint* pt) {
  // x jumps to the end opposite its sign, so repeated failing calls swing it between both
  // extremes: 10 becomes the minimum, then the maximum.
  pt->x = pt->x >= 0 ? std::numeric_limits<PF_Fixed>::min() : std::numeric_limits<PF_Fixed>::max();
  pt->y = std::numeric_limits<PF_Fixed>::max();
  return PF_Err_INTERNAL_STRUCT_DAMAGED;
}
PF_Err LayerToComp(void* refcon, PF_ContextH, A_long, A_long, PF_FixedPoint* pt) {
  FakeHost* h = static_cast<FakeHost*>(refcon);
  // Logged before the failure check, so failed callbacks appear in calls as well.
  h->calls.push_back("l2c");
  if (h->failing_callbacks) return Garbage(pt);
  pt->x = Clamp(static_cast<double>(pt->x) + h->layer_pos.x);
  pt->y = Clamp(static_cast<double>(pt->y) + h->layer_pos.y);
  return PF_Err_NONE;
}
PF_Err CompToLayer(void* refcon, PF_ContextH, A_long, A_long, PF_FixedPoint* pt) {
  FakeHost* h = static_cast<FakeHost*>(refcon);
  h->calls.push_back("c2l");
  if (h->failing_callbacks) return Garbage(pt);
  pt->x = Clamp(static_cast<double>(pt->x) - h->layer_pos.x);
  pt->y = Clamp(static_cast<double>(pt->y) - h->layer_pos.y);
  return PF_Err_NONE;
}
PF_Err SourceToFrame(void* refcon, PF_ContextH, PF_FixedPoint* pt) {
  FakeHost* h = static_cast<FakeHost*>(refcon);
  h->calls.push_back("s2f");
  if (h->failing_callbacks) return Garbage(pt);
  pt->x = Scale(pt->x, h->zoom, h->pan.x);
  pt->y = Scale(pt->y, h->zoom, h->pan.y);
  return PF_Err_NONE;
}
PF_Err FrameToSource(void* refcon, PF_ContextH, PF_FixedPoint* pt) {
  FakeHost* h = static_cast<FakeHost*>(refcon);
  h->calls.push_back("f2s");
  if (h->failing_callbacks) return Garbage(pt);
  pt->x = Unscale(pt->x, h->zoom, h->pan.x);
  pt->y = Unscale(pt->y, h->zoom, h->pan.y);
  return PF_Err_NONE;
}
}  // namespace

FakeHost::FakeHost() {
  g_host = this;
  // -1 matches no use, as counts start at 0. The array has no initializer, so Inject depends on
  // this fill.
  std::fill(std::begin(fail_at), std::end(fail_at), -1);
  basic_.AcquireSuite = Acquire;
  basic_.ReleaseSuite = Release;

  in_data.pica_basicP = &basic_;
  SetPremiere(false);
  in_data.width = 1920;
  in_data.height = 1080;
  in_data.pixel_aspect_ratio = {1, 1};
  // 48 / 24 puts the current time at 2 seconds.
  in_data.current_time = 48;
  in_data.time_scale = 24;

  context.w_type = PF_Window_LAYER;
  extra.contextH = &context_ptr;
  // The host's own address is the refcon, and the lines around it store more pointers into this
  // object, so it has to stay where it was built.
  extra.cbs = {this, LayerToComp, CompToLayer, SourceToFrame, FrameToSource};

  for (int i = 0; i < PARAM_COUNT; ++i) params[i] = &defs[i];
  defs[PARAM_WINDOW_TYPE].u.pd.value = WINDOW_ELLIPSE;
  SetOrigin(960, 540);
  Width() = 1920;
  Height() = 1080;
  Feather() = 100;
  Mix() = 1;
}

FakeHost::~FakeHost() { g_host = nullptr; }

PF_Err FakeHost::Inject(HostCall call) {
  const int i = static_cast<int>(call);
  // Compares first, then counts. With fail_at 1, use 0 passes, use 1 fails and use 2 passes again:
  // each plan fires once, and uses made before FailAt count too.
  return call_count[i]++ == fail_at[i] ? fail_code[i] : PF_Err_NONE;
}

bool FakeHost::SuitesBalanced() const {
  for (const auto& [name, n] : acquired) {
    auto it = released.find(name);
    if (it == released.end() || it->second != n) return false;
  }
  // The first loop cannot see a suite that was released without ever being acquired; this one
  // does.
  for (const auto& [name, n] : released) {
    if (!acquired.count(name)) return false;
  }
  return true;
}

// Counts successful acquires, so requests refused because the suite is withheld do not show.
int FakeHost::ansi_requests() const {
  auto it = acquired.find(kPFANSISuite);
  return it == acquired.end() ? 0 : it->second;
}

void FakeHost::Click(A_long h, A_long v) {
  extra.e_type = PF_Event_DO_CLICK;
  extra.evt_out_flags = 0;
  PF_DoClickEventInfo& c = extra.u.do_click;
  // Clears send_drag and the refcons, so a test that needs them must set them after Click.
  c = PF_DoClickEventInfo{};
  c.screen_point = {h, v};
}

void FakeHost::Drag(A_long h, A_long v, bool last) {
  extra.e_type = PF_Event_DRAG;
  extra.evt_out_flags = 0;
  // The rest of the record is kept, which carries the handle id from the click into the drag.
  PF_DoClickEventInfo& c = extra.u.do_click;
  c.screen_point = {h, v};
  c.last_time = last ? TRUE : FALSE;
}

void FakeHost::Draw() {
  extra.e_type = PF_Event_DRAW;
  extra.evt_out_flags = 0;
  extra.u.draw = PF_DrawEventInfo{};
}

// Same path as LayerToComp and SourceToFrame, but without rounding or saturation. For x = 10 in a
// composition window with the layer at 25, zoom 2 and pan -333: (10 + 25) * 2 - 333 = -263.
double FakeHost::FrameX(double x) const {
  if (context.w_type == PF_Window_COMP) x += layer_pos.x / 65536.0;
  return x * zoom + pan.x / 65536.0;
}
double FakeHost::FrameY(double y) const {
  if (context.w_type == PF_Window_COMP) y += layer_pos.y / 65536.0;
  return y * zoom + pan.y / 65536.0;
}
