#include "cli/module/Presets.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/files/Errors.h"
#include "cli/files/Paths.h"

namespace ovalith {

void LoadPreset(const KeyTable& keys, Settings& s, const std::string& given) {
  const std::string path = ResolvePreset(given);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    std::string shipped;
    for (const std::string& n : ShippedPresets()) shipped += (shipped.empty() ? "" : ", ") + n;
    throw RunError("preset '" + given + "' cannot be read: check the path" +
                   (shipped.empty() ? "" : " (shipped presets: " + shipped + ")"));
  }
  LoadPresetText(keys, s, text.str(), "preset '" + path + "'");
}

void LoadPresetText(const KeyTable& keys, Settings& s, const std::string& text,
                    const std::string& name) {
  // A preset is one object of plain values and X,Y pairs; anything nested deeper is refused
  // while parsing, before a deep document can exhaust the stack.
  constexpr int kMaxDepth = 4;
  struct TooDeep {};
  std::string topKey;
  const nlohmann::json::parser_callback_t limit =
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1)
          topKey = parsed.get<std::string>();
        if (depth > kMaxDepth) throw TooDeep{};
        return true;
      };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, limit);
  } catch (const TooDeep&) {
    throw RunError(name + ": the value of '" + topKey + "' is nested more than " +
                   std::to_string(kMaxDepth) +
                   " levels deep; a preset holds plain values, e.g. {\"feather\": 200}");
  } catch (const nlohmann::json::exception& e) {
    throw RunError(name + " is not valid JSON (" + e.what() + "); fix the file");
  }
  if (!doc.is_object())
    throw RunError(name + " must be a JSON object of keys and values, e.g. {\"feather\": 200}");

  for (const auto& [key, value] : doc.items()) {
    const KeySpec* spec = keys.Find(key);
    if (!spec) throw RunError(name + ": " + UnknownKeyText(key));
    std::string valueText;
    if (value.is_string()) {
      valueText = value.get<std::string>();
    } else if (value.is_boolean()) {
      valueText = value.get<bool>() ? "on" : "off";
    } else if (value.is_number()) {
      valueText = FormatNumber(value.get<double>());
    } else if (value.is_array() && value.size() == 2 && value[0].is_number() &&
               value[1].is_number()) {
      valueText = FormatNumber(value[0].get<double>()) + "," + FormatNumber(value[1].get<double>());
    } else {
      valueText = value.dump();
    }
    // What is wrong here is in the file, not on the command line.
    try {
      SetFromText(s, *spec, valueText, name);
    } catch (const UsageError& e) {
      throw RunError(e.what());
    }
  }
}

std::string PresetText(const KeyTable& keys, const Settings& s) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const KeySpec& k : keys) {
    const double v = s.value[k.index];
    switch (k.kind) {
      case Kind::Popup:
        doc[k.key] = FormatValue(s, k);
        break;
      case Kind::Checkbox:
        doc[k.key] = v != 0;
        break;
      case Kind::Point:
        if (s.origin) doc[k.key] = {(*s.origin)[0], (*s.origin)[1]};
        break;
      case Kind::Angle:
      case Kind::Float:
        doc[k.key] = v;
        break;
    }
  }
  return doc.dump(2) + "\n";
}

}  // namespace ovalith
