// The custom UI, Drawbot and overlay theme suites, recording a display list. The suites carry
// no context of their own: each function finds its Host through Host::Current() and the
// recording state as that host's extension.
#include <map>
#include <mutex>

#include "headless/Interaction.h"

namespace headless {

struct Drawing::State {
  std::mutex mutex;  // a module may draw from any thread of its host; keep the records whole
  DrawingFaults faults;
  DisplayList list;
  DrawingCounts counts;
  // Each token is its own heap byte, so its address stays put while the map grows and differs from
  // that of every other token held here.
  std::map<PF_ContextH, std::unique_ptr<char>> draw_refs;  // one reference per context
  std::map<std::uintptr_t, std::vector<PathCommand>> paths;
  std::map<std::uintptr_t, std::pair<DRAWBOT_ColorRGBA, float>> pens;
  // Pens and paths take their ids from this one counter, so an id is in at most one of the two
  // maps. Starting at 1 keeps a null handle from naming an object, and a released id is not handed
  // out again.
  std::uintptr_t next_object = 1;
  char supplier = 0, surface = 0;  // their addresses are the supplier and surface references

  // Compares addresses and never reads through ref, so a null or made-up reference just gets
  // false.
  bool IsDrawRef(DRAWBOT_DrawRef ref) const {
    for (const auto& kv : draw_refs)
      if (reinterpret_cast<DRAWBOT_DrawRef>(kv.second.get()) == ref) return true;
    return false;
  }
};

namespace {

constexpr const char* kExtensionKey = "ovalith.drawing";

// The recording state of the host whose call is running, locked; null outside a call.
class Locked {
 public:
  // The mutex is not recursive, so a suite function makes one Locked and passes it to its helpers.
  // A helper that made its own would lock the mutex twice on the same thread.
  Locked() {
    Host* host = Host::Current();
    if (host) state_ = std::static_pointer_cast<Drawing::State>(host->Extension(kExtensionKey));
    if (state_) lock_ = std::unique_lock<std::mutex>(state_->mutex);
  }
  explicit operator bool() const { return state_ != nullptr; }
  Drawing::State* operator->() const { return state_.get(); }

