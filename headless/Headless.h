// Headless host: loads a built effect module and calls its EntryPointFunc as After Effects or
// Premiere Pro would, answering every call the module makes of its host.
// Contract:
// - Module::Load opens a module with dlopen; a missing file, a file that is not a loadable
//   module, or one without EntryPointFunc throws LoadError, whose text names the file.
//   Module::InProcess serves an entry point linked into the program itself (tests that call
//   the effect's functions directly and also need the host to run its commands).
// - A Host serves one module. Its SPBasicSuite serves suites from a registry keyed by name and
//   version (Suites()), counting every acquire and release per suite. Built in: "PF ANSI
//   Suite", "PF Pixel Format Suite", "PF Iterate8 Suite", "PF iterate16 Suite" (all version 1);
//   any of them can be removed before a call to reach the module's missing-suite paths.
// - Parameters: ParamsSetup() records every definition the module registers. Each call that
//   carries parameters gets a fresh params array of num_params entries (as many as the module
//   registered, plus the input layer) built from the current values,
//   index 0 the input layer. A point not set explicitly sits at its default (percent of the
//   layer) converted to layer pixels of that call's input, in 16.16.
// - Frames: Frame owns the pixels of one world: 8-bit ARGB, 16-bit ARGB (white 32768, world
//   flag PF_WorldFlag_DEEP), BGRA 8u or BGRA 32f (Premiere Pro's formats, reported through the
//   pixel format suite).
// - Iterators split the rows of the area (null area = the whole destination) across a pool of
//   ThreadCount() threads, call the pixel function once for every pixel with the source pixel
//   at the same place, and return a pixel function's error (the first one seen) or
//   PF_Interrupt_CANCEL once RequestCancel() was called.
// - Threads: a Host serves one calling thread at a time; only RequestCancel, ClearCancel and
//   the counters may be used from other threads meanwhile. Several Hosts may share one Module
//   and run at once. The pixel functions of one render run on many threads.
// - Direct calls: a CallScope holds the records of one call open (the PF_InData, PF_OutData
//   and params a Send would pass) and makes its Host current on this thread, so that effect
//   functions called by hand (DrawEvent, DoClickHandles, BuildVignetteInfo, a pixel function)
//   are served every suite, callback and fault as in a real call.
// - Faults are counted per call kind from 1 (the n-th call of that kind fails; 0 = never):
//   add_param here, the drawing suites' calls in Interaction.h.
// - Log(): one line per host call in call order: suite acquire/refuse/release, pixel format
//   calls, iterations, and the event windows' coordinate callbacks (Interaction.h); the most
//   recent 65536 lines are kept.
//
// Adding suites (drawing, custom UI, overlay theme, ...): build the suite's function table in
// your own file and register it on a Host with Suites().Add(name, version, &table, owner);
// `owner` (optional) keeps the table alive as long as the registry holds it. A suite function
// that needs its Host finds it with Host::Current() (the host whose call is running on this
// thread) and per-host state with Host::Extension(key) / SetExtension(key, state). Remove with
// Suites().Remove(name, version). Acquire and release counts cover every registered suite.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/host_interface.h"

namespace headless {

// ---- module ------------------------------------------------------------------------------
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CallScope;

class Module {
 public:
  static std::shared_ptr<Module> Load(const std::string& path);
  // An entry point already linked into this program; `name` stands for the path in messages.
  static std::shared_ptr<Module> InProcess(PF_EntryPointFunc entry,
                                           const std::string& name = "(in process)");
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  PF_EntryPointFunc entry() const { return entry_; }
  const std::string& path() const { return path_; }

 private:
  Module(std::string path, void* handle, PF_EntryPointFunc entry);
  std::string path_;
  void* handle_;
  PF_EntryPointFunc entry_;
};

// ---- frames ------------------------------------------------------------------------------
enum class PixelKind {
  ARGB8,    // PF_Pixel: alpha, red, green, blue bytes; white 255
  ARGB16,   // PF_Pixel16: alpha, red, green, blue; white 32768; PF_WorldFlag_DEEP
  BGRA8,    // bytes blue, green, red, alpha; white 255 (PrPixelFormat_BGRA_4444_8u)
  BGRA32f,  // floats blue, green, red, alpha; white 1.0 (PrPixelFormat_BGRA_4444_32f)
};
const char* PixelKindName(PixelKind kind);
std::size_t PixelBytes(PixelKind kind);
// The format the pixel format suite reports for a frame of this kind; 0 for the ARGB kinds,
// which Premiere Pro never delivers.
PrPixelFormat PixelFormatOf(PixelKind kind);

// Zero-filled pixels and the PF_LayerDef that describes them (extent_hint = whole frame).
// Rows are rowbytes = width * PixelBytes + row_padding apart. Copies are deep.
class Frame {
 public:
  Frame(PixelKind kind, A_long width, A_long height, A_long row_padding = 0);
  Frame(const Frame& other);
  Frame& operator=(const Frame& other);
  Frame(Frame&&) noexcept;
  Frame& operator=(Frame&&) noexcept;

