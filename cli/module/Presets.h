// Presets: JSON objects whose members are keys (see Keys.h) with their values, e.g.
//   {"window_type": "ellipse", "feather": 300, "out_gain": 0.6, "invert": false}
// Values are numbers, popup names, booleans, or "X,Y" / [X, Y] for the origin; origin, width,
// height and feather also take percentages of the layer ("60%", "50%,40%", ["50%", "40%"]).
// A value that changes over the frames is a list of keys (see Animation.h), each with its
// frame (a number, or a time "2.5s" / "00:00:02:12" of a clip) and an interpolation that may
// be left out (linear; hold for popups and checkboxes):
//   "width": [{"frame": 1001, "value": 400},
//             {"frame": 1100, "value": 800, "interpolation": "smooth"}]
// Each member replaces what the key held before, keys and all.
#pragma once

#include <string>

#include "cli/module/Animation.h"
#include "cli/module/Keys.h"

namespace ovalith {

// The text of the preset GIVEN names (a file, or a shipped preset: see ResolvePreset), PATH set
// to the file read. RunError naming GIVEN for a file that is missing (listing the shipped
// presets), not a regular file, or larger than any preset (64 MiB).
std::string ReadPresetFile(const std::string& given, std::string& path);

// Applies every member of the preset at PATH (or the shipped preset of that name, see
// ResolvePreset) to A. Everything wrong with the preset is in the file, a RunError naming the
// file and, where it is one, the key.
void LoadPreset(const KeyTable& keys, Animation& a, const std::string& path);
// The same for preset TEXT; NAME stands for the file in messages.
void LoadPresetText(const KeyTable& keys, Animation& a, const std::string& text,
                    const std::string& name);

// The preset text for A: every key in table order, keyed ones as their lists of keys; the
// origin only when it was given, so a preset without one keeps the window centred on any layer.
std::string PresetText(const Animation& a);

// The same for still values: a preset holding keys or percentages is refused (RunError) by
// LoadPresetText, as S has no place for them.
void LoadPreset(const KeyTable& keys, Settings& s, const std::string& path);
void LoadPresetText(const KeyTable& keys, Settings& s, const std::string& text,
                    const std::string& name);
std::string PresetText(const KeyTable& keys, const Settings& s);

}  // namespace ovalith
