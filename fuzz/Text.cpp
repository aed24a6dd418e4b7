// The command's text inputs. The first byte chooses what the rest is:
//   'p' a preset (JSON text);
//   's' --set assignments, one KEY=VALUE per line;
//   'f' an output path with a frame-number pattern, optionally a frame range on a second line;
//   'r' a --frames range.
// (Any other first byte picks one of these by its value.) Checks:
// - a refusal is a UsageError or a RunError; nothing else escapes, nothing crashes;
// - accepted settings read back as themselves: a preset through PresetText, every key
//   through FormatValue and SetFromText;
// - a range has 0 <= first <= last and Count() frames; different frames get different paths.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/files/Errors.h"
#include "cli/files/FramePattern.h"
#include "cli/module/Keys.h"
#include "cli/module/Module.h"
#include "cli/module/Presets.h"

using namespace ovalith;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "\n%s\n", what.c_str());
  std::abort();
}

bool Same(const Settings& a, const Settings& b) {
  return std::memcmp(a.value.data(), b.value.data(), sizeof a.value) == 0 &&
         a.origin.has_value() == b.origin.has_value() &&
         (!a.origin || std::memcmp(a.origin->data(), b.origin->data(), sizeof *a.origin) == 0);
}

// Every key's value, formatted and parsed again, gives the same settings.
void CheckKeysReadBack(const KeyTable& keys, const Settings& s) {
  Settings back = keys.Defaults();
  back.origin = s.origin;
  for (const KeySpec& k : keys) {
    if (k.kind == Kind::Point) continue;  // carried above; "centre" is no value to set
    const std::string text = FormatValue(s, k);
    try {
      SetFromText(back, k, text, "read back");
    } catch (const UsageError& e) {
      Fail(k.key + " formatted as '" + text + "' is refused: " + e.what());
    }
  }
  if (s.origin) {
    const KeySpec* origin = nullptr;
    for (const KeySpec& k : keys)
      if (k.kind == Kind::Point) origin = &k;
    Settings again = back;
    const std::string text = FormatValue(s, *origin);
    try {
      SetFromText(again, *origin, text, "read back");
    } catch (const UsageError& e) {
      Fail("origin formatted as '" + text + "' is refused: " + e.what());
    }
    if (!Same(again, s)) Fail("origin formatted as '" + text + "' reads back differently");
  }
  if (!Same(back, s)) Fail("settings formatted key by key read back differently");
}

void Preset(const KeyTable& keys, const std::string& text) {
  Settings s = keys.Defaults();
  try {
    LoadPresetText(keys, s, text, "preset 'fuzz.json'");
  } catch (const UsageError&) {
    return;
  } catch (const RunError&) {
    return;
  }
  const std::string saved = PresetText(keys, s);
  Settings back = keys.Defaults();
  try {
    LoadPresetText(keys, back, saved, "saved preset");
  } catch (const std::exception& e) {
    Fail("a saved preset is refused: " + std::string(e.what()) + "\n" + saved);
  }
  if (!Same(back, s)) Fail("a saved preset reads back differently:\n" + saved);
  CheckKeysReadBack(keys, s);
}

void Assignments(const KeyTable& keys, std::string_view text) {
  Settings s = keys.Defaults();
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    try {
      ApplyAssignment(keys, s, line);
    } catch (const UsageError&) {
    }
  }
  CheckKeysReadBack(keys, s);
}

// A parsed range, checked; false when refused.
bool Range(const std::string& text, FrameRange* out) {
  FrameRange r;
  try {
    r = ParseFrameRange(text);
  } catch (const UsageError&) {
    return false;
  }
  if (r.first < 0 || r.last < r.first) Fail("range '" + text + "' accepted backwards");
  const std::int64_t count = r.Count();
  if (count != std::int64_t{r.last} - r.first + 1) Fail("range '" + text + "' miscounted");
  *out = r;
  return true;
}

void Pattern(const std::string& text) {
  const size_t nl = text.find('\n');
  const std::string path = text.substr(0, nl);
  try {
    const FramePattern p(path);
    FrameRange r{0, 1};
    if (nl != std::string::npos && !Range(text.substr(nl + 1), &r)) return;
    if (!p.IsSequence()) {
      if (p.Path(r.first) != path) Fail("plain path '" + path + "' changed");
      return;
    }
    const int other = r.first == r.last ? (r.first == 0 ? 1 : r.first - 1) : r.last;
    if (p.Path(r.first) == p.Path(other))
      Fail("frames " + std::to_string(r.first) + " and " + std::to_string(other) + " of '" + path +
           "' share the path " + p.Path(other));
  } catch (const UsageError&) {
  }
}

// The module and its key table, as the command has them. Loaded once and never changed; the
// module stays loaded, as libFuzzer counts coverage in it.
const LoadedModule& Module() {
  static const LoadedModule module = LoadModule(ModulePath(""));
  return module;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Module();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static constexpr char kKinds[] = {'p', 's', 'f', 'r'};
  const char kind = std::memchr(kKinds, data[0], sizeof kKinds) ? static_cast<char>(data[0])
                                                                : kKinds[data[0] % 4];
  FrameRange r;
  switch (kind) {
    case 'p':
      Preset(Module().keys, text);
      break;
    case 's':
      Assignments(Module().keys, text);
      break;
    case 'f':
      Pattern(text);
      break;
    default:
      Range(text, &r);
      break;
  }
  return 0;
}
