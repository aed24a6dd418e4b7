/*
 * Converts presets between JSON text and the command's values, in both directions. Loading reads
 * bounded text, parses it to an object, finds each member's KeySpec and turns its JSON value into
 * the spelling ParseKeyValue takes; a list of objects becomes keys instead. The Animation
 * overloads do the work, and the Settings ones go through a temporary Animation. Writing runs the
 * other way, from the Animation's keys and values to hand-laid JSON. Loading into an Animation
 * applies members one at a time, so a failure part way leaves the earlier ones applied.
 */
#include "cli/module/Presets.h"

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/files/Errors.h"
#include "cli/files/Json.h"
#include "cli/files/Paths.h"

namespace ovalith {
namespace {

// A preset of a key on every frame of a two-hour clip for origin, width and height is some
// 40 MB; anything much larger is not a preset.
constexpr std::uintmax_t kMaxPresetBytes = 64 * 1024 * 1024;

nlohmann::json ParseDocument(const std::string& text, const std::string& name) {
  // A preset is one object of plain values, X,Y pairs and lists of keys (object, list, key,
  // pair): anything deeper is refused.
  constexpr int kMaxDepth = 4;
  nlohmann::json doc;
  try {
    doc = ParseJson(text, name, kMaxDepth);
  } catch (const JsonError& e) {
    // Only the depth error gains the hint about what a preset holds; other parse errors pass on
    // unchanged.
    if (e.kind != JsonError::Kind::TooDeep) throw;
    throw RunError(std::string(e.what()) +
                   "; a preset holds plain values, e.g. {\"feather\": 200}, or lists of keys");
  }
  if (!doc.is_object())
    throw RunError(name + " must be a JSON object of keys and values, e.g. {\"feather\": 200}");
  return doc;
}

// A JSON value as --set would spell it.
std::string ValueText(const nlohmann::json& value) {
  // The caller must have checked that V is a number or a string, since get<std::string> throws
  // nlohmann's own type error on anything else.
  const auto part = [](const nlohmann::json& v) {
    return v.is_number() ? FormatNumber(v.get<double>()) : v.get<std::string>();
  };
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "on" : "off";
  if (value.is_number()) return FormatNumber(value.get<double>());
  if (value.is_array() && value.size() == 2 &&
      std::all_of(value.begin(), value.end(),
                  [](const nlohmann::json& v) { return v.is_number() || v.is_string(); }))
    return part(value[0]) + "," + part(value[1]);
  // Null, objects and arrays of other shapes keep their JSON spelling, so [1,2,3] reaches the
  // value parser as "[1,2,3]".
  return value.dump();
}

// The first element alone decides: [{...}, 5] counts as a key list, and LoadKeys then refuses the
// 5. An empty array counts too, so that it gets LoadKeys' message about empty lists.
bool IsKeyList(const nlohmann::json& value) {
  return value.is_array() && (value.empty() || value[0].is_object());
}

void LoadKeys(Animation& a, const KeySpec& spec, const nlohmann::json& list,
              const std::string& name) {
  const std::string where = name + ": " + spec.key;
  if (list.empty())
    throw RunError(where +
                   " holds an empty list of keys; give a value, or keys such as "
                   "[{\"frame\": 1, \"value\": 400}]");
  a.ClearKeys(spec);
  std::vector<ParamKey> keys;
  keys.reserve(list.size());
  for (const nlohmann::json& k : list) {
    if (!k.is_object() || !k.contains("frame") || !k.contains("value"))
      throw RunError(where +
                     ": each key is an object with \"frame\" and \"value\" (and "
                     "\"interpolation\" if not linear), e.g. {\"frame\": 1, \"value\": 400}");
    // Refusing unknown members keeps a misspelt "interpolation" from silently leaving the default
    // in place.
    for (const auto& [member, v] : k.items())
      if (member != "frame" && member != "value" && member != "interpolation")
        throw RunError(where + ": a key has no member " + Quoted(member) +
                       "; it holds frame, value and interpolation");
    const nlohmann::json& f = k["frame"];
    ParamKey key;
    if (f.is_number()) {
      const double n = f.get<double>();
      // Whole numbers written as 12.0 or 1e3 pass, while 1.5 and -1 do not. The upper bound keeps
      // the value where a double holds integers exactly and the cast to long long cannot overflow.
      if (!(n >= 0 && n <= 1e12 && n == std::floor(n)))
        throw RunError(where + ": frame " + f.dump() + " is not a frame number (0 or above)");
      key.frame = static_cast<long long>(n);
    } else if (f.is_string()) {
      // The time is kept beside the frame because PresetText writes it back in place of the
      // number.
      const FrameText t = ParseFrameText(f.get<std::string>(), where);
      key.frame = t.frame;
      key.time = t.time;
    } else {
      throw RunError(where + ": frame " + f.dump() +
                     " is not a frame: a number, or a time such as \"2.5s\" or \"00:00:02:12\"");
    }
    key.interpolation = spec.kind == Kind::Popup || spec.kind == Kind::Checkbox
                            ? Interpolation::Hold
                            : Interpolation::Linear;
    if (k.contains("interpolation")) {
      const nlohmann::json& i = k["interpolation"];
      // A value that is not a string yields an empty optional, so 3 and "fast" end in the same
      // message.
      const auto parsed =
          i.is_string() ? ParseInterpolation(i.get<std::string>()) : std::optional<Interpolation>();
      if (!parsed)
        throw RunError(where + ": interpolation " + i.dump() +
                       " is not one: linear, smooth or hold");
      key.interpolation = *parsed;
    }
    key.value = ParseKeyValue(spec, ValueText(k["value"]), name);
    keys.push_back(std::move(key));
  }
  a.SetKeys(spec, keys, name);
}

// The JSON form of one value, for still values and keys alike. A percentage has no numeric form,
// so it is written as text; for a point, one percentage coordinate is enough to make the whole
// pair text.
nlohmann::ordered_json ValueJson(const KeySpec& spec, const KeyValue& v) {
  switch (spec.kind) {
    case Kind::Popup:
      return FormatKeyValue(spec, v);
    case Kind::Checkbox:
      return v.v[0] != 0;
    case Kind::Point:
      if (v.percent[0] || v.percent[1]) return FormatKeyValue(spec, v);
      return {v.v[0], v.v[1]};
    case Kind::Angle:
    case Kind::Float:
      break;
  }
  if (v.percent[0]) return FormatKeyValue(spec, v);
  return v.v[0];
}

}  // namespace

// PATH is set before the read, so it holds the resolved name even when this throws.
std::string ReadPresetFile(const std::string& given, std::string& path) {
  path = ResolvePreset(given);
  try {
    return ReadBoundedFile(path, "preset", kMaxPresetBytes);
  } catch (const RunError& e) {
    std::error_code ec;
    std::string shipped;
    // The shipped names are listed only when the path is not found; for a file that is too large,
    // say, the list stays empty and its suffix is dropped. The error_code overload keeps exists
    // from throwing inside this handler.
    if (!std::filesystem::exists(path, ec))
      for (const std::string& n : ShippedPresets()) shipped += (shipped.empty() ? "" : ", ") + n;
    // The reader's message names the file first: "'x.json' does not exist: ...".
    throw RunError((path == given ? "preset " : "preset '" + given + "': ") + e.what() +
                   (shipped.empty() ? "" : " (shipped presets: " + shipped + ")"));
  }
}

void LoadPreset(const KeyTable& keys, Animation& a, const std::string& given) {
  std::string path;
  const std::string text = ReadPresetFile(given, path);
  LoadPresetText(keys, a, text, "preset " + Quoted(path));
}

void LoadPresetText(const KeyTable& keys, Animation& a, const std::string& text,
                    const std::string& name) {
  const nlohmann::json doc = ParseDocument(text, name);
  // A plain nlohmann::json object iterates its members sorted by key, so they are applied, and the
  // first error met, in that order and not the file's.
  for (const auto& [key, value] : doc.items()) {
    const KeySpec* spec = keys.Find(key);
    if (!spec) throw RunError(name + ": " + UnknownKeyText(key));
    // What is wrong here is in the file, not on the command line.
    try {
      if (IsKeyList(value))
        LoadKeys(a, *spec, value, name);
      else
        a.SetValue(*spec, ParseKeyValue(*spec, ValueText(value), name));
    } catch (const UsageError& e) {
      throw RunError(e.what());
    }
  }
}

std::string PresetText(const Animation& a) {
  // Laid out as nlohmann's dump(2) would, but each key of a list on a line of its own, so
  // that a list reads (and is edited) as a table.
  std::string text = "{";
  // TEXT starts as "{", so a size above 1 means a member is already there and a comma is due.
  // VALUE must be finished JSON; only the key is quoted here.
  const auto member = [&text](const std::string& key, const std::string& value) {
    text += std::string(text.size() > 1 ? "," : "") + "\n  " + nlohmann::json(key).dump() + ": " +
            value;
  };
  for (const KeySpec& k : a.keys()) {
    const std::vector<ParamKey>& keys = a.KeysOf(k);
    if (keys.empty()) {
      // A key without a value is left out rather than written as null.
      if (const auto v = a.ValueOf(k)) {
        std::string value = ValueJson(k, *v).dump(2);
        // Shifts the later lines of a multi-line value, such as a point's array, two spaces right
        // to sit inside the object. Resuming at + 3 skips the line break and the two spaces just
        // inserted.
        for (size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at + 3))
          value.insert(at + 1, "  ");
        member(k.key, value);
      }
      continue;
    }
    std::string list = "[";
    for (const ParamKey& key : keys) {
      const nlohmann::ordered_json frame =
          key.time.empty() ? nlohmann::ordered_json(key.frame) : nlohmann::ordered_json(key.time);
      // The interpolation is written even where it is the default, so reading the key back does
      // not depend on the default for its kind.
      list += std::string(list.size() > 1 ? "," : "") + "\n    {\"frame\": " + frame.dump() +
              ", \"value\": " + ValueJson(k, key.value).dump() + ", \"interpolation\": \"" +
              InterpolationName(key.interpolation) + "\"}";
    }
    member(k.key, list + "\n  ]");
  }
  // With no members this gives "{}" and a line break.
  return text + (text.size() > 1 ? "\n}" : "}") + "\n";
}

void LoadPreset(const KeyTable& keys, Settings& s, const std::string& given) {
  std::string path;
  const std::string text = ReadPresetFile(given, path);
  LoadPresetText(keys, s, text, "preset " + Quoted(path));
}

void LoadPresetText(const KeyTable& keys, Settings& s, const std::string& text,
                    const std::string& name) {
  // Loading into a copy leaves S untouched if anything throws, including the refusal of keys and
  // percentages below.
  Animation a = Animation::Of(keys, s);
  LoadPresetText(keys, a, text, name);
  if (a.IsAnimated() || a.IsRelative())
    throw RunError(name + " holds " + (a.IsAnimated() ? "keys" : "percentages of the layer") +
                   ", which only a render of the frames takes here; give it to 'ovalith render'");
  s = a.At(0, 0, 0);
}

std::string PresetText(const KeyTable& keys, const Settings& s) {
  return PresetText(Animation::Of(keys, s));
}

}  // namespace ovalith
