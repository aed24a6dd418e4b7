/*
 * Holds the table of settings the command knows, with the parsing, printing and checking that rest
 * on it. BuildKeys() fills the table once and Keys() hands out that one instance, so the pointers
 * from FindKey() and KeyAtIndex() stay valid while the program runs. ApplyAssignment() splits
 * KEY=VALUE, looks the key up and lets SetFromText() check the value and store it in Settings;
 * FormatValue() goes the other way. CheckAgainstModule() compares the table with what a module
 * registers, since values are stored by parameter index.
 */
#include "Keys.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <sstream>
#include <tuple>
#include <utility>

#include "AE_Effect.h"
#include "Errors.h"

namespace ovalith {
namespace {

// A point or an angle travels as 16.16 fixed point, so its magnitude must stay below 32768.
constexpr double kFixedLimit = 32767.0;

// The braces fill KeySpec by position, so the order of its members matters here, in Checkbox() and
// in the entries BuildKeys() writes out directly. The closing 0 and empty braces are the choice
// fields, which only popups use.
KeySpec Float(std::string key, int index, double min, double max, double dephault) {
  return {std::move(key), index, Kind::Float, min, max, dephault, 0, {}, {}};
}
KeySpec Offset(std::string key, int index) { return Float(std::move(key), index, -5, 5, 0); }
KeySpec Factor(std::string key, int index) { return Float(std::move(key), index, 0, 10, 1); }
KeySpec Checkbox(std::string key, int index, double dephault) {
  return {std::move(key), index, Kind::Checkbox, 0, 1, dephault, 0, {}, {}};
}

// LABELS as the host lists the choices, NAMES as the command spells them; both in choice order.
KeySpec Popup(std::string key, int index, int dephault, std::initializer_list<const char*> labels,
              std::initializer_list<const char*> names) {
  KeySpec k{};
  k.key = std::move(key);
  k.index = index;
  k.kind = Kind::Popup;
  // The count comes from LABELS alone, and the copies below write into elements that already
  // exist. NAMES must therefore have the same length, and neither list may be longer than KeySpec
  // has room for.
  k.choiceCount = static_cast<int>(labels.size());
  k.min = 1;
  k.max = k.choiceCount;
  k.dephault = dephault;
  std::copy(labels.begin(), labels.end(), k.labels.begin());
  std::copy(names.begin(), names.end(), k.names.begin());
  return k;
}

std::vector<KeySpec> BuildKeys() {
  // The numbers are the module's parameter indexes and also the places of the values in Settings,
  // so they cannot be renumbered freely. Gaps such as 2 and 10 have no key; CheckAgainstModule()
  // accepts only group markers there.
  std::vector<KeySpec> k;
  k.push_back(Popup("window_type", 1, 1, {"Ellipse", "Rectangle"}, {"ellipse", "rectangle"}));
  // The 50 does not reach Settings: Defaults() skips points, so an origin nobody set stays empty
  // and prints as "centre". It serves the comparison with the module's registered default.
  k.push_back({"origin", 3, Kind::Point, -kFixedLimit, kFixedLimit, 50, 0, {}, {}});
  k.push_back(Float("width", 4, 0, 15000, 1920));
  k.push_back(Float("height", 5, 0, 15000, 1080));
  k.push_back({"angle", 6, Kind::Angle, -kFixedLimit, kFixedLimit, 0, 0, {}, {}});
  k.push_back(Float("feather", 7, 0, 15000, 100));
  k.push_back(Popup("falloff", 8, 1,
                    {"Linear", "Quadratic", "Cubic", "Gamma 2.2", "Gaussian", "Exponential"},
                    {"linear", "quadratic", "cubic", "gamma-2.2", "gaussian", "exponential"}));
  k.push_back(Checkbox("invert", 9, 0));
  // Inside (11-24) and outside (27-41) corrections share one layout.
  for (const auto& [side, common, rgb] : {std::tuple{"in", 11, 16}, std::tuple{"out", 27, 33}}) {
    const std::string s = side;
    k.push_back(Offset(s + "_offset", common));
    k.push_back(Factor(s + "_gamma", common + 1));
    k.push_back(Factor(s + "_gain", common + 2));
    k.push_back(Factor(s + "_saturation", common + 3));
    // Three colours of three values each. For "in", red takes 16 to 18, green 19 to 21 and blue 22
    // to 24; for "out" the nine run from 33 to 41. SameOnEveryChannel() relies on this spacing of
    // 3.
    int i = rgb;
    for (const char* colour : {"red", "green", "blue"}) {
      const std::string c = s + "_" + colour;
      k.push_back(Offset(c + "_offset", i++));
      k.push_back(Factor(c + "_gamma", i++));
      k.push_back(Factor(c + "_gain", i++));
    }
  }
  k.push_back(Checkbox("clamp_out_black", 43, 1));
  k.push_back(Checkbox("clamp_out_white", 44, 0));
  k.push_back(Checkbox("clamp_in_black", 45, 1));
  k.push_back(Float("mix", 46, 0, 1, 1));
  k.push_back(Popup("color_model", 47, 2, {"Legacy", "CDL compliant"}, {"legacy", "cdl"}));
  return k;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Label as a command-line word: "Gamma 2.2" -> "gamma-2.2".
std::string Slug(std::string_view label) {
  std::string r = Lower(label);
  std::replace(r.begin(), r.end(), ' ', '-');
  return r;
}

// Insertions, deletions, substitutions and swaps of two neighbours, one each.
size_t EditDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i letters of A and the first j of B, so row 0 is
  // pure insertion and column 0 pure deletion.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
      // The swap case: "widht" and "width" end in crossed letters, so d[5][5] becomes d[3][3] + 1
      // = 1, where two substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A finite decimal number and nothing else.
std::optional<double> ParseNumber(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up, so "12px" fails, and isfinite() refuses "inf" and "nan", which
  // from_chars() accepts.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

[[noreturn]] void Bad(const std::string& where, const KeySpec& spec, std::string_view text,
                      const char* why = "is not valid") {
  throw UsageError(where + ": " + spec.key + "=" + std::string(text) + " " + why + ": " + spec.key +
                   " takes " + RangeText(spec));
}

}  // namespace

const std::vector<KeySpec>& Keys() {
  static const std::vector<KeySpec> keys = BuildKeys();
  return keys;
}

const KeySpec* FindKey(std::string_view key) {
  for (const KeySpec& k : Keys())
    if (key == k.key) return &k;
  return nullptr;
}

const KeySpec* KeyAtIndex(int index) {
  for (const KeySpec& k : Keys())
    if (k.index == index) return &k;
  return nullptr;
}

std::string NearestKey(std::string_view key) {
  std::string wanted = Lower(Trim(key));
  // Lets "param_feather" find feather: left in place, the six extra letters would cost 6, over the
  // limit of 1 + 13 / 5 = 3 applied below.
  if (wanted.rfind("param_", 0) == 0) wanted.erase(0, 6);
  const KeySpec* best = nullptr;
  size_t bestDistance = 0;
  for (const KeySpec& k : Keys()) {
    const size_t d = EditDistance(wanted, k.key);
    // Strictly less, so on a tie the key that comes earlier in the table wins.
    if (!best || d < bestDistance) best = &k, bestDistance = d;
  }
  // One slip per five letters (and one for any key): "widht", "feathr", "outgain" are close;
  // "banana" or "xyz" are not.
  return bestDistance <= 1 + wanted.size() / 5 ? best->key : "";
}

std::string UnknownKeyText(std::string_view key) {
  const std::string nearest = NearestKey(key);
  return "unknown key '" + std::string(Trim(key)) + "'" +
         (nearest.empty() ? "" : "; did you mean '" + nearest + "'?") +
         " ('ovalith info' lists every key)";
}

std::string RangeText(const KeySpec& spec) {
  switch (spec.kind) {
    case Kind::Popup: {
      std::string r;
      for (int i = 0; i < spec.choiceCount; ++i) r += std::string(i ? ", " : "") + spec.names[i];
      return r + " or a number from 1 to " + std::to_string(spec.choiceCount);
    }
    case Kind::Checkbox:
      return "on/off, true/false or 1/0";
    case Kind::Point:
      return "X,Y in layer pixels, each from -32767 to 32767";
    case Kind::Angle:
      return "degrees from -32767 to 32767";
    case Kind::Float:
      break;
  }
  return FormatNumber(spec.min) + " to " + FormatNumber(spec.max);
}

Settings Settings::Defaults() {
  Settings s;
  for (const KeySpec& k : Keys())
    if (k.kind != Kind::Point) s.value[k.index] = k.dephault;
  return s;
}

bool SameOnEveryChannel(const Settings& s) {
  // Per-channel offset, gamma, gain: red at FIRST, green at FIRST + 3, blue at FIRST + 6.
  for (const int first : {16, 33})
    for (int k = 0; k < 3; ++k)
      if (s.value[first + k] != s.value[first + 3 + k] ||
          s.value[first + k] != s.value[first + 6 + k])
        return false;
  return true;
}

// Each branch checks before it assigns, so refused text leaves S as it was. WHERE only opens the
// error message.
void SetFromText(Settings& s, const KeySpec& spec, std::string_view text,
                 const std::string& where) {
  const std::string word = Lower(Trim(text));
  switch (spec.kind) {
    case Kind::Popup: {
      for (int i = 0; i < spec.choiceCount; ++i) {
        // Accepts the command's name or the label as a word. For color_model, "cdl",
        // "cdl-compliant" and, further down, the number 2 all store 2, because choices count from
        // 1 and the arrays from 0.
        if (word == spec.names[i] || word == Slug(spec.labels[i])) {
          s.value[spec.index] = i + 1;
          return;
        }
      }
      const auto n = ParseNumber(word);
      if (!n || *n != std::floor(*n) || *n < 1 || *n > spec.choiceCount) Bad(where, spec, text);
      s.value[spec.index] = *n;
      return;
    }
    case Kind::Checkbox:
      if (word == "on" || word == "true" || word == "1") {
        s.value[spec.index] = 1;
      } else if (word == "off" || word == "false" || word == "0") {
        s.value[spec.index] = 0;
      } else {
        Bad(where, spec, text);
      }
      return;
    case Kind::Point: {
      // Splits at the first comma; a second one stays in the Y part and makes ParseNumber() fail.
      // Blanks around either number are trimmed, so "960, 540" gives 960 and 540.
      const size_t comma = word.find(',');
      if (comma == std::string::npos) Bad(where, spec, text);
      const auto x = ParseNumber(std::string_view(word).substr(0, comma));
      const auto y = ParseNumber(std::string_view(word).substr(comma + 1));
      if (!x || !y || std::fabs(*x) > spec.max || std::fabs(*y) > spec.max) Bad(where, spec, text);
      s.origin = {*x, *y};
      return;
    }
    case Kind::Angle:
    case Kind::Float: {
      const auto v = ParseNumber(word);
      if (!v) Bad(where, spec, text, "is not a number");
      if (*v < spec.min || *v > spec.max) Bad(where, spec, text, "is out of range");
      s.value[spec.index] = *v;
      return;
    }
  }
}

void ApplyAssignment(Settings& s, std::string_view assignment) {
  // The first '=' divides, so a later one belongs to the value. The key is trimmed here, the value
  // in SetFromText().
  const size_t eq = assignment.find('=');
  if (eq == std::string_view::npos)
    throw UsageError("--set " + std::string(assignment) +
                     ": expected KEY=VALUE, for example --set feather=250");
  const std::string key(Trim(assignment.substr(0, eq)));
  const KeySpec* spec = FindKey(key);
  if (!spec) throw UsageError("--set: " + UnknownKeyText(key));
  SetFromText(s, *spec, assignment.substr(eq + 1), "--set");
}

std::string FormatNumber(double v) {
  char buf[64];
  // Without a precision, to_chars() writes the shortest text that reads back as the same double:
  // 0.1 gives "0.1" and 250 gives "250".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("nan");
}

std::string FormatValue(const Settings& s, const KeySpec& spec) {
  const double v = s.value[spec.index];
  switch (spec.kind) {
    case Kind::Popup: {
      const int choice = static_cast<int>(v);
      return choice >= 1 && choice <= spec.choiceCount ? spec.names[choice - 1] : FormatNumber(v);
    }
    case Kind::Checkbox:
      return v != 0 ? "on" : "off";
    case Kind::Point:
      return s.origin ? FormatNumber((*s.origin)[0]) + "," + FormatNumber((*s.origin)[1])
                      : "centre";
    case Kind::Angle:
    case Kind::Float:
      break;
  }
  return FormatNumber(v);
}

std::string CheckAgainstModule(const std::vector<RegisteredParam>& registered) {
  std::ostringstream why;
  // The count comes first because the loop below walks only what the module registered, so a
  // parameter it lacks would otherwise go unnoticed.
  if (registered.size() != kParamCount - 1) {
    why << "it registers " << registered.size() << " parameters, this command knows "
        << kParamCount - 1;
    return why.str();
  }
  for (const RegisteredParam& r : registered) {
    const KeySpec* k = KeyAtIndex(r.index);
    const bool isGroup = r.type == PF_Param_GROUP_START || r.type == PF_Param_GROUP_END;
    if (!k) {
      // Group starts and ends hold no value, so they need no key. Another type without one is a
      // setting the command could not name, and the check fails.
      if (isGroup) continue;
      why << "index " << r.index << " holds a value (type " << r.type << ") but has no key";
      return why.str();
    }
    // Indexed by the numeric value of Kind, so this order must follow the enum's: popup, float,
    // checkbox, point, angle.
    static constexpr int kTypes[] = {PF_Param_POPUP, PF_Param_FLOAT_SLIDER, PF_Param_CHECKBOX,
                                     PF_Param_POINT, PF_Param_ANGLE};
    const int expected = kTypes[static_cast<int>(k->kind)];
    if (r.type != expected) {
      why << k->key << " (index " << r.index << ") is of type " << r.type << ", expected "
          << expected;
      return why.str();
    }
    bool same = r.dephault == k->dephault;
    if (k->kind == Kind::Float) same = same && r.validMin == k->min && r.validMax == k->max;
    if (k->kind == Kind::Popup) {
      std::string labels;
      for (int i = 0; i < k->choiceCount; ++i) labels += std::string(k->labels[i]) + "|";
      // A trailing separator after the last choice is allowed.
      std::string got = r.choices;
      // For window_type the table gives "Ellipse|Rectangle|", 18 characters; a module's
      // "Ellipse|Rectangle" has 17 and gets its last separator here. Any other difference in
      // length remains and fails the comparison.
      if (got.size() + 1 == labels.size()) got += '|';
      same = same && r.choiceCount == k->choiceCount && got == labels;
    }
    if (!same) {
      why << k->key << " (index " << r.index << ") has another range, default or choice list";
      return why.str();
    }
  }
  return {};
}

}  // namespace ovalith
