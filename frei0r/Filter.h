// One frei0r instance: a headless host of its own over the shared module, rendering each frame
// in Premiere Pro's BGRA 8u format as `ovalith render --host premiere --depth 8` does, rows
// split across the host's threads.
//
// Values: the base is the effect's defaults (geometry at the frei0r defaults, see Params.h),
// then the preset's values at the frame's time, then every parameter the host set away from its
// default. A parameter set back to its default leaves the preset's value: GStreamer sets every
// property at start, and a property it left alone must not undo the preset.
//
// Time: f0r_update's time, in seconds (FFmpeg's milliseconds are made seconds first), picks the
// preset's keys. Keys in seconds ("2.5s") need nothing more; keys on frame numbers or timecodes
// need the rate the frames count at, which a preset states as "frame_rate" (30, or "30000/1001");
// without it such a preset is refused.
//
// Failures (a preset that cannot be read or used, a render the module refuses) are one line on
// stderr, once per cause, and the frame passes through unchanged. In and out may be the same
// buffer: the frame is copied into the host's world before it renders.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/module/Animation.h"
#include "cli/module/Module.h"
#include "headless/Headless.h"

namespace ovalith::frei0r {

// The module every instance renders with, loaded once per process.
struct Shared {
  std::optional<LoadedModule> loaded;  // none: it failed to load
  std::string presetsDir;              // the shipped presets, "" when not found
};

class Filter {
 public:
  Filter(const Shared& shared, int width, int height);
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // frei0r's calls; PARAM points at the value as f0r_param_* of the index's type.
  void SetParam(int index, const void* param);
  void GetParam(int index, void* param) const;
  void Update(double time, const std::uint32_t* in, std::uint32_t* out);

 private:
  void LoadPreset(const std::string& given);
  Settings ValuesAt(double time) const;
  void PassThrough(const std::uint32_t* in, std::uint32_t* out) const;
  void Complain(const std::string& line);

  const Shared& shared_;
  const int width_, height_;
  std::unique_ptr<headless::Host> host_;
  std::unique_ptr<headless::Frame> in_, out_;

  std::string preset_;                   // as the host gave it
  std::optional<Animation> presetKeys_;  // the loaded preset over the defaults
  std::set<std::string> presetNames_;    // the keys the preset names
  std::optional<std::array<int, 2>> rate_;
  bool presetRefused_ = false;
  std::vector<std::optional<std::array<double, 2>>> given_;  // by frei0r index
  std::string lastComplaint_;
};

}  // namespace ovalith::frei0r