  PixelKind kind() const { return kind_; }
  A_long width() const { return world_.width; }
  A_long height() const { return world_.height; }
  A_long rowbytes() const { return world_.rowbytes; }
  PF_LayerDef& world() { return world_; }
  const PF_LayerDef& world() const { return world_; }

  unsigned char* bytes() { return storage_.data(); }
  const unsigned char* bytes() const { return storage_.data(); }
  std::size_t size_bytes() const { return storage_.size(); }

  // P is the kind's pixel record: PF_Pixel, PF_Pixel16, PF_Pixel (BGRA8 bytes) or float[4].
  template <class P>
  P* Row(A_long y) {
    return reinterpret_cast<P*>(bytes() + static_cast<std::size_t>(y) * world_.rowbytes);
  }
  template <class P>
  const P* Row(A_long y) const {
    return reinterpret_cast<const P*>(bytes() + static_cast<std::size_t>(y) * world_.rowbytes);
  }

  bool SamePixels(const Frame& other) const;  // same kind, size and bytes

 private:
  void Attach();
  PixelKind kind_;
  std::vector<unsigned char> storage_;
  PF_LayerDef world_{};
};

// ---- suites ------------------------------------------------------------------------------
class SuiteRegistry {
 public:
  struct Counts {
    long acquired = 0;  // successful AcquireSuite calls
    long released = 0;  // ReleaseSuite calls (also for a suite no longer registered)
    long refused = 0;   // AcquireSuite calls for a suite not registered
  };
  using Key = std::pair<std::string, A_long>;

  SuiteRegistry();
  ~SuiteRegistry();
  SuiteRegistry(const SuiteRegistry&) = delete;
  SuiteRegistry& operator=(const SuiteRegistry&) = delete;

  void Add(const std::string& name, A_long version, const void* table,
           std::shared_ptr<const void> owner = nullptr);
  bool Remove(const std::string& name, A_long version);
  bool Has(const std::string& name, A_long version) const;

  Counts CountsFor(const std::string& name, A_long version) const;
  std::map<Key, Counts> AllCounts() const;
  // True when every suite was released as often as it was acquired.
  bool Balanced() const;
  std::string Describe() const;  // one line per suite with counts, for test messages
  void ResetCounts();

  // What the host's SPBasicSuite does.
  SPErr Acquire(const char* name, A_long version, const void** suite);
  SPErr Release(const char* name, A_long version);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- host --------------------------------------------------------------------------------
enum class HostApp { AfterEffects, PremierePro };

// One registered definition, as passed to add_param (copied byte for byte).
struct ParamRegistration {
  PF_ParamIndex index;
  PF_ParamDef def;
};

// Failure injection; all off by default.
struct Faults {
  enum class AddParamAction { ReturnError, ThrowBadAlloc, ThrowOther };
  int fail_add_param_at = 0;  // 1-based call number; 0 = never
  AddParamAction add_param_action = AddParamAction::ReturnError;
  PF_Err add_param_error = PF_Err_OUT_OF_MEMORY;
  bool fail_register_ui = false;
  PF_Err register_ui_error = PF_Err_OUT_OF_MEMORY;
  PF_Err pixel_format_calls_error = PF_Err_NONE;  // returned by Clear/Add/GetPixelFormat
  std::optional<PrPixelFormat> reported_format;   // overrides the frame's own format
  bool leave_format_untouched = false;            // GetPixelFormat writes nothing
};

struct CallResult {
  PF_Err err = PF_Err_NONE;
  PF_OutData out{};
  std::vector<int> changed;  // parameter indices the call wrote with CHANGED_VALUE
};

class Host {
 public:
  explicit Host(std::shared_ptr<Module> module, HostApp app = HostApp::AfterEffects);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The host whose call is running on this thread, or null.
  static Host* Current();

  // -- settings that go into PF_InData --
  void SetApp(HostApp app);  // appl_id 'PrMr' for Premiere Pro, 'FXTC' for After Effects
  HostApp app() const;
  void SetDownsample(PF_RationalScale x, PF_RationalScale y);
  void SetPixelAspect(PF_RationalScale par);
  void SetLayerSize(A_long width, A_long height);  // used when a call carries no input frame
  void SetTime(A_long current_time, A_u_long time_scale);
  // The record every call starts from (inter, utils, effect_ref and pica_basicP filled in).
  // Tests may change any field, e.g. pica_basicP = nullptr.
  PF_InData& InDataTemplate();

  void SetThreadCount(unsigned threads);  // 0 = one per hardware thread
  unsigned ThreadCount() const;

