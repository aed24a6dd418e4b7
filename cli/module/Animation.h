// Values that change over a sequence or a clip: every key (see Keys.h) holds either one value
// for every frame or a list of keys, each a frame, a value and an interpolation. The keys are
// evaluated per frame by the host's keyed values (headless/Keyframes.h), and At() gives the
// Settings of one frame, which is all the effect ever sees.
//
// Frames are a sequence's file frame numbers, or a clip's 0-based frame indices in
// presentation order. A key may also name a time, "2.5s" or a timecode "00:00:02:12" counted
// from the clip's start at its rate (non-drop: the frame field counts to the rate rounded);
// such keys wait for ResolveTimes, which a clip render calls once it knows the clip's rate.
//
// Relative geometry: origin, width, height and feather also take a percentage of the layer
// ("60%", "50%,40%"): x, width and feather of its width, y and height of its height. Values
// keep the unit they were given in (so a preset stays relative), and are made pixels for a
// layer's full size in At(); a percentage that comes out beyond a key's range is clamped to it.
//
// Popups and checkboxes only hold (a key's value until the next key); every other key is
// linear unless its key says smooth or hold. Two keys of one key on one frame are refused.
//
// The preview's timeline edits an Animation through SetKey/RemoveKey/KeysOf and shows At() of
// the frame on screen; presets carry it as JSON (Presets.h: LoadPresetText, PresetText).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/module/Keys.h"
#include "headless/Keyframes.h"

namespace ovalith {

using headless::Interpolation;

// "linear", "smooth", "hold"; ParseInterpolation is empty for any other word.
const char* InterpolationName(Interpolation i);
std::optional<Interpolation> ParseInterpolation(std::string_view word);

// One value as given: v[0] for every key, v[1] the origin's y; percent[] marks a component
// given as a percentage of the layer.
struct KeyValue {
  std::array<double, 2> v{};
  std::array<bool, 2> percent{};
  bool operator==(const KeyValue& o) const { return v == o.v && percent == o.percent; }
};

// Whether KEY takes a percentage of the layer (origin, width, height, feather).
bool TakesPercent(const KeySpec& spec);
// TEXT read for SPEC as --set takes it, with a percentage where the key takes one; UsageError
// prefixed with WHERE otherwise, naming what the key takes.
KeyValue ParseKeyValue(const KeySpec& spec, std::string_view text, const std::string& where);
// The value as --set takes it back: "400", "60%", "50%,40%", "rectangle", "on".
std::string FormatKeyValue(const KeySpec& spec, const KeyValue& value);

struct ParamKey {
  long long frame = 0;
  std::string time;  // as given ("2.5s", "00:00:02:12") until ResolveTimes; then ""
  KeyValue value;
  Interpolation interpolation = Interpolation::Linear;
};

// A frame as a key names it: a whole frame number, or a time. FRAME is set for a number; TIME
// holds the text of a time. UsageError (prefixed with WHERE) for anything else.
struct FrameText {
  long long frame = 0;
  std::string time;
};
FrameText ParseFrameText(std::string_view text, const std::string& where);

// What a clip's times are counted against.
struct ClipClock {
  int rateNum = 24, rateDen = 1;  // frames per second as a fraction
  long long frames = 0;           // frames in the clip; 0 when unknown
};

class Animation {
 public:
  Animation() = default;
  // Every key at the module's default, none keyed, the origin unset (the layer's centre).
  explicit Animation(const KeyTable& keys);
  // The still values of S, none keyed.
  static Animation Of(const KeyTable& keys, const Settings& s);

  const KeyTable& keys() const { return keys_; }

  // One value for every frame; any keys of SPEC are dropped.
  void SetValue(const KeySpec& spec, const KeyValue& value);
  // The still value of SPEC (meaningless while it is keyed); the origin's only when given.
  std::optional<KeyValue> ValueOf(const KeySpec& spec) const;

  // Adds KEY to SPEC's keys, in frame order. UsageError (prefixed with WHERE) when a key of
  // SPEC is already on that frame (unless REPLACE) or a popup or checkbox is given another
  // interpolation than hold.
  void SetKey(const KeySpec& spec, const ParamKey& key, bool replace = false,
              const std::string& where = "--set");
  // SetKey(spec, k, false, WHERE) for each K of KEYS in turn, with the same keys and the same
  // first error, in O(n log n) time whatever their order (a preset of many keys).
  void SetKeys(const KeySpec& spec, const std::vector<ParamKey>& keys, const std::string& where);
  // Removes SPEC's key on FRAME; false when there is none. The last key removed leaves its
  // value as the still value.
  bool RemoveKey(const KeySpec& spec, long long frame);
  // Drops SPEC's keys, keeping the still value it had before them.
  void ClearKeys(const KeySpec& spec);
  // SPEC's keys in frame order (keys still waiting for ResolveTimes last).
  const std::vector<ParamKey>& KeysOf(const KeySpec& spec) const;
  bool IsKeyed(const KeySpec& spec) const { return !KeysOf(spec).empty(); }
  bool IsAnimated() const;
  // Whether any value is a percentage of the layer.
  bool IsRelative() const;

  // Times made frames at CLOCK's rate. Without a clock (a still or a sequence) a time is a
  // UsageError; so is a time beyond the clip, or two keys that land on one frame. WHAT names the
  // input in messages.
  void ResolveTimes(const std::optional<ClipClock>& clock, const std::string& what);

  // The values of FRAME for a layer of WIDTH x HEIGHT at full resolution, in the units of
  // Settings (pixels, degrees). Before the first key and after the last the end values hold.
  Settings At(double frame, int width, int height) const;

  // Whether every frame keeps red, green and blue alike (SameOnEveryChannel of Keys.h).
  bool SameOnEveryChannel() const;

  // Origin, width, height and feather as percentages of a WIDTH x HEIGHT layer, keys too; a
  // value beyond the percentages a key takes (ten layers) stays in pixels.
  Animation Relative(int width, int height) const;

 private:
  struct Track {
    std::optional<KeyValue> value;  // none: the origin not given
    std::vector<ParamKey> keys;
  };
  Track& TrackOf(const KeySpec& spec);
  const Track* FindTrack(const KeySpec& spec) const;

  KeyTable keys_;
  std::map<int, Track> tracks_;  // by parameter index
};

// "KEY=VALUE" or "KEY@FRAME=VALUE[:INTERPOLATION]" as --set takes it (WHERE prefixes the
// messages); a still value replaces the key's keys, a key is added to them.
void ApplyAnimatedAssignment(Animation& a, std::string_view assignment,
                             const std::string& where = "--set");

}  // namespace ovalith
