// The command's names for the effect's parameters ("keys") and the values a user gives them.
//
// The command itself knows only what the module cannot say: each key's name, its index in the
// params array, the kind of value it expects there, and for popups the short names it accepts
// (KeyNames()). Everything else (ranges, defaults, the choice labels the host lists) comes from
// the module's own registrations when the module loads: KeyTable::Build() checks them against
// the names and, when they fit, makes the table that the loaded module carries (LoadModule in
// Module.h) and that everything reading or writing values is handed. A module whose parameters
// do not fit (another count, a kind changed, a popup with another number of choices) is
// refused instead of fed wrong indices.
//
// Units: float sliders as plain numbers, angle in degrees, origin as layer pixels (x, y).
// Every value is checked against its range when it is set; a bad value is a UsageError that
// names the key and the range.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/AE_Effect.h"
#include "host/ParamIndex.h"

namespace ovalith {

constexpr int kParamCount = PARAM_COUNT;  // index 0 is the input layer

enum class Kind { Popup, Float, Checkbox, Point, Angle };

// What the command knows of a key without the module.
struct KeyName {
  const char* key;
  int index;
  Kind kind;
  std::vector<const char*> names;  // popups: the choices as the command spells them
};
// All keys, in parameter order.
const std::vector<KeyName>& KeyNames();

struct KeySpec {
  std::string key;
  int index;
  Kind kind;
  double min, max;   // floats: the valid range; popups: 1 .. choices; checkboxes 0 .. 1
  double dephault;   // popups: choice number; checkboxes: 0/1; point: x in percent of the layer
  double dephaultY;  // point: y in percent of the layer
  int choiceCount;
  std::vector<std::string> labels;  // popup choices as the host lists them
  std::vector<std::string> names;   // popup choices as the command spells them
};

struct RegisteredParam;
struct Settings;

// The keys of one module, in parameter order, made from what it registered. An empty table
// (default-constructed) knows no key.
class KeyTable {
 public:
  KeyTable() = default;
  // The table made from the names and REGISTERED; WHY says what does not fit (and the table is
  // then empty), else is cleared.
  static KeyTable Build(const std::vector<RegisteredParam>& registered, std::string& why);

  const std::vector<KeySpec>& specs() const { return specs_; }
  std::vector<KeySpec>::const_iterator begin() const { return specs_.begin(); }
  std::vector<KeySpec>::const_iterator end() const { return specs_.end(); }
  bool empty() const { return specs_.empty(); }

  const KeySpec* Find(std::string_view key) const;
  const KeySpec* AtIndex(int index) const;
  // Every value at the module's default; the origin unset.
  Settings Defaults() const;

 private:
  explicit KeyTable(std::vector<KeySpec> specs) : specs_(std::move(specs)) {}
  std::vector<KeySpec> specs_;
};
// The words of the command line, read one way everywhere: lower case (ASCII), without the
// surrounding white space, and a finite decimal number with nothing else around it.
std::string Lower(std::string_view s);
std::string_view Trim(std::string_view s);
std::optional<double> ParseNumber(std::string_view text);
// Edits between A and B: insertions, deletions, substitutions and swaps of two neighbours.
size_t EditDistance(std::string_view a, std::string_view b);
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
};

// Whether the red, green and blue corrections agree on each side, so that a grey pixel stays
// grey.
bool SameOnEveryChannel(const Settings& s);

// Parses TEXT for SPEC and stores it; `where` prefixes the message of a UsageError
// ("--set", "preset 'look.json'").
void SetFromText(Settings& s, const KeySpec& spec, std::string_view text, const std::string& where);
// "KEY=VALUE", as --set takes it, KEY one of KEYS.
void ApplyAssignment(const KeyTable& keys, Settings& s, std::string_view assignment);

// The value as --set would take it back: "rectangle", "on", "0.25", "960,540".
std::string FormatValue(const Settings& s, const KeySpec& spec);
// The first COUNT '|'-separated choices of TEXT, as a popup registers them; ChoiceLabels
// reads a popup's definition.
std::vector<std::string> SplitChoices(const std::string& text, int count);
std::vector<std::string> ChoiceLabels(const PF_ParamDef& def);
// Shortest text that reads back as the same double.
std::string FormatNumber(double v);

// What a module registered at one index, as far as the table depends on it.
struct RegisteredParam {
  int index = 0;
  int type = -1;  // the host's PF_Param_* value
  double validMin = 0, validMax = 0, dephault = 0, dephaultY = 0;
  int choiceCount = 0;
  std::string choices;  // '|'-separated, as registered
};
// Empty when the module's parameters fit the names, else what differs first.
std::string CheckAgainstModule(const std::vector<RegisteredParam>& registered);

}  // namespace ovalith
