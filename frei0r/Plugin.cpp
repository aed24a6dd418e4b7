// The frei0r entry points. The effect module and the shipped presets are found relative to
// this plug-in (installed: PREFIX/lib/frei0r-1/ovalith.so beside PREFIX/lib/ovalith/Ovalith.so
// and PREFIX/share/ovalith/presets; in the build tree: build/frei0r/ beside build/effect/), or
// the module at $OVALITH_MODULE. It loads once per process, on first use; a module that does
// not load is one line on stderr, and every instance then passes frames through unchanged.
// No exception leaves these functions: a host is C and cannot catch one.
#include <dlfcn.h>

// The header declares the entry points without C linkage; they are the only symbols exported.
#pragma GCC visibility push(default)
extern "C" {
#include <frei0r.h>
}
#pragma GCC visibility pop

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "frei0r/Filter.h"
#include "frei0r/Params.h"

#ifndef OVALITH_FREI0R_BUILD_MODULE
#define OVALITH_FREI0R_BUILD_MODULE "../effect/Ovalith.so"
#endif
#ifndef OVALITH_FREI0R_BUILD_PRESETS
#define OVALITH_FREI0R_BUILD_PRESETS "../../presets"
#endif

namespace {

namespace fs = std::filesystem;
using ovalith::frei0r::Filter;
using ovalith::frei0r::ParamInfo;
using ovalith::frei0r::Shared;

std::string PluginDir() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&f0r_construct), &info) || !info.dli_fname) return "";
  std::error_code ec;
  const fs::path p = fs::canonical(info.dli_fname, ec);
  return ec ? std::string() : p.parent_path().string();
}

std::string Near(const std::string& dir, const char* rel) {
  return (fs::path(dir) / rel).lexically_normal().string();
}

Shared LoadShared() {
  Shared s;
  const std::string dir = PluginDir();
  std::error_code ec;
  for (const char* rel : {"../../share/ovalith/presets", OVALITH_FREI0R_BUILD_PRESETS})
    if (!dir.empty() && fs::is_directory(Near(dir, rel), ec)) {
      s.presetsDir = Near(dir, rel);
      break;
    }
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("OVALITH_MODULE"); env && *env) {
    candidates.push_back(env);
  } else if (!dir.empty()) {
    candidates = {Near(dir, "../ovalith/Ovalith.so"), Near(dir, OVALITH_FREI0R_BUILD_MODULE)};
  }
  std::string why = "no effect module found beside " + (dir.empty() ? "the plug-in" : dir) +
                    " (set OVALITH_MODULE to its path)";
  for (const std::string& path : candidates) {
    if (candidates.size() > 1 && !fs::exists(path, ec)) continue;
    try {
      s.loaded = ovalith::LoadModule(path);
      // A host of the module that cannot set up is no use either: try it once here.
      ovalith::NewHost(*s.loaded, headless::HostApp::PremierePro);
      return s;
    } catch (const std::exception& e) {
      s.loaded.reset();
      why = e.what();
      break;
    }
  }
  std::fprintf(stderr, "ovalith (frei0r): %s; frames pass through unchanged\n", why.c_str());
  return s;
}

const Shared& TheShared() {
  static const Shared shared = LoadShared();
  return shared;
}

const std::vector<ParamInfo>& TheParams() {
  static const std::vector<ParamInfo> params = [] {
    const Shared& s = TheShared();
    return ovalith::frei0r::BuildParamInfo(s.loaded ? &s.loaded->keys : nullptr);
  }();
  return params;
}

// FFmpeg's frei0r filter passes the frame's time in milliseconds where frei0r says seconds (MLT
// and GStreamer pass seconds); its caller is libavfilter.
bool CalledByFFmpeg(void* caller) {
  Dl_info info{};
  return caller && dladdr(caller, &info) && info.dli_fname &&
         std::strstr(info.dli_fname, "libavfilter") != nullptr;
}

}  // namespace

extern "C" {

int f0r_init() {
  try {
    TheParams();
  } catch (...) {
  }
  return 1;
}

void f0r_deinit() {}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
  if (!info) return;
  info->name = "Ovalith";
  info->author = "Ovalith";
  info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
  info->color_model = F0R_COLOR_MODEL_BGRA8888;
  info->frei0r_version = FREI0R_MAJOR_VERSION;
  info->major_version = 1;
  info->minor_version = 2;
  info->num_params = ovalith::frei0r::ParamCount();
  info->explanation =
      "Shades an elliptical or rectangular window of the frame and grades inside and outside "
      "it separately (the Ovalith effect, as Premiere Pro renders it in 8-bit BGRA)";
}

void f0r_get_param_info(f0r_param_info_t* info, int index) {
  if (!info) return;
  try {
    const auto& params = TheParams();
    if (index < 0 || static_cast<size_t>(index) >= params.size()) return;
    const ParamInfo& p = params[static_cast<size_t>(index)];
    info->name = p.name.c_str();
    info->type = p.type;
    info->explanation = p.explanation.c_str();
  } catch (...) {
  }
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX) return nullptr;
  try {
    return new Filter(TheShared(), static_cast<int>(width), static_cast<int>(height));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ovalith (frei0r): cannot make a %ux%u instance: %s\n", width, height,
                 e.what());
  } catch (...) {
  }
  return nullptr;
}

void f0r_destruct(f0r_instance_t instance) { delete static_cast<Filter*>(instance); }

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  if (!instance) return;
  try {
    static_cast<Filter*>(instance)->SetParam(index, param);
  } catch (...) {
  }
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  if (!instance) return;
  try {
    static_cast<const Filter*>(instance)->GetParam(index, param);
  } catch (...) {
  }
}

void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
  if (!instance) return;
  const bool ms = CalledByFFmpeg(__builtin_return_address(0));
  static_cast<Filter*>(instance)->Update(ms ? time / 1000 : time, inframe, outframe);
}

}  // extern "C"
