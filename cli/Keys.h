// The command's names for the effect's parameters ("keys") and the values a user gives them.
// One table row per settable parameter: its key, its index in the params array, its kind, its
// valid range and default, and for popups the choice labels the host lists and the short names
// the command accepts. Group starts and ends carry no value and have no key.
//
// The table mirrors what the module registers; CheckAgainstModule() compares the two at run
// time so that a module built from other sources is refused instead of fed wrong indices.
//
// Units: float sliders as plain numbers, angle in degrees, origin as layer pixels (x, y).
// Every value is checked against its range when it is set; a bad value is a UsageError that
// names the key and the range.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovalith {

constexpr int kParamCount = 48;  // index 0 is the input layer

enum class Kind { Popup, Float, Checkbox, Point, Angle };

struct KeySpec {
  std::string key;
  int index;
  Kind kind;
  double min, max;  // floats: the valid range; popups: 1 .. choices; checkboxes 0 .. 1
  double dephault;  // popups: choice number; checkboxes: 0/1; point: percent of the layer
  int choiceCount;
  std::array<const char*, 6> labels;  // popup choices as the host lists them
  std::array<const char*, 6> names;   // popup choices as the command spells them
};

// All keys, in parameter order.
const std::vector<KeySpec>& Keys();

const KeySpec* FindKey(std::string_view key);
const KeySpec* KeyAtIndex(int index);
// The key closest to a mistyped one (edit distance with transpositions, ignoring case and a
// PARAM_ prefix), or "" when no key is close enough to be what was meant.
std::string NearestKey(std::string_view key);
// "unknown key 'KEY'; did you mean 'NEAR'? ('ovalith info' lists every key)", without the
// suggestion when nothing is close.
std::string UnknownKeyText(std::string_view key);
// "0 to 15000", "linear, quadratic, ... or 1 to 6", "on or off", ...
std::string RangeText(const KeySpec& spec);

// The values in effect for one render or event. value[] is indexed like the params array;
// the origin stays unset until given, meaning the layer's centre as the host places a point
// default (50 % of the layer's width and height).
struct Settings {
  std::array<double, kParamCount> value{};
  std::optional<std::array<double, 2>> origin;

  static Settings Defaults();
};

// Whether the red, green and blue corrections agree on each side, so that a grey pixel stays
// grey.
bool SameOnEveryChannel(const Settings& s);

// Parses TEXT for SPEC and stores it; `where` prefixes the message of a UsageError
// ("--set", "preset 'look.json'").
void SetFromText(Settings& s, const KeySpec& spec, std::string_view text, const std::string& where);
// "KEY=VALUE", as --set takes it.
void ApplyAssignment(Settings& s, std::string_view assignment);

// The value as --set would take it back: "rectangle", "on", "0.25", "960,540".
std::string FormatValue(const Settings& s, const KeySpec& spec);
// Shortest text that reads back as the same double.
std::string FormatNumber(double v);

// What a module registered at one index, as far as the table depends on it.
struct RegisteredParam {
  int index = 0;
  int type = -1;  // the host's PF_Param_* value
  double validMin = 0, validMax = 0, dephault = 0;
  int choiceCount = 0;
  std::string choices;  // '|'-separated, as registered
};
// Empty when the module's parameters agree with the table, else what differs first.
std::string CheckAgainstModule(const std::vector<RegisteredParam>& registered);

}  // namespace ovalith
