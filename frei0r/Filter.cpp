/*
 * Renders an effect as a frei0r filter: each instance owns a host with an input and an output
 * frame, and keeps the parameter values it was given. SetParam stores plain values as overrides
 * and passes the preset string to LoadPreset, which turns it into keys once. For each frame,
 * Update has ValuesAt combine defaults, preset keys and overrides for that time, applies them to
 * the host and renders. A refused preset, a failed render or a std::exception there yields a
 * complaint on stderr and a copy of the input. Without loaded shared state no host is made and
 * frames are only copied.
 */
#include "frei0r/Filter.h"

#include <frei0r.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/module/Presets.h"
#include "frei0r/Params.h"

namespace ovalith::frei0r {
namespace {

namespace fs = std::filesystem;

// A preset as given: an existing file, else a shipped preset's name.
std::string ResolveGiven(const std::string& given, const std::string& dir) {
  // LoadPreset calls this before its try block, so the file queries report through ec instead of
  // throwing.
  std::error_code ec;
  if (fs::exists(given, ec) || given.find('/') != std::string::npos || dir.empty()) return given;
  // For "vignette" this tries vignette.json before vignette. Text containing a slash never gets
  // here, being taken as a path even if nothing exists there.
  for (const std::string& name : {given + ".json", given}) {
    const fs::path p = fs::path(dir) / name;
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return given;
}

// "30", 30, "30000/1001" as a rate; none for anything else.
std::optional<std::array<int, 2>> ParseRate(const nlohmann::json& v) {
  // Only integers from 1 to 99999 pass; a JSON 25.0 is not an integer, so it falls through and is
  // refused.
  if (v.is_number_integer() && v.get<long long>() > 0 && v.get<long long>() < 100000)
    return std::array<int, 2>{static_cast<int>(v.get<long long>()), 1};
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  const size_t slash = s.find('/');
  const auto num = ParseNumber(s.substr(0, slash));
  const auto den =
      slash == std::string::npos ? std::optional<double>(1.0) : ParseNumber(s.substr(slash + 1));
  // The range is checked before the casts to int. A NaN slips past the comparisons but differs
  // from its own floor, so it is refused too. "30000/1001" gives {30000, 1001}, "30" gives {30,
  // 1}, and "29.97" is refused.
  if (!num || !den || *num < 1 || *den < 1 || *num > 1e6 || *den > 1e6 ||
      *num != std::floor(*num) || *den != std::floor(*den))
    return std::nullopt;
  return std::array<int, 2>{static_cast<int>(*num), static_cast<int>(*den)};
}

}  // namespace

Filter::Filter(const Shared& shared, int width, int height)
    : shared_(shared), width_(width), height_(height), given_(ParamCount()) {
  if (!shared_.loaded) return;
  host_ = NewHost(*shared_.loaded, headless::HostApp::PremierePro);
  in_ = std::make_unique<headless::Frame>(headless::PixelKind::BGRA8, width, height);
  out_ = std::make_unique<headless::Frame>(headless::PixelKind::BGRA8, width, height);
}

void Filter::SetParam(int index, const void* param) {
  if (index < 0 || index >= ParamCount() || !param) return;
  if (index == kPresetParam) {
    // param points to a char pointer, not to the characters; a null string counts as no preset.
    const char* text = *static_cast<const f0r_param_string*>(param);
    LoadPreset(text ? text : "");
    return;
  }
  const KeyName& key = FilterKeys()[static_cast<size_t>(index - 1)];
  std::array<double, 2> v{};
  if (key.kind == Kind::Point) {
    const auto* p = static_cast<const f0r_param_position_t*>(param);
    v = {p->x, p->y};
  } else {
    v[0] = *static_cast<const double*>(param);
  }
  // A non-finite value leaves the previous one in force. For kinds other than Point, v[1] is still
  // 0 here.
  if (!std::isfinite(v[0]) || !std::isfinite(v[1])) return;
  std::array<double, 2> dephault{};
  if (shared_.loaded) {
    const KeySpec& spec = *shared_.loaded->keys.Find(key.key);
    dephault = {DefaultValue(spec), DefaultY(spec)};
  }
  // A value equal to the default is stored as not given, so setting a parameter back to its
  // default lets the preset's value through again. For kinds other than Point this needs DefaultY
  // to be 0, since v[1] is.
  if (v == dephault)
    given_[static_cast<size_t>(index)].reset();
  else
    given_[static_cast<size_t>(index)] = v;
}

void Filter::GetParam(int index, void* param) const {
  if (index < 0 || index >= ParamCount() || !param) return;
  // The host receives a pointer into preset_, which holds only until LoadPreset assigns another
  // string.
  if (index == kPresetParam) {
    *static_cast<f0r_param_string*>(param) = const_cast<char*>(preset_.c_str());
    return;
  }
  const KeyName& key = FilterKeys()[static_cast<size_t>(index - 1)];
  std::array<double, 2> v{};
  // Reports the override or the default, never the value a preset gives.
  if (const auto& g = given_[static_cast<size_t>(index)]) {
    v = *g;
  } else if (shared_.loaded) {
    const KeySpec& spec = *shared_.loaded->keys.Find(key.key);
    v = {DefaultValue(spec), DefaultY(spec)};
  }
  if (key.kind == Kind::Point) {
    auto* p = static_cast<f0r_param_position_t*>(param);
    p->x = v[0], p->y = v[1];
  } else {
    *static_cast<double*>(param) = v[0];
  }
}

void Filter::Complain(const std::string& line) {
  // Only consecutive repeats are dropped, so a fault recurring on each frame prints once.
  if (line == lastComplaint_) return;
  lastComplaint_ = line;
  std::string one = "ovalith (frei0r): " + line;
  std::replace(one.begin(), one.end(), '\n', ' ');
  std::fprintf(stderr, "%s\n", one.c_str());
}

void Filter::LoadPreset(const std::string& given) {
  // The same string is not loaded twice, even after a refusal, so edits to the file go unnoticed
  // until another string is set.
  if (given == preset_ && (presetKeys_ || presetRefused_ || given.empty())) return;
  preset_ = given;
  presetKeys_.reset();
  presetNames_.clear();
  rate_.reset();
  presetRefused_ = false;
  if (given.empty() || !shared_.loaded) return;
  const KeyTable& keys = shared_.loaded->keys;
  const std::string path = ResolveGiven(given, shared_.presetsDir);
  try {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (!file || !fs::is_regular_file(path))
      throw std::runtime_error("preset '" + given + "' cannot be read: give a preset file or " +
                               "a shipped preset's name (vignette, spotlight, " +
                               "desaturated-surround)");
    // The rate is the filter's own member; the rest is a preset as the command reads it.
    nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
    // Text that does not parse yields a discarded value rather than an exception, and reaches
    // LoadPresetText unaltered.
    std::string body = text.str();
    if (doc.is_object()) {
      if (doc.contains("frame_rate")) {
        rate_ = ParseRate(doc["frame_rate"]);
        if (!rate_)
          throw std::runtime_error(path + ": frame_rate must be frames per second, 25 or " +
                                   "\"30000/1001\"");
        doc.erase("frame_rate");
        body = doc.dump();
      }
      // ValuesAt uses these names to tell which keys the preset sets itself.
      for (const auto& item : doc.items()) presetNames_.insert(item.key());
    }
    Animation a(keys);
    LoadPresetText(keys, a, body, path);
    bool frameKeys = false, timecodes = false;
    for (const KeySpec& spec : keys)
      for (const ParamKey& k : a.KeysOf(spec)) {
        if (k.time.empty()) frameKeys = true;
        if (k.time.find(':') != std::string::npos) timecodes = true;
      }
    if ((frameKeys || timecodes) && !rate_)
      throw std::runtime_error(path + ": keys on frame numbers or timecodes need the rate " +
                               "they count at: add \"frame_rate\": 25 (or \"30000/1001\"), or " +
                               "give the keys in seconds (\"2.5s\")");
    // Seconds without a rate: a millisecond clock keeps their place to the millisecond.
    const ClipClock clock{rate_ ? (*rate_)[0] : 1000, rate_ ? (*rate_)[1] : 1, 0};
    a.ResolveTimes(clock, "the host's clip");
    // Stored only after every check has passed, so a refused preset leaves no keys behind.
    presetKeys_ = std::move(a);
  } catch (const std::exception& e) {
    presetRefused_ = true;
    presetNames_.clear();
    Complain(std::string(e.what()) + "; frames pass through unchanged");
  }
}

Settings Filter::ValuesAt(double time) const {
  const KeyTable& keys = shared_.loaded->keys;
  Settings s = keys.Defaults();
  if (presetKeys_) {
    // Must match the clock LoadPreset resolved the keys with: 2.5 s is frame 2500 without a rate
    // and 74.925 at 30000/1001.
    const double rate = rate_ ? static_cast<double>((*rate_)[0]) / (*rate_)[1] : 1000.0;
    // At rate 30, a time of 0.0333333333 gives 0.999999999, which snaps to frame 1.
    double frame = time * rate;
    // A host's time is a frame's timestamp in seconds, rarely exact in binary.
    if (std::abs(frame - std::round(frame)) < 1e-6) frame = std::round(frame);
    s = presetKeys_->At(frame, width_, height_);
  }
  for (size_t i = 0; i < FilterKeys().size(); ++i) {
    const KeySpec& spec = *keys.Find(FilterKeys()[i].key);
    // Slot 0 belongs to the preset string, so key i has its override at i + 1.
    const auto& g = given_[i + 1];
    // Without an override, s already holds the default or the preset's value.
    if (!g) {
      // The effect's own default is exact; only the geometry scales with the frame.
      if (!presetNames_.count(spec.key) && ScalesWithFrame(spec))
        s.value[spec.index] = ToEffect(spec, DefaultValue(spec), width_, height_);
      continue;
    }
    if (spec.kind == Kind::Point)
      s.origin = {{ToEffect(spec, (*g)[0], width_, height_), PointY(spec, (*g)[1], height_)}};
    else
      s.value[spec.index] = ToEffect(spec, (*g)[0], width_, height_);
  }
  return s;
}

void Filter::PassThrough(const std::uint32_t* in, std::uint32_t* out) const {
  // The host may pass one buffer as both input and output.
  if (in != out)
    std::memmove(out, in, static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4);
}

void Filter::Update(double time, const std::uint32_t* in, std::uint32_t* out) {
  if (!in || !out) return;
  if (!host_ || presetRefused_) return PassThrough(in, out);
  try {
    RenderSetup setup;
    setup.app = headless::HostApp::PremierePro;
    setup.depth = Depth::U8;
    setup.fullWidth = width_;
    setup.fullHeight = height_;
    ApplySettings(*host_, shared_.loaded->keys, ValuesAt(time), setup);
    const size_t bytes = static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4;
    // Rendering runs between the filter's own frames, and out is written only on success. Even
    // when in and out are the same buffer, the input is therefore still intact for PassThrough
    // after a failure.
    std::memcpy(in_->bytes(), in, bytes);
    const headless::CallResult r = host_->Render(*in_, *out_);
    if (r.err != PF_Err_NONE) {
      Complain("the module reported error " + ErrorName(r.err) + " rendering a " +
               std::to_string(width_) + "x" + std::to_string(height_) +
               " frame; frames pass through unchanged");
      return PassThrough(in, out);
    }
    std::memcpy(out, out_->bytes(), bytes);
  } catch (const std::exception& e) {
    Complain(std::string(e.what()) + "; the frame passes through unchanged");
    PassThrough(in, out);
  }
}

}  // namespace ovalith::frei0r
