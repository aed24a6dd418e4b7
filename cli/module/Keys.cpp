/*
 * Turns command-line text into checked parameter values and back, by way of a key table fitted to
 * the loaded module. KeyNames() holds the fixed half (names, indices, kinds), KeyTable::Build()
 * joins it with what the module registered, and the resulting KeySpecs drive parsing, range
 * messages and formatting alike. An assignment runs through ApplyAssignment, Find and SetFromText
 * into a Settings, whose value array is indexed by parameter index, not by position in the table.
 * Build has to succeed first, since an empty table finds no key. Bad user text ends in a
 * UsageError; a module that does not fit is reported through a string.
 */
#include "cli/module/Keys.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <sstream>
#include <tuple>
#include <utility>

#include "cli/files/Errors.h"
#include "host/AE_Effect.h"

namespace ovalith {

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// and a plain char holding a non-ASCII byte can be negative.
std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Returns a view into the caller's characters, so the result must not outlive them. Text made only
// of white space comes back empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Parses with from_chars, which ignores the locale, so the decimal separator is a point on every
// system.
std::optional<double> ParseNumber(std::string_view text) {
  text = Trim(text);
  // from_chars takes a minus sign but no plus, so "+5" has to lose its sign first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use and still reports success, so "12px" is
  // caught only because END falls short of the text. It also reads "inf" and "nan" as numbers,
  // which isfinite turns away.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

namespace {

// A point or an angle travels as 16.16 fixed point, so its magnitude must stay below 32768.
constexpr double kFixedLimit = 32767.0;

KeyName Value(const char* key, int index, Kind kind) { return {key, index, kind, {}}; }

std::vector<KeyName> BuildNames() {
  std::vector<KeyName> k;
  // A choice's position is its value: entry i stands for popup value i + 1, so "rectangle" is
  // stored as 2. Build compares only the number of choices, so reordering the words here or under
  // falloff would select the wrong choice without an error.
  k.push_back({"window_type", PARAM_WINDOW_TYPE, Kind::Popup, {"ellipse", "rectangle"}});
  k.push_back(Value("origin", PARAM_ORIGIN, Kind::Point));
  k.push_back(Value("width", PARAM_WIDTH, Kind::Float));
  k.push_back(Value("height", PARAM_HEIGHT, Kind::Float));
  k.push_back(Value("angle", PARAM_ANGLE, Kind::Angle));
  k.push_back(Value("feather", PARAM_FEATHER, Kind::Float));
  k.push_back({"falloff",
               PARAM_FALLOFF,
               Kind::Popup,
               {"linear", "quadratic", "cubic", "gamma-2.2", "gaussian", "exponential"}});
  k.push_back(Value("invert", PARAM_INVERT, Kind::Checkbox));
  // Inside and outside corrections share one layout (four common values, then offset, gamma
  // and gain per channel); the key strings live in a table of their own so that the rows can
  // point at them.
  static const std::vector<std::string> kCorrection = [] {
    // The vector is static because KeyName keeps bare c_str() pointers: the strings have to
    // outlive this call and must not move once rows point at them.
    std::vector<std::string> keys;
    for (const char* side : {"in", "out"}) {
      for (const char* what : {"_offset", "_gamma", "_gain", "_saturation"})
        keys.push_back(std::string(side) + what);
      for (const char* colour : {"_red", "_green", "_blue"})
        for (const char* what : {"_offset", "_gamma", "_gain"})
          keys.push_back(std::string(side) + colour + what);
    }
    return keys;
  }();
  // NEXT walks kCorrection in the order it was filled: 4 + 9 keys for the inside, then 13 for the
  // outside. "in_green_gamma" is entry 4 + 3 + 1 = 8 and gets index PARAM_IN_RED_OFFSET + 4. The
  // loops here and in the lambda therefore have to change together.
  std::size_t next = 0;
  for (const auto& [common, rgb] : {std::pair{PARAM_IN_OFFSET, PARAM_IN_RED_OFFSET},
                                    std::pair{PARAM_OUT_OFFSET, PARAM_OUT_RED_OFFSET}}) {
    for (int i = 0; i < 4; ++i)
      k.push_back(Value(kCorrection[next++].c_str(), common + i, Kind::Float));
    for (int i = 0; i < 9; ++i)
      k.push_back(Value(kCorrection[next++].c_str(), rgb + i, Kind::Float));
  }
  k.push_back(Value("clamp_out_black", PARAM_CLAMP_OUT_BLACK, Kind::Checkbox));
  k.push_back(Value("clamp_out_white", PARAM_CLAMP_OUT_WHITE, Kind::Checkbox));
  k.push_back(Value("clamp_in_black", PARAM_CLAMP_IN_BLACK, Kind::Checkbox));
  k.push_back(Value("mix", PARAM_MIX, Kind::Float));
  k.push_back({"color_model", PARAM_COLOR_MODEL, Kind::Popup, {"legacy", "cdl"}});
  return k;
}

// Label as a command-line word: "Gamma 2.2" -> "gamma-2.2".
std::string Slug(std::string_view label) {
  std::string r = Lower(label);
  std::replace(r.begin(), r.end(), ' ', '-');
  return r;
}

// Because this never returns, SetFromText can dereference its optionals right after the check. WHY
// sits in mid-sentence: "--set: feather=abc is not a number: feather takes ...".
[[noreturn]] void Bad(const std::string& where, const KeySpec& spec, std::string_view text,
                      const char* why = "is not valid") {
  throw UsageError(where + ": " + spec.key + "=" + std::string(text) + " " + why + ": " + spec.key +
                   " takes " + RangeText(spec));
}

}  // namespace

// Insertions, deletions, substitutions and swaps of two neighbours, one each.
size_t EditDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of A and the first j of B. Row and
  // column 0 are the empty prefixes, which cost one edit per character.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
      // For "widht" against "width" at i = j = 5, the last two letters are crossed, so the cost is
      // d[3][3] + 1 = 1 instead of two substitutions. The guard on i and j keeps the look two back
      // inside both strings.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// Built on the first call and kept until the program ends, so the element pointers that NearestKey
// and Build take stay valid.
const std::vector<KeyName>& KeyNames() {
  static const std::vector<KeyName> names = BuildNames();
  return names;
}

// Compares exactly, case included; "Feather" is not found, though NearestKey will then suggest
// "feather". The pointer leads into this table and is good only as long as the table is.
const KeySpec* KeyTable::Find(std::string_view key) const {
  for (const KeySpec& k : specs_)
    if (key == k.key) return &k;
  return nullptr;
}

// Null for an index without a key, such as the input layer or a group marker; StoreValue relies on
// that to skip them.
const KeySpec* KeyTable::AtIndex(int index) const {
  for (const KeySpec& k : specs_)
    if (k.index == index) return &k;
  return nullptr;
}

// Searches KeyNames() rather than a module's table, so a suggestion needs no loaded module. The
// limit grows with the typed length after the prefix is removed: "widht" has 5 letters and may be
// 1 + 5 / 5 = 2 edits away, "xyz" only 1.
std::string NearestKey(std::string_view key) {
  std::string wanted = Lower(Trim(key));
  if (wanted.rfind("param_", 0) == 0) wanted.erase(0, 6);
  const KeyName* best = nullptr;
  size_t bestDistance = 0;
  for (const KeyName& k : KeyNames()) {
    const size_t d = EditDistance(wanted, k.key);
    // The strict comparison leaves a tie with the key that comes first in parameter order.
    if (!best || d < bestDistance) best = &k, bestDistance = d;
  }
  // One slip per five letters (and one for any key): "widht", "feathr", "outgain" are close;
  // "banana" or "xyz" are not.
  return bestDistance <= 1 + wanted.size() / 5 ? best->key : "";
}

std::string UnknownKeyText(std::string_view key) {
  const std::string nearest = NearestKey(key);
  return "unknown key " + Quoted(std::string(Trim(key))) +
         (nearest.empty() ? "" : "; did you mean " + Quoted(nearest) + "?") +
         " ('ovalith info' lists every key)";
}

std::string RangeText(const KeySpec& spec) {
  switch (spec.kind) {
    case Kind::Popup: {
      std::string r;
      // For window_type this gives "ellipse, rectangle", and the return below adds " or a number
      // from 1 to 2".
      for (int i = 0; i < spec.choiceCount; ++i) r += std::string(i ? ", " : "") + spec.names[i];
      return r + " or a number from 1 to " + std::to_string(spec.choiceCount);
    }
    case Kind::Checkbox:
      return "on/off, true/false or 1/0";
    case Kind::Point:
      return "X,Y in layer pixels, each from -32767 to 32767, or percentages of the layer "
             "(50%,40%)";
    case Kind::Angle:
      return "degrees from -32767 to 32767";
    case Kind::Float:
      break;
  }
  return FormatNumber(spec.min) + " to " + FormatNumber(spec.max);
}

// A point's default is a percentage of a layer whose size is not known here, so the origin stays
// unset and ApplySettings works it out at render time. Slots without a key keep 0.
Settings KeyTable::Defaults() const {
  Settings s;
  for (const KeySpec& k : specs_)
    if (k.kind != Kind::Point) s.value[k.index] = k.dephault;
  return s;
}

// Compares the doubles exactly, without a tolerance. With k = 1 it checks the gammas at FIRST + 1,
// FIRST + 4 and FIRST + 7.
bool SameOnEveryChannel(const Settings& s) {
  // Per-channel offset, gamma, gain: red at FIRST, green at FIRST + 3, blue at FIRST + 6.
  for (const int first : {PARAM_IN_RED_OFFSET, PARAM_OUT_RED_OFFSET})
    for (int k = 0; k < 3; ++k)
      if (s.value[first + k] != s.value[first + 3 + k] ||
          s.value[first + k] != s.value[first + 6 + k])
        return false;
  return true;
}

// Each case validates completely before it stores, so a UsageError leaves S as it was. The
// messages quote TEXT as typed, while matching uses the trimmed, lower-case word.
void SetFromText(Settings& s, const KeySpec& spec, std::string_view text,
                 const std::string& where) {
  const std::string word = Lower(Trim(text));
  switch (spec.kind) {
    case Kind::Popup: {
      for (int i = 0; i < spec.choiceCount; ++i) {
        // Accepts either the command's own spelling or the module's label turned into a word; both
        // lists run in choice order, hence i + 1.
        if (word == spec.names[i] || word == Slug(spec.labels[i])) {
          s.value[spec.index] = i + 1;
          return;
        }
      }
      const auto n = ParseNumber(word);
      // With two choices "2" passes, while "2.5" fails the floor test and "0" and "3" fall outside
      // the range.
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
      const size_t comma = word.find(',');
      if (comma == std::string::npos) Bad(where, spec, text);
      const auto x = ParseNumber(std::string_view(word).substr(0, comma));
      // Everything after the first comma has to be one number, so "1,2,3" fails on "2,3".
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

// Splits at the first '='; the key is trimmed here and the value later, in SetFromText, so
// "feather = 250" works when it arrives as one argument.
void ApplyAssignment(const KeyTable& keys, Settings& s, std::string_view assignment) {
  const size_t eq = assignment.find('=');
  if (eq == std::string_view::npos)
    throw UsageError("--set " + std::string(assignment) +
                     ": expected KEY=VALUE, for example --set feather=250");
  const std::string key(Trim(assignment.substr(0, eq)));
  const KeySpec* spec = keys.Find(key);
  if (!spec) throw UsageError("--set: " + UnknownKeyText(key));
  SetFromText(s, *spec, assignment.substr(eq + 1), "--set");
}

// Stops at COUNT entries or at the end of the text, whichever comes first, so the result can be
// shorter than COUNT.
std::vector<std::string> SplitChoices(const std::string& text, int count) {
  std::vector<std::string> out;
  std::size_t from = 0;
  // "<=" rather than "<" keeps an empty last choice: "a|b|" with a count of 3 leaves FROM at 4,
  // the text's size, and yields "a", "b" and "".
  while (static_cast<int>(out.size()) < count && from <= text.size()) {
    const std::size_t bar = text.find('|', from);
    out.push_back(text.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  return out;
}

std::vector<std::string> ChoiceLabels(const PF_ParamDef& def) {
  // A null name pointer is read as empty text, since a std::string cannot be built from null.
  return SplitChoices(def.u.pd.u.namesptr ? def.u.pd.u.namesptr : "", def.u.pd.num_choices);
}

std::string FormatNumber(double v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("nan");
}

std::string FormatValue(const Settings& s, const KeySpec& spec) {
  const double v = s.value[spec.index];
  switch (spec.kind) {
    case Kind::Popup: {
      const int choice = static_cast<int>(v);
      // A stored number outside the choices is printed as a number instead of indexing past the
      // names.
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

// Any mismatch returns at once with an empty table and WHY set, so a partly built table never gets
// out.
KeyTable KeyTable::Build(const std::vector<RegisteredParam>& registered, std::string& why) {
  std::ostringstream problem;
  std::vector<KeySpec> table;
  // One less than kParamCount, because the input layer at index 0 is not among the registrations.
  if (registered.size() != kParamCount - 1) {
    problem << "it registers " << registered.size() << " parameters, this command knows "
            << kParamCount - 1;
    why = problem.str();
    return {};
  }
  const auto nameAt = [](int index) -> const KeyName* {
    for (const KeyName& n : KeyNames())
      if (n.index == index) return &n;
    return nullptr;
  };
  for (const RegisteredParam& r : registered) {
    const KeyName* n = nameAt(r.index);
    const bool isGroup = r.type == PF_Param_GROUP_START || r.type == PF_Param_GROUP_END;
    if (!n) {
      // Group markers take up an index but hold no value, so they may go without a key.
      if (isGroup) continue;
      problem << "index " << r.index << " holds a value (type " << r.type << ") but has no key";
      why = problem.str();
      return {};
    }
    // Indexed by the Kind enumerator, so the order here has to follow the declaration of Kind
    // exactly.
    static constexpr int kTypes[] = {PF_Param_POPUP, PF_Param_FLOAT_SLIDER, PF_Param_CHECKBOX,
                                     PF_Param_POINT, PF_Param_ANGLE};
    const int expected = kTypes[static_cast<int>(n->kind)];
    if (r.type != expected) {
      problem << n->key << " (index " << r.index << ") is of type " << r.type << ", expected "
              << expected;
      why = problem.str();
      return {};
    }
    KeySpec k{n->key, r.index, n->kind, 0, 0, r.dephault, r.dephaultY, 0, {}, {}};
    switch (n->kind) {
      case Kind::Popup:
        if (r.choiceCount != static_cast<int>(n->names.size())) {
          problem << n->key << " (index " << r.index << ") has " << r.choiceCount
                  << " choices, this command names " << n->names.size();
          why = problem.str();
          return {};
        }
        k.min = 1;
        k.max = k.choiceCount = r.choiceCount;
        // Labels come from the module and names from this command; the count check above makes the
        // names match choiceCount.
        k.labels = SplitChoices(r.choices, r.choiceCount);
        k.names.assign(n->names.begin(), n->names.end());
        break;
      case Kind::Checkbox:
        k.min = 0, k.max = 1;
        break;
      case Kind::Point:
      case Kind::Angle:
        k.min = -kFixedLimit, k.max = kFixedLimit;
        break;
      case Kind::Float:
        k.min = r.validMin, k.max = r.validMax;
        break;
    }
    table.push_back(std::move(k));
  }
  // Callers tell success by an empty WHY, so text left from an earlier call has to go.
  why.clear();
  return KeyTable(std::move(table));
}

// Runs the full Build and drops the table, so this check cannot drift from the one made at
// loading.
std::string CheckAgainstModule(const std::vector<RegisteredParam>& registered) {
  std::string why;
  KeyTable::Build(registered, why);
  return why;
}

}  // namespace ovalith
