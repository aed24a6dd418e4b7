/*
 * Translates between the 0..1 values a frei0r host holds and the effect's own units, and builds
 * the parameter list the host is shown. DefaultValue and DefaultY turn a key's default into the
 * host's scale, while ToEffect and PointY go the other way, so a change to one direction needs the
 * matching change in the other. The explanation texts take their defaults from the same functions
 * but spell out the formulas by hand. Nothing here keeps state; frame size arrives as an argument.
 */
#include "frei0r/Params.h"

#include <frei0r.h>

#include <algorithm>
#include <cmath>

#include "host/ParamIndex.h"

namespace ovalith::frei0r {
namespace {

// The frame the geometry defaults are stated on: the effect's defaults are this frame's size.
constexpr double kDefaultFrameWidth = 1920;
constexpr double kDefaultFrameHeight = 1080;

// Both tests go by parameter index, not kind, and are consulted only once a switch has dealt with
// the other kinds.
bool OfWidth(const KeySpec& s) { return s.index == PARAM_WIDTH || s.index == PARAM_FEATHER; }
bool OfHeight(const KeySpec& s) { return s.index == PARAM_HEIGHT; }

int TypeOf(Kind kind) {
  switch (kind) {
    case Kind::Checkbox:
      return F0R_PARAM_BOOL;
    case Kind::Point:
      return F0R_PARAM_POSITION;
    default:
      return F0R_PARAM_DOUBLE;
  }
}

std::string Explain(const KeySpec& s) {
  const std::string def = FormatNumber(DefaultValue(s));
  switch (s.kind) {
    case Kind::Popup: {
      std::string r = "choice 1 + round(v * " + std::to_string(s.choiceCount - 1) + "): ";
      // Lists the host value that lands exactly on each choice: three choices give 0, 0.5 and 1.
      // The max keeps a single-choice popup from dividing zero by zero.
      for (int i = 0; i < s.choiceCount; ++i)
        r += std::string(i ? ", " : "") +
             FormatNumber(static_cast<double>(i) / std::max(1, s.choiceCount - 1)) + " " +
             s.names[static_cast<size_t>(i)];
      return r + " (default " + def + ")";
    }
    case Kind::Checkbox:
      return std::string("on or off (default ") + (s.dephault != 0 ? "on" : "off") + ")";
    case Kind::Point:
      return "centre of the window, x and y in 0..1 of the frame (default " + def + ", " +
             FormatNumber(DefaultY(s)) + ")";
    case Kind::Angle:
      return "v * 360 degrees (default " + def + ")";
    case Kind::Float:
      break;
  }
  if (OfWidth(s) || OfHeight(s))
    return std::string("pixels = v * frame ") + (OfHeight(s) ? "height" : "width") + ", up to " +
           FormatNumber(s.max) + " (default " + def +
           ", the effect's default on a 1920x1080 frame)";
  return "0..1 onto " + FormatNumber(s.min) + ".." + FormatNumber(s.max) + ": " +
         FormatNumber(s.min) + " + v * " + FormatNumber(s.max - s.min) + " (default " + def +
         ", the effect's " + FormatNumber(s.dephault) + ")";
}

}  // namespace

bool ScalesWithFrame(const KeySpec& spec) { return OfWidth(spec) || OfHeight(spec); }

const std::vector<KeyName>& FilterKeys() { return KeyNames(); }

std::vector<ParamInfo> BuildParamInfo(const KeyTable* keys) {
  std::vector<ParamInfo> info;
  info.push_back({"preset", F0R_PARAM_STRING,
                  "preset file or shipped preset name (vignette, spotlight, "
                  "desaturated-surround), in the effect's units; the other parameters, where set "
                  "away from their defaults, apply over it"});
  // Entries follow the order of FilterKeys, so a position in the list is the frei0r index and the
  // size agrees with ParamCount.
  for (const KeyName& k : FilterKeys()) {
    const KeySpec* spec = keys ? keys->Find(k.key) : nullptr;
    info.push_back({k.key, TypeOf(k.kind),
                    spec ? Explain(*spec) : std::string("(the effect module did not load)")});
  }
  return info;
}

double DefaultValue(const KeySpec& s) {
  switch (s.kind) {
    case Kind::Popup:
      // Choices count from 1, so choice 2 of 3 gives (2 - 1) / 2 = 0.5, which ToEffect turns back
      // into 2.
      return s.choiceCount > 1 ? (s.dephault - 1) / (s.choiceCount - 1) : 0.0;
    case Kind::Checkbox:
      return s.dephault != 0 ? 1.0 : 0.0;
    case Kind::Point:
      return s.dephault / 100;
    case Kind::Angle:
      return s.dephault / 360;
    case Kind::Float:
      break;
  }
  if (OfWidth(s)) return s.dephault / kDefaultFrameWidth;
  if (OfHeight(s)) return s.dephault / kDefaultFrameHeight;
  // An empty range gives 0 instead of a division by zero.
  return s.max > s.min ? (s.dephault - s.min) / (s.max - s.min) : 0.0;
}

double DefaultY(const KeySpec& s) { return s.kind == Kind::Point ? s.dephaultY / 100 : 0.0; }

double ToEffect(const KeySpec& s, double v, int width, int height) {
  switch (s.kind) {
    case Kind::Popup: {
      // Clamped before rounding: with three choices, 0.3 becomes 0.6, rounds to 1 and picks choice
      // 2.
      const double at = std::round(std::clamp(v, 0.0, 1.0) * (s.choiceCount - 1));
      return std::clamp(1 + at, 1.0, static_cast<double>(s.choiceCount));
    }
    case Kind::Checkbox:
      return v >= 0.5 ? 1.0 : 0.0;
    case Kind::Point:
      // The limits are symmetric and leave s.min unused, so a centre may lie outside the frame.
      return std::clamp(v * width, -s.max, s.max);
    case Kind::Angle:
      return std::clamp(v * 360, s.min, s.max);
    case Kind::Float:
      break;
  }
  // A feather of 100/1920 becomes 200 pixels on a frame 3840 wide, before the clamp below.
  const double e = OfWidth(s) ? v * width : OfHeight(s) ? v * height : s.min + v * (s.max - s.min);
  return std::clamp(e, s.min, s.max);
}

double PointY(const KeySpec& s, double y, int height) {
  return std::clamp(y * height, -s.max, s.max);
}

}  // namespace ovalith::frei0r
