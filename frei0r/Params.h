// The filter's frei0r parameters and how each maps onto the effect's own.
//
// Index 0 is `preset` (a string: a preset file or a shipped preset's name), so that FFmpeg,
// whose parameters go by position, takes `frei0r=ovalith:vignette`. Then every key of the
// command (window_type, origin, width, ...) in the command's order, under its command-line name:
// - doubles run from 0 to 1, as frei0r asks and GStreamer enforces:
//   width and feather are fractions of the frame's width, height of its height; their defaults
//   are the effect's defaults on a 1920 x 1080 frame (1, 1 and 100/1920), kept in proportion on
//   any other frame;
//   every other slider maps linearly onto its range, min + v * (max - min), so that the
//   effect's default sits at (default - min) / (max - min) (a gain of 1 on 0..10 is 0.1);
//   angle is v * 360 degrees;
//   popups pick choice 1 + round(v * (choices - 1)), so the choices sit evenly on 0..1;
// - checkboxes are F0R_PARAM_BOOL (0.5 and above is on);
// - origin is an F0R_PARAM_POSITION, x and y in 0..1 of the frame (0.5, 0.5 its centre).
// Hosts that pass a value beyond 0..1 (FFmpeg passes numbers as written) get it clamped to the
// effect's own range, as its sliders are; a value that is not a number is ignored.
#pragma once

#include <string>
#include <vector>

#include "cli/module/Keys.h"

namespace ovalith::frei0r {

constexpr int kPresetParam = 0;

// What f0r_get_param_info reports for one parameter.
struct ParamInfo {
  std::string name;
  int type;  // F0R_PARAM_*
  std::string explanation;
};

// The keys as the filter lists them, parameter 1 onwards; known without the module.
const std::vector<KeyName>& FilterKeys();
// Parameter count including the preset.
inline int ParamCount() { return 1 + static_cast<int>(FilterKeys().size()); }

// Every parameter's info. KEYS (the loaded module's table, may be null when it failed to load)
// supplies the ranges and defaults the explanations state.
std::vector<ParamInfo> BuildParamInfo(const KeyTable* keys);

// Width, height and feather: fractions of the frame.
bool ScalesWithFrame(const KeySpec& spec);

// The host's value of SPEC at its default: for a point the x (DefaultY the y).
double DefaultValue(const KeySpec& spec);
double DefaultY(const KeySpec& spec);

// A host's value of SPEC in the effect's units for a WIDTH x HEIGHT frame, clamped to the
// effect's range. For a point, X and Y in 0..1 of the frame give layer pixels into OUT_Y too.
double ToEffect(const KeySpec& spec, double v, int width, int height);
double PointY(const KeySpec& spec, double y, int height);

}  // namespace ovalith::frei0r