  // -- commands, each with a zero-filled PF_OutData unless one is given --
  CallResult About(const PF_OutData* start_out = nullptr);
  CallResult GlobalSetup(const PF_OutData* start_out = nullptr);
  // Forgets earlier registrations and values first.
  CallResult ParamsSetup(const PF_OutData* start_out = nullptr);
  CallResult Render(Frame& input, Frame& output);
  CallResult Event(PF_EventExtra& extra, Frame* input = nullptr, Frame* output = nullptr);
  // Any command as a host sends it. input supplies params[0] (a frameless layer of the layer
  // size if null); params are passed only once ParamsSetup has run.
  CallResult Send(PF_Cmd cmd, Frame* input, Frame* output, void* extra,
                  const PF_OutData* start_out = nullptr);

  // What global setup declared to the pixel format suite, in call order (Clear empties it).
  const std::vector<PrPixelFormat>& DeclaredPixelFormats() const;

  // -- parameters --
  const std::vector<ParamRegistration>& Registrations() const;
  std::optional<PF_CustomUIInfo> RegisteredUI() const;
  int AddParamCalls() const;
  int RegisterUICalls() const;
  bool ParamsReady() const;  // ParamsSetup ran and returned PF_Err_NONE

  // Current value record of index 1..num_params-1 (points resolved against the layer size).
  PF_ParamDef Value(int index) const;
  // Sets a popup, checkbox (0/1), float slider or angle (degrees) by its registered type.
  // Throws std::invalid_argument for an unknown index or a point.
  void SetValue(int index, double value);
  void SetPoint(int index, double x_pixels, double y_pixels);
  void SetPointFixed(int index, PF_Fixed x, PF_Fixed y);
  void ResetValues();  // back to the registered defaults

  // The records a Send would pass, for calling effect functions directly in tests. Valid
  // while the Host and the frames live and nothing is changed.
  struct Prepared {
    PF_InData in_data{};
    std::vector<PF_ParamDef> defs;     // num_params entries
    std::vector<PF_ParamDef*> params;  // pointers into defs
  };
  Prepared Prepare(Frame* input) const;

  // -- suites and faults --
  SuiteRegistry& Suites();
  const SuiteRegistry& Suites() const;
  Faults& faults();
  void RemoveBuiltinSuites();  // all four
  void RestoreBuiltinSuites();

  // -- cancellation --
  void RequestCancel();  // sticky until ClearCancel
  void ClearCancel();
  bool CancelRequested() const;
  // Called after every finished row of an iteration, on the thread that shaded it, with the
  // count of rows finished so far in that iteration. Must be thread-safe.
  void SetRowHook(std::function<void(A_long rows_done)> hook);

  // -- log of host activity: suite acquire/release, pixel format calls, iterations,
  //    coordinate callbacks --
  std::vector<std::string> Log() const;
  void ClearLog();

  // -- ANSI pow calls made on the thread of a call or CallScope (pixel functions a test calls
  //    directly; a render's worker threads are not counted) --
  long AnsiPowCalls() const;
  double LastAnsiPowBase() const;  // the base of the last counted call
  void ResetAnsiCounts();

  // -- per-host state of extensions (drawing suites etc.) --
  void SetExtension(const std::string& key, std::shared_ptr<void> state);
  std::shared_ptr<void> Extension(const std::string& key) const;

  struct Impl;  // internal; the built-in suites reach the host through it

 private:
  friend class CallScope;
  std::unique_ptr<Impl> impl_;
};

// The records of one call held open, for calling effect functions directly. While it lives
// its Host is the current host of this thread (suites, drawing, callbacks and faults work as
// in a Send). The records are built as a Send builds them (parameter values from the host,
// points resolved against the input or the layer size) and may be changed freely. Commit()
// makes the values the effect marked PF_ChangeFlag_CHANGED_VALUE the host's, as a Send does,
// and returns their indices. Scopes nest; each must end on the thread that began it.
class CallScope {
 public:
  explicit CallScope(Host& host, Frame* input = nullptr, Frame* output = nullptr);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  Host& host() { return host_; }
  PF_InData& in_data() { return prepared_.in_data; }
  PF_OutData& out_data() { return out_data_; }
  // The params array (null before a successful ParamsSetup) and one of its records.
  PF_ParamDef** params() { return prepared_.params.empty() ? nullptr : prepared_.params.data(); }
  PF_ParamDef& param(int index) { return prepared_.defs.at(static_cast<std::size_t>(index)); }
  std::vector<int> Commit();

 private:
  Host& host_;
  Host::Impl* impl_;
  Host::Prepared prepared_;
  PF_OutData out_data_{};
  Host::Impl* previous_;
  Frame* previous_input_;
  Frame* previous_output_;
};

}  // namespace headless