 private:
  // Declared before lock_ and so destroyed after it: the mutex is unlocked while the State that
  // contains it still exists, even if this is the last reference.
  std::shared_ptr<Drawing::State> state_;
  std::unique_lock<std::mutex> lock_;
};

std::uintptr_t Id(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Counts this use of `call`; the injected error when it is the one set to fail.
PF_Err Use(const Locked& s, DrawCall call) {
  const int i = static_cast<int>(call);
  // The count goes up before the comparison, so fail_at is matched from 1 and 0 is not hit. With
  // fail_at at 2 the first use passes, the second returns the error and the third passes again.
  return ++s->counts.calls[i] == s->faults.fail_at[i] ? s->faults.errors[i] : PF_Err_NONE;
}

// ---- "PF Effect Custom UI Suite"
PF_Err GetDrawingReference(const PF_ContextH context, DRAWBOT_DrawRef* ref) {
  Locked s;
  if (!s || !ref) return PF_Err_BAD_CALLBACK_PARAM;
  *ref = nullptr;
  if (PF_Err e = Use(s, DrawCall::GetDrawingReference)) return e;
  // Having no reference still counts as success: the caller gets PF_Err_NONE with *ref null and
  // has to test the pointer.
  if (s->faults.no_drawing_reference || !context) return PF_Err_NONE;
  // The first request for a context makes its token and later ones return the same address, so a
  // reference stays good from one call to the next.
  std::unique_ptr<char>& token = s->draw_refs[context];
  if (!token) token.reset(new char(0));
  *ref = reinterpret_cast<DRAWBOT_DrawRef>(token.get());
  return PF_Err_NONE;
}
const PF_EffectCustomUISuite1 kCustomUISuite = {GetDrawingReference};

// ---- "DRAWBOT Draw Suite"
PF_Err GetSupplier(DRAWBOT_DrawRef ref, DRAWBOT_SupplierRef* supplier) {
  Locked s;
  if (!s || !supplier) return PF_Err_BAD_CALLBACK_PARAM;
  // The use is counted after the output pointer is checked but before the reference is. A call
  // with an unknown ref therefore counts and can meet an injected error, while one with a null
  // output does neither. Both kinds of failure leave *supplier as it was.
  if (PF_Err e = Use(s, DrawCall::GetSupplier)) return e;
  if (!s->IsDrawRef(ref)) return PF_Err_BAD_CALLBACK_PARAM;
  *supplier = reinterpret_cast<DRAWBOT_SupplierRef>(&s->supplier);
  return PF_Err_NONE;
}
PF_Err GetSurface(DRAWBOT_DrawRef ref, DRAWBOT_SurfaceRef* surface) {
  Locked s;
  if (!s || !surface) return PF_Err_BAD_CALLBACK_PARAM;
  if (PF_Err e = Use(s, DrawCall::GetSurface)) return e;
  if (!s->IsDrawRef(ref)) return PF_Err_BAD_CALLBACK_PARAM;
  *surface = reinterpret_cast<DRAWBOT_SurfaceRef>(&s->surface);
  return PF_Err_NONE;
}
const DRAWBOT_DrawbotSuite1 kDrawSuite = {GetSupplier, GetSurface};

// ---- "DRAWBOT Supplier Suite"
bool IsSupplier(const Locked& s, DRAWBOT_SupplierRef supplier) {
  return reinterpret_cast<DRAWBOT_SupplierRef>(&s->supplier) == supplier;
}

PF_Err NewPen(DRAWBOT_SupplierRef supplier, const DRAWBOT_ColorRGBA* color, float size,
              DRAWBOT_PenRef* pen) {
  Locked s;
  // Here the handle is checked before Use, unlike in GetSupplier, so a wrong supplier is not
  // counted as a NewPen call.
  if (!s || !pen || !color || !IsSupplier(s, supplier)) return PF_Err_BAD_CALLBACK_PARAM;
  *pen = nullptr;
  if (PF_Err e = Use(s, DrawCall::NewPen)) return e;
  // Reached only once the injected error is ruled out, so a failed call uses up no id and leaves
  // the live count alone.
  const std::uintptr_t id = s->next_object++;
  s->pens[id] = {*color, size};
  ++s->counts.pens_created;
  ++s->counts.live;
  *pen = reinterpret_cast<DRAWBOT_PenRef>(id);
  return PF_Err_NONE;
}

PF_Err NewPath(DRAWBOT_SupplierRef supplier, DRAWBOT_PathRef* path) {
  Locked s;
  if (!s || !path || !IsSupplier(s, supplier)) return PF_Err_BAD_CALLBACK_PARAM;
  *path = nullptr;
  if (PF_Err e = Use(s, DrawCall::NewPath)) return e;
  const std::uintptr_t id = s->next_object++;
  s->paths[id] = {};
  ++s->counts.paths_created;
  ++s->counts.live;
  *path = reinterpret_cast<DRAWBOT_PathRef>(id);
  return PF_Err_NONE;
}

PF_Err ReleaseObject(DRAWBOT_ObjectRef object) {
  Locked s;
  if (!s) return PF_Err_BAD_CALLBACK_PARAM;
  const std::uintptr_t id = Id(object);
  // Both erases run, and at most one of them removes something. Null or an object released earlier
  // is not known, so a second release cannot push the live count down again.
  const bool known = s->paths.erase(id) + s->pens.erase(id) > 0;
  if (known) {
    ++s->counts.objects_released;
    --s->counts.live;
  }
  // Freed even when the call fails: the failure is reported, nothing leaks.
  if (PF_Err e = Use(s, DrawCall::ReleaseObject)) return e;
  return known ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
}
const DRAWBOT_SupplierSuite1 kSupplierSuite = {NewPen, NewPath, ReleaseObject};

// ---- "DRAWBOT Path Suite"
PF_Err Append(DrawCall call, DRAWBOT_PathRef path, const PathCommand& command) {
  // Takes the lock itself, so the path functions that forward here must not hold one. The use is
  // counted before the path is looked up, so an unknown path still counts.
  Locked s;
  if (!s) return PF_Err_BAD_CALLBACK_PARAM;
  if (PF_Err e = Use(s, call)) return e;
  auto it = s->paths.find(Id(path));
  if (it == s->paths.end()) return PF_Err_BAD_CALLBACK_PARAM;
  it->second.push_back(command);
  return PF_Err_NONE;
}
PF_Err MoveTo(DRAWBOT_PathRef path, float x, float y) {
  return Append(DrawCall::MoveTo, path, {PathCommand::MoveTo, x, y});
}
PF_Err LineTo(DRAWBOT_PathRef path, float x, float y) {
  return Append(DrawCall::LineTo, path, {PathCommand::LineTo, x, y});
}
PF_Err AddArc(DRAWBOT_PathRef path, const DRAWBOT_PointF32* centre, float radius, float start,
              float sweep) {
  // Tested here because the initializer below reads through centre. A null centre never reaches
  // Append and is not counted as an AddArc use.
  if (!centre) return PF_Err_BAD_CALLBACK_PARAM;
  return Append(DrawCall::AddArc, path,
                {PathCommand::AddArc, centre->x, centre->y, radius, start, sweep});
}
PF_Err Close(DRAWBOT_PathRef path) { return Append(DrawCall::Close, path, {PathCommand::Close}); }
const DRAWBOT_PathSuite1 kPathSuite = {MoveTo, LineTo, AddArc, Close};

// ---- "DRAWBOT Surface Suite"
PF_Err StrokePath(DRAWBOT_SurfaceRef surface, DRAWBOT_PenRef pen, DRAWBOT_PathRef path) {
  Locked s;
  if (!s) return PF_Err_BAD_CALLBACK_PARAM;
  if (PF_Err e = Use(s, DrawCall::StrokePath)) return e;
  if (reinterpret_cast<DRAWBOT_SurfaceRef>(&s->surface) != surface)
    return PF_Err_BAD_CALLBACK_PARAM;
  auto pe = s->pens.find(Id(pen));
  auto pa = s->paths.find(Id(path));
  if (pe == s->pens.end() || pa == s->paths.end()) return PF_Err_BAD_CALLBACK_PARAM;
  StrokeRecord r;
  r.color = pe->second.first;
  r.width = pe->second.second;
  // A copy, so the record keeps the path as it was at this stroke: a later LineTo on the path, or
  // its release, does not change what was recorded.
  r.path = pa->second;
  s->list.strokes.push_back(std::move(r));
  return PF_Err_NONE;
}
const DRAWBOT_SurfaceSuite1 kSurfaceSuite = {StrokePath};

// ---- "PF Effect Custom UI Overlay Theme Suite"
PF_Err ThemeStrokePath(const DRAWBOT_DrawRef ref, const DRAWBOT_PathRef path,
                       PF_Boolean draw_shadow) {
  Locked s;
  if (!s) return PF_Err_BAD_CALLBACK_PARAM;
  if (PF_Err e = Use(s, DrawCall::ThemeStrokePath)) return e;
  if (!s->IsDrawRef(ref)) return PF_Err_BAD_CALLBACK_PARAM;
  auto pa = s->paths.find(Id(path));
  if (pa == s->paths.end()) return PF_Err_BAD_CALLBACK_PARAM;
  StrokeRecord r;
  // This stroke is given a draw reference and no pen, so color and width keep the initial values
  // of StrokeRecord. A reader of the list must test theme before relying on them.
  r.theme = true;
  r.shadow = draw_shadow != 0;
  r.path = pa->second;
  s->list.strokes.push_back(std::move(r));
  return PF_Err_NONE;
}
const PF_EffectCustomUIOverlayThemeSuite1 kThemeSuite = {ThemeStrokePath};

struct Served {
  const char* name;
  const void* table;
};
// Registration, removal, SuiteNames and Serve all walk this array, so a suite added here is
// covered by each of them. The tables are constants that outlive any host in normal use, so Add is
// given no owner.
const Served kServed[] = {
    {kPFEffectCustomUISuite, &kCustomUISuite}, {kDRAWBOT_DrawSuite, &kDrawSuite},
    {kDRAWBOT_SupplierSuite, &kSupplierSuite}, {kDRAWBOT_SurfaceSuite, &kSurfaceSuite},
    {kDRAWBOT_PathSuite, &kPathSuite},         {kPFEffectCustomUIOverlayThemeSuite, &kThemeSuite},
};

}  // namespace

Drawing::Drawing(Host& host) : host_(host), state_(std::make_shared<State>()) {
  // The state goes in before the suites, so a suite function reached through the registry can find
  // it. The destructor takes the two away in the opposite order.
  host_.SetExtension(kExtensionKey, state_);
  for (const Served& s : kServed) host_.Suites().Add(s.name, 1, s.table);
}

Drawing::~Drawing() {
  for (const Served& s : kServed) host_.Suites().Remove(s.name, 1);
  host_.SetExtension(kExtensionKey, nullptr);
}

const std::vector<std::string>& Drawing::SuiteNames() {
  // Built on the first call and then kept, so the returned reference stays valid between calls.
  // The names are in kServed order.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const Served& s : kServed) v.emplace_back(s.name);
    return v;
  }();
  return names;
}

// Changes only whether the suite is registered. Recorded strokes, live objects, counts and faults
// stay, so a suite can be withdrawn and put back in the middle of a test.
void Drawing::Serve(const std::string& suite_name, bool on) {
  for (const Served& s : kServed) {
    if (suite_name != s.name) continue;
    if (on) {
      host_.Suites().Add(s.name, 1, s.table);
    } else {
      host_.Suites().Remove(s.name, 1);
    }
    return;
  }
  throw std::invalid_argument("not a drawing suite: " + suite_name);
}

// This and list() hand out references without taking the mutex, whereas counts() returns a copy
// made under it. Use them while no module thread is drawing.
DrawingFaults& Drawing::faults() { return state_->faults; }
const DisplayList& Drawing::list() const { return state_->list; }
DrawingCounts Drawing::counts() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->counts;
}

void Drawing::Reset() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->list = {};
  // Pens and paths survive a reset, so their number must too. With two objects live, releasing
  // both afterwards brings the count to 0; starting from zero would give -2. The call counts do
  // restart, so a fail_at of 1 means the first use after the reset.
  const int live = state_->counts.live;
  state_->counts = {};
  state_->counts.live = live;
}

}  // namespace headless
