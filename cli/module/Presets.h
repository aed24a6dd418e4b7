// Presets: JSON objects whose members are keys (see Keys.h) with their values, e.g.
//   {"window_type": "ellipse", "feather": 300, "out_gain": 0.6, "invert": false}
// Values are numbers, popup names, booleans, or "X,Y" / [X, Y] for the origin.
#pragma once

#include <string>

#include "cli/module/Keys.h"

namespace ovalith {

// Applies every member of the preset at PATH (or the shipped preset of that name, see
// ResolvePreset) to S. Everything wrong with the preset is in the file, a RunError naming the
// file and, where it is one, the key.
void LoadPreset(const KeyTable& keys, Settings& s, const std::string& path);
// The same for preset TEXT; NAME stands for the file in messages.
void LoadPresetText(const KeyTable& keys, Settings& s, const std::string& text,
                    const std::string& name);

// The preset text for S: every key in table order; the origin only when it was given, so a
// preset without one keeps the window centred on any layer.
std::string PresetText(const KeyTable& keys, const Settings& s);

}  // namespace ovalith
