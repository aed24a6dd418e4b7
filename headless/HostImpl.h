// Internal state of a Host, shared by the files of headless/ that serve the module's calls.
// effect_ref in every PF_InData points at the call's Host::Impl; the basic suite, which gets
// no context from the module, finds it through the calling thread.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "headless/Headless.h"
#include "headless/ThreadPool.h"

namespace headless {

struct Host::Impl {
  Host* self = nullptr;
  std::shared_ptr<Module> module;
  HostApp app = HostApp::AfterEffects;

  PF_InData base{};
  PF_UtilCallbacks utils{};
  SPBasicSuite basic{};
  SuiteRegistry suites;
  Faults faults;

  // Parameters: values[0] is unused (the layer is built per call).
  std::vector<ParamRegistration> registrations;
  std::vector<PF_ParamDef> values;
  std::vector<bool> point_explicit;
  std::optional<PF_CustomUIInfo> ui;
  int add_param_calls = 0;
  int register_ui_calls = 0;
  bool params_ready = false;
  std::vector<PrPixelFormat> declared_formats;

  // The frames of the call in progress, for GetPixelFormat.
  Frame* call_input = nullptr;
  Frame* call_output = nullptr;

  unsigned thread_count = 0;
  std::unique_ptr<ThreadPool> pool;
  std::atomic<bool> cancel{false};
  std::function<void(A_long)> row_hook;

  mutable std::mutex log_mutex;
  // The most recent calls only: a long-lived host (a preview session, a long clip) would
  // otherwise grow without end.
  static constexpr std::size_t kMaxLogLines = 1u << 16;
  std::deque<std::string> log;

  // Written only on the thread of a call or scope (see Host::AnsiPowCalls).
  std::atomic<long> ansi_pow_calls{0};
  std::atomic<double> ansi_pow_base{0};

  std::map<std::string, std::shared_ptr<void>> extensions;

  void Log(std::string line);
  ThreadPool& Pool();
  void InstallBuiltinSuites();
  void RemoveBuiltinSuites();
  // Keeps the values a call's records carry with PF_ChangeFlag_CHANGED_VALUE; their indices.
  std::vector<int> KeepChanged(const Prepared& p);
  // Resolves points still at their default against a layer of width x height.
  PF_ParamDef ResolvedValue(std::size_t index, A_long width, A_long height) const;

  static Impl* FromRef(PF_ProgPtr effect_ref) { return reinterpret_cast<Impl*>(effect_ref); }
  PF_ProgPtr Ref() { return reinterpret_cast<PF_ProgPtr>(this); }
};

// The Impl whose call runs on this thread.
Host::Impl* CurrentImpl();
// Makes `impl` the current host of this thread (null for none); returns the one before.
Host::Impl* SetCurrentImpl(Host::Impl* impl);

// Built-in callback tables (Suites.cpp).
const PF_ANSICallbacks& AnsiCallbacks();
const PF_ANSICallbacksSuite1& AnsiSuite();
const PF_PixelFormatSuite1& PixelFormatSuite();
const PF_Iterate8Suite1& Iterate8Suite();
const PF_iterate16Suite1& Iterate16Suite();

}  // namespace headless
