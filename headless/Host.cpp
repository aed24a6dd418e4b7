/*
 * Plays the host's side of an effect module's entry point. A call goes through Send: Prepare
 * copies the base PF_InData and builds a parameter array, CurrentScope names this host as the
 * thread's current one, the entry point runs, and KeepChanged stores the values it flagged as
 * changed. Callbacks made meanwhile find their Impl through effect_ref, or through the thread
 * pointer when they get no context. ParamsSetup must succeed before Render or Event, because it
 * collects the registrations and sizes the value arrays the other calls read.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "headless/HostImpl.h"

namespace headless {
namespace {

constexpr A_long kApplAfterEffects = 0x46585443;  // 'FXTC'
constexpr A_long kDefaultLayerWidth = 1920;
constexpr A_long kDefaultLayerHeight = 1080;

// Each thread starts with null here, so a worker thread has no current host until SetCurrentImpl
// is called on it.
thread_local Host::Impl* t_current = nullptr;

// Makes `impl` the host of this thread's calls, with the call's frames, for the scope.
class CurrentScope {
 public:
  // The old host and frames are saved before the body overwrites them, so scopes can nest, on one
  // host or on several.
  CurrentScope(Host::Impl* impl, Frame* input, Frame* output)
      : impl_(impl), previous_(t_current), input_(impl->call_input), output_(impl->call_output) {
    t_current = impl;
    impl->call_input = input;
    impl->call_output = output;
  }
  // Runs during unwinding too, which matters because AddParam can throw through the module's code.
  ~CurrentScope() {
    impl_->call_input = input_;
    impl_->call_output = output_;
    t_current = previous_;
  }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Host::Impl* impl_;
  Host::Impl* previous_;
  Frame* input_;
  Frame* output_;
};

// The module passes no context to the basic suite, so the host comes from the thread. Outside a
// call there is none, and the suite is reported as not found.
SPErr BasicAcquire(const char* name, A_long version, const void** suite) {
  Host::Impl* host = CurrentImpl();
  if (!host) {
    if (suite) *suite = nullptr;
    return kSPSuiteNotFoundError;
  }
  const SPErr err = host->suites.Acquire(name, version, suite);
  // Logged after the attempt, since the result picks the word: "acquire" for success, "refuse" for
  // any error.
  host->Log(std::string(err == kSPNoError ? "acquire " : "refuse ") + (name ? name : "(null)") +
            " " + std::to_string(version));
  return err;
}

SPErr BasicRelease(const char* name, A_long version) {
  Host::Impl* host = CurrentImpl();
  if (!host) return kSPSuiteNotFoundError;
  // Logged before the registry answers, so a release it rejects also leaves a line.
  host->Log(std::string("release ") + (name ? name : "(null)") + " " + std::to_string(version));
  return host->suites.Release(name, version);
}

PF_Err AddParam(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def) {
  Host::Impl* host = Host::Impl::FromRef(effect_ref);
  if (!host || !def) return PF_Err_BAD_CALLBACK_PARAM;
  // Counted before the fault test, so calls number from 1 and a setting of 0 never matches. With
  // fail_add_param_at = 3, two parameters are registered and the third call is counted but not
  // stored.
  const int call = ++host->add_param_calls;
  const Faults& faults = host->faults;
  if (call == faults.fail_add_param_at) {
    switch (faults.add_param_action) {
      case Faults::AddParamAction::ReturnError:
        return faults.add_param_error;
      case Faults::AddParamAction::ThrowBadAlloc:
        throw std::bad_alloc();
      case Faults::AddParamAction::ThrowOther:
        throw std::runtime_error("injected failure");
    }
  }
  ParamRegistration reg;
  // Kept for inspection only: ResetValues places parameters by the order of registration, not by
  // this index.
  reg.index = index;
  std::memcpy(&reg.def, def, sizeof reg.def);  // byte for byte, padding included
  host->registrations.push_back(reg);
  return PF_Err_NONE;
}

// Stores a copy, so a later registration replaces an earlier one. An injected failure is counted
// but leaves ui as it was.
PF_Err RegisterUI(PF_ProgPtr effect_ref, PF_CustomUIInfo* info) {
  Host::Impl* host = Host::Impl::FromRef(effect_ref);
  if (!host || !info) return PF_Err_BAD_CALLBACK_PARAM;
  ++host->register_ui_calls;
  if (host->faults.fail_register_ui) return host->faults.register_ui_error;
  host->ui = *info;
  return PF_Err_NONE;
}

// Percent of the layer (16.16) to layer pixels (16.16), exact in integers.
PF_Fixed PercentToPixels(PF_Fixed percent, A_long size) {
  // The product needs 64 bits: 50% is 3276800, and times 1920 that is 6291456000, beyond 32 bits.
  // Divided by 100 it gives 62914560, which is 960.0 in 16.16.
  return static_cast<PF_Fixed>(static_cast<std::int64_t>(percent) * size / 100);
}

A_long ToLong(double value, int index) {
  // Checked before the cast because converting an out-of-range double to an integer is undefined.
  // NaN needs isfinite, as both comparisons are false for it.
  if (!std::isfinite(value) || value < std::numeric_limits<A_long>::min() ||
      value > std::numeric_limits<A_long>::max()) {
    throw std::invalid_argument("parameter " + std::to_string(index) +
                                ": value is not a 32-bit integer");
  }
  // Drops the fraction toward zero, so 2.9 becomes 2.
  return static_cast<A_long>(value);
}

}  // namespace

Host::Impl* CurrentImpl() { return t_current; }

Host::Impl* SetCurrentImpl(Host::Impl* impl) {
  Host::Impl* previous = t_current;
  t_current = impl;
  return previous;
}

void Host::Impl::Log(std::string line) {
  std::lock_guard<std::mutex> lock(log_mutex);
  // Makes room before adding, so the log never exceeds kMaxLogLines and loses its oldest line
  // first.
  if (log.size() == kMaxLogLines) log.pop_front();
  log.push_back(std::move(line));
}

// Built on first use. Until then ThreadCount reports the configured number, afterwards the size of
// the pool itself.
ThreadPool& Host::Impl::Pool() {
  if (!pool) {
    pool.reset(new ThreadPool(self->ThreadCount()));
  }
  return *pool;
}

// RemoveBuiltinSuites names the same suite and version pairs; a suite added here must be added
// there too.
void Host::Impl::InstallBuiltinSuites() {
  suites.Add(kPFANSISuite, kPFSuiteVersion1, &AnsiSuite());
  suites.Add(kPFPixelFormatSuite, kPFSuiteVersion1, &PixelFormatSuite());
  suites.Add(kPFIterate8Suite, kPFSuiteVersion1, &Iterate8Suite());
  suites.Add(kPFIterate16Suite, kPFSuiteVersion1, &Iterate16Suite());
}

void Host::Impl::RemoveBuiltinSuites() {
  suites.Remove(kPFANSISuite, kPFSuiteVersion1);
  suites.Remove(kPFPixelFormatSuite, kPFSuiteVersion1);
  suites.Remove(kPFIterate8Suite, kPFSuiteVersion1);
  suites.Remove(kPFIterate16Suite, kPFSuiteVersion1);
}

// A point nobody has set keeps its default as a percentage and is turned into pixels in the
// returned copy only. The stored record stays unresolved, so the same default follows whatever
// layer size each call has.
PF_ParamDef Host::Impl::ResolvedValue(std::size_t index, A_long width, A_long height) const {
  PF_ParamDef def = values.at(index);
  if (def.param_type == PF_Param_POINT && !point_explicit[index]) {
    def.u.td.x_value = PercentToPixels(def.u.td.x_dephault, width);
    def.u.td.y_value = PercentToPixels(def.u.td.y_dephault, height);
  }
  return def;
}

Host::Host(std::shared_ptr<Module> module, HostApp app) : impl_(new Impl) {
  if (!module) throw std::invalid_argument("Host needs a loaded module");
  Impl& h = *impl_;
  // A raw back pointer used by Pool and Current, so the Host must stay at this address.
  h.self = this;
  h.module = std::move(module);
  h.utils.ansi = AnsiCallbacks();
  h.basic.AcquireSuite = BasicAcquire;
  h.basic.ReleaseSuite = BasicRelease;
  h.base.inter.add_param = AddParam;
  h.base.inter.register_ui = RegisterUI;
  // base points into this Impl here and at pica_basicP. The copies made by Prepare share those
  // pointers and are valid only while the Impl lives.
  h.base.utils = &h.utils;
  h.base.effect_ref = h.Ref();
  h.base.quality = 1;
  h.base.current_time = 0;
  h.base.time_step = 1;
  h.base.total_time = 1;
  h.base.time_scale = 24;
  h.base.width = kDefaultLayerWidth;
  h.base.height = kDefaultLayerHeight;
  h.base.extent_hint = {0, 0, kDefaultLayerWidth, kDefaultLayerHeight};
  h.base.downsample_x = {1, 1};
  h.base.downsample_y = {1, 1};
  h.base.pixel_aspect_ratio = {1, 1};
  h.base.num_params = 1;
  h.base.pica_basicP = &h.basic;
  h.InstallBuiltinSuites();
  SetApp(app);
}

Host::~Host() = default;

Host* Host::Current() { return t_current ? t_current->self : nullptr; }

void Host::SetApp(HostApp app) {
  impl_->app = app;
  impl_->base.appl_id = app == HostApp::PremierePro ? PF_APPL_ID_PREMIERE : kApplAfterEffects;
}
HostApp Host::app() const { return impl_->app; }

void Host::SetDownsample(PF_RationalScale x, PF_RationalScale y) {
  impl_->base.downsample_x = x;
  impl_->base.downsample_y = y;
}
void Host::SetPixelAspect(PF_RationalScale par) { impl_->base.pixel_aspect_ratio = par; }
// The size used by calls without an input frame, and by Value. An input frame's own size takes
// precedence in Prepare.
void Host::SetLayerSize(A_long width, A_long height) {
  impl_->base.width = width;
  impl_->base.height = height;
  impl_->base.extent_hint = {0, 0, width, height};
}
void Host::SetTime(A_long current_time, A_u_long time_scale) {
  impl_->base.current_time = current_time;
  impl_->base.time_scale = time_scale;
}
// Edits reach later calls, since Prepare copies this record. It still overwrites the size and
// extent when there is an input frame, and num_params once parameters are ready.
PF_InData& Host::InDataTemplate() { return impl_->base; }

void Host::SetThreadCount(unsigned threads) {
  impl_->thread_count = threads;
  // Dropping the pool makes the next Pool call build one with the new count.
  impl_->pool.reset();
}
unsigned Host::ThreadCount() const {
  if (impl_->pool) return impl_->pool->size();
  // A count of 0 means one thread per hardware thread; hardware_concurrency may itself return 0,
  // which becomes 1.
  const unsigned n =
      impl_->thread_count ? impl_->thread_count : std::thread::hardware_concurrency();
  return n ? n : 1;
}

CallResult Host::About(const PF_OutData* start_out) {
  return Send(PF_Cmd_ABOUT, nullptr, nullptr, nullptr, start_out);
}
CallResult Host::GlobalSetup(const PF_OutData* start_out) {
  return Send(PF_Cmd_GLOBAL_SETUP, nullptr, nullptr, nullptr, start_out);
}

CallResult Host::ParamsSetup(const PF_OutData* start_out) {
  Impl& h = *impl_;
  // Cleared before the call because AddParam appends while it runs. If the module fails, the host
  // is left with no values and not ready, and render and event calls throw.
  h.registrations.clear();
  h.values.clear();
  h.point_explicit.clear();
  h.ui.reset();
  h.add_param_calls = 0;
  h.register_ui_calls = 0;
  h.params_ready = false;
  CallResult r = Send(PF_Cmd_PARAMS_SETUP, nullptr, nullptr, nullptr, start_out);
  if (r.err != PF_Err_NONE) return r;
  // The host's array holds num_params entries: the input layer and every registration.
  const std::size_t count = std::max<std::size_t>(
      h.registrations.size() + 1, static_cast<std::size_t>(std::max<A_long>(r.out.num_params, 1)));
  // With 2 registrations and a reported num_params of 4, count is max(3, 4) = 4, and slot 3 stays
  // zeroed.
  h.values.assign(count, PF_ParamDef{});
  h.point_explicit.assign(count, false);
  h.params_ready = true;
  ResetValues();
  return r;
}

void Host::ResetValues() {
  Impl& h = *impl_;
  // Registration i fills slot i + 1, because slot 0 stands for the input layer.
  for (std::size_t i = 0; i < h.registrations.size() && i + 1 < h.values.size(); ++i) {
    PF_ParamDef def = h.registrations[i].def;
    // A flag left in the registered record would be copied into each call and reported by
    // KeepChanged as a write.
    def.uu.change_flags = PF_ChangeFlag_NONE;
    h.values[i + 1] = def;
    h.point_explicit[i + 1] = false;
  }
}

CallResult Host::Render(Frame& input, Frame& output) {
  return Send(PF_Cmd_RENDER, &input, &output, nullptr);
}

CallResult Host::Event(PF_EventExtra& extra, Frame* input, Frame* output) {
  return Send(PF_Cmd_EVENT, input, output, &extra);
}

// Builds fresh records for one call, so what the module writes there reaches the host's values
// only through KeepChanged.
Host::Prepared Host::Prepare(Frame* input) const {
  const Impl& h = *impl_;
  Prepared p;
  p.in_data = h.base;
  if (input) {
    p.in_data.width = input->width();
    p.in_data.height = input->height();
    p.in_data.extent_hint = input->world().extent_hint;
  }
  // Before a successful setup the array stays empty, and Send passes a null parameter pointer.
  if (!h.params_ready) return p;
  p.in_data.num_params = static_cast<A_long>(h.values.size());
  p.defs.assign(h.values.size(), PF_ParamDef{});
  PF_ParamDef& layer = p.defs[0];
  layer.param_type = PF_Param_LAYER;
  if (input) {
    layer.u.ld = input->world();
  } else {
    // Without a frame the layer has a size and extent but no pixels; the rest of the record stays
    // zero.
    layer.u.ld.width = p.in_data.width;
    layer.u.ld.height = p.in_data.height;
    layer.u.ld.extent_hint = {0, 0, p.in_data.width, p.in_data.height};
    layer.u.ld.pix_aspect_ratio = {1, 1};
  }
  for (std::size_t i = 1; i < h.values.size(); ++i) {
    p.defs[i] = h.ResolvedValue(i, p.in_data.width, p.in_data.height);
  }
  // Pointers are taken only once defs has its final size. Growing defs later, or copying a
  // Prepared, would leave params pointing at the old records.
  p.params.resize(p.defs.size());
  for (std::size_t i = 0; i < p.defs.size(); ++i) p.params[i] = &p.defs[i];
  return p;
}

CallResult Host::Send(PF_Cmd cmd, Frame* input, Frame* output, void* extra,
                      const PF_OutData* start_out) {
  Impl& h = *impl_;
  if ((cmd == PF_Cmd_RENDER || cmd == PF_Cmd_EVENT) && !h.params_ready) {
    throw std::logic_error("render and event calls need a successful ParamsSetup first");
  }
  Prepared p = Prepare(input);
  CallResult r;
  // A caller can supply the output record's starting contents; otherwise every byte starts at
  // zero.
  if (start_out) {
    r.out = *start_out;
  } else {
    std::memset(&r.out, 0, sizeof r.out);
  }

  {
    CurrentScope scope(&h, input, output);
    r.err = h.module->entry()(cmd, &p.in_data, &r.out, p.params.empty() ? nullptr : p.params.data(),
                              output ? &output->world() : nullptr, extra);
  }

  // Done whatever r.err is, so values flagged by a call that returned an error are kept as well.
  r.changed = h.KeepChanged(p);
  return r;
}

std::vector<int> Host::Impl::KeepChanged(const Prepared& p) {
  // A value the module changed (an on-screen drag) becomes the parameter's new value.
  std::vector<int> changed;
  for (std::size_t i = 1; i < p.defs.size() && i < values.size(); ++i) {
    if (p.defs[i].uu.change_flags & PF_ChangeFlag_CHANGED_VALUE) {
      values[i] = p.defs[i];
      // Left set, the flag would go out with the next call and be reported as a new change.
      values[i].uu.change_flags = PF_ChangeFlag_NONE;
      // The point is now in pixels and no longer scales with the layer.
      if (values[i].param_type == PF_Param_POINT) point_explicit[i] = true;
      changed.push_back(static_cast<int>(i));
    }
  }
  return changed;
}

// Sets up what Send does before the entry call and holds it until destruction. The host must
// outlive the scope, which must end on the thread that opened it, since the current host is per
// thread.
CallScope::CallScope(Host& host, Frame* input, Frame* output)
    : host_(host),
      impl_(host.impl_.get()),
      prepared_(host.Prepare(input)),
      previous_(SetCurrentImpl(impl_)),
      previous_input_(impl_->call_input),
      previous_output_(impl_->call_output) {
  impl_->call_input = input;
  impl_->call_output = output;
}

// Scopes must close in reverse order of opening, or an outdated host or frame pointer is put back.
CallScope::~CallScope() {
  impl_->call_input = previous_input_;
  impl_->call_output = previous_output_;
  SetCurrentImpl(previous_);
}

// Without this call, changes in the prepared records are lost with the scope. Their flags are not
// cleared, so a second call stores and reports them again.
std::vector<int> CallScope::Commit() { return impl_->KeepChanged(prepared_); }

const std::vector<PrPixelFormat>& Host::DeclaredPixelFormats() const {
  return impl_->declared_formats;
}

const std::vector<ParamRegistration>& Host::Registrations() const { return impl_->registrations; }
std::optional<PF_CustomUIInfo> Host::RegisteredUI() const { return impl_->ui; }
int Host::AddParamCalls() const { return impl_->add_param_calls; }
int Host::RegisterUICalls() const { return impl_->register_ui_calls; }
bool Host::ParamsReady() const { return impl_->params_ready; }

// Default points resolve against the host's layer size, not a frame's: 50% reads as 960 on a 1920
// layer, while a call with a 640-wide input gets 320. Before ParamsSetup succeeds every index
// throws.
PF_ParamDef Host::Value(int index) const {
  const Impl& h = *impl_;
  if (index < 1 || static_cast<std::size_t>(index) >= h.values.size()) {
    throw std::invalid_argument("no parameter " + std::to_string(index));
  }
  return h.ResolvedValue(static_cast<std::size_t>(index), h.base.width, h.base.height);
}

void Host::SetValue(int index, double value) {
  Impl& h = *impl_;
  if (index < 1 || static_cast<std::size_t>(index) >= h.values.size()) {
    throw std::invalid_argument("no parameter " + std::to_string(index));
  }
  PF_ParamDef& def = h.values[static_cast<std::size_t>(index)];
  switch (def.param_type) {
    case PF_Param_POPUP:
      def.u.pd.value = ToLong(value, index);
      break;
    case PF_Param_CHECKBOX:
      def.u.bd.value = value != 0.0 ? 1 : 0;
      break;
    case PF_Param_FLOAT_SLIDER:
      def.u.fs_d.value = value;
      break;
    case PF_Param_ANGLE:
      // Degrees become 16.16 fixed point: 90 is stored as 5898240.
      def.u.ad.value = FLOAT2FIX(value);
      break;
    case PF_Param_POINT:
      throw std::invalid_argument("parameter " + std::to_string(index) +
                                  " is a point: use SetPoint");
    default:
      throw std::invalid_argument("parameter " + std::to_string(index) + " carries no value");
  }
}

void Host::SetPoint(int index, double x_pixels, double y_pixels) {
  SetPointFixed(index, FLOAT2FIX(x_pixels), FLOAT2FIX(y_pixels));
}

void Host::SetPointFixed(int index, PF_Fixed x, PF_Fixed y) {
  Impl& h = *impl_;
  // The range tests come first so that the type is read only from an existing slot.
  if (index < 1 || static_cast<std::size_t>(index) >= h.values.size() ||
      h.values[static_cast<std::size_t>(index)].param_type != PF_Param_POINT) {
    throw std::invalid_argument("parameter " + std::to_string(index) + " is not a point");
  }
  h.values[static_cast<std::size_t>(index)].u.td.x_value = x;
  h.values[static_cast<std::size_t>(index)].u.td.y_value = y;
  // Set even when the position equals the default, so the point stops following the layer size.
  h.point_explicit[static_cast<std::size_t>(index)] = true;
}

SuiteRegistry& Host::Suites() { return impl_->suites; }
const SuiteRegistry& Host::Suites() const { return impl_->suites; }
Faults& Host::faults() { return impl_->faults; }
void Host::RemoveBuiltinSuites() { impl_->RemoveBuiltinSuites(); }
void Host::RestoreBuiltinSuites() { impl_->InstallBuiltinSuites(); }

// The flag outlasts the call: Send does not reset it, so later calls see it until ClearCancel.
void Host::RequestCancel() { impl_->cancel.store(true, std::memory_order_release); }
void Host::ClearCancel() { impl_->cancel.store(false, std::memory_order_release); }
bool Host::CancelRequested() const { return impl_->cancel.load(std::memory_order_acquire); }
void Host::SetRowHook(std::function<void(A_long)> hook) { impl_->row_hook = std::move(hook); }

// Returns a copy made under the lock, so callers can read it while other threads go on logging.
std::vector<std::string> Host::Log() const {
  std::lock_guard<std::mutex> lock(impl_->log_mutex);
  return {impl_->log.begin(), impl_->log.end()};
}
void Host::ClearLog() {
  std::lock_guard<std::mutex> lock(impl_->log_mutex);
  impl_->log.clear();
}

long Host::AnsiPowCalls() const { return impl_->ansi_pow_calls.load(); }
double Host::LastAnsiPowBase() const { return impl_->ansi_pow_base.load(); }
void Host::ResetAnsiCounts() {
  impl_->ansi_pow_calls.store(0);
  impl_->ansi_pow_base.store(0);
}

void Host::SetExtension(const std::string& key, std::shared_ptr<void> state) {
  impl_->extensions[key] = std::move(state);
}
// Uses find so that a lookup adds no entry. A key stored with a null state looks the same as a
// missing one.
std::shared_ptr<void> Host::Extension(const std::string& key) const {
  const auto it = impl_->extensions.find(key);
  return it == impl_->extensions.end() ? nullptr : it->second;
}

}  // namespace headless
