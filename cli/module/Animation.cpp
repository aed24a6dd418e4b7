/*
 * Parses, stores and evaluates effect parameters that are either still or keyed over frames. Text
 * enters through ApplyAnimatedAssignment, which splits it for ParseKeyValue and ParseFrameText and
 * stores the result with SetValue or SetKey. A parameter's track pairs a still value with a key
 * list: keys with a known frame come first, sorted and unique, then those still carrying a time
 * text. ResolveTimes has to turn such texts into frames before At runs, since At throws on one
 * left over. Percentages stay as given until At makes them pixels through InPixels.
 */
#include "cli/module/Animation.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "cli/files/Errors.h"

namespace ovalith {
namespace {

// A percentage beyond ten layers is a slip (a pixel count with a '%'), never a layout.
constexpr double kMaxPercent = 1000;
// Frame numbers and times as a file or a clip can hold them, far inside what a double counts
// exactly.
constexpr long long kMaxFrame = 1'000'000'000'000LL;

// Empty text fails, and so do signs and spaces. The cast is needed because isdigit is undefined
// for a negative char, which a non-ASCII byte can be.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// The digit test comes first because from_chars would accept "-5". Overflow shows up in ec; a
// number that fits but exceeds kMaxFrame is refused as well.
std::optional<long long> ParseWhole(std::string_view s) {
  long long v = 0;
  if (!AllDigits(s)) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > kMaxFrame) return std::nullopt;
  return v;
}

// A time split into its parts: seconds ("2.5s"), or a timecode's hours, minutes, seconds and
// frames.
struct Time {
  // When set, timecode is unused; when empty, timecode holds the time.
  std::optional<double> seconds;
  std::array<long long, 4> timecode{};
};

// "2.5s" gives seconds 2.5, and "00:00:02:12" gives the timecode {0, 0, 2, 12}. The frame field
// gets only a loose limit here, because the clip's rate is not known yet; ResolveTimes checks it
// against the rate.
std::optional<Time> ParseTime(std::string_view text) {
  Time t;
  if (text.size() > 1 && (text.back() == 's' || text.back() == 'S')) {
    const auto v = ParseNumber(text.substr(0, text.size() - 1));
    // The upper limit also keeps seconds times an int frame rate far inside a long long when
    // ResolveTimes rounds the product.
    if (!v || *v < 0 || *v > 1e7) return std::nullopt;
    t.seconds = *v;
    return t;
  }
  for (int i = 0; i < 4; ++i) {
    const size_t colon = text.find(':');
    // A colon must follow each of the first three fields and none the fourth, so "02:12" and
    // "0:0:0:2:12" are both refused.
    if ((colon == std::string_view::npos) != (i == 3)) return std::nullopt;
    const auto part = ParseWhole(text.substr(0, colon));
    // Only minutes and seconds (fields 1 and 2) stop below 60; hours and frames may run to 100000.
    if (!part || (i > 0 && i < 3 && *part >= 60) || *part > 100000) return std::nullopt;
    t.timecode[i] = *part;
    if (i < 3) text.remove_prefix(colon + 1);
  }
  return t;
}

const char* const kFrameForms =
    "give a frame number (@1001), seconds (@2.5s) or a timecode (@00:00:02:12)";

// SetKey and SetKeys refuse any other interpolation for these kinds, and ApplyAnimatedAssignment
// makes hold their default.
bool HoldsOnly(const KeySpec& spec) {
  return spec.kind == Kind::Popup || spec.kind == Kind::Checkbox;
}

// Which of the layer's sides a component of SPEC is a percentage of: false width, true height.
bool OfHeight(const KeySpec& spec, int component) {
  // Component 1 is a point's y. The height key is a single value in component 0, so it has to be
  // recognised by its index.
  return component == 1 || spec.index == PARAM_HEIGHT;
}

// Only components marked as percentages are scaled and clamped; pixel values pass through
// untouched. On a 1920 x 1080 layer, "50%,40%" becomes 960,432. A point's range runs from -max to
// max, as in ParseKeyValue.
std::array<double, 2> InPixels(const KeySpec& spec, const KeyValue& kv, int width, int height) {
  std::array<double, 2> v = kv.v;
  for (int i = 0; i < 2; ++i) {
    if (!kv.percent[i]) continue;
    v[i] = v[i] * (OfHeight(spec, i) ? height : width) / 100;
    // Out of range only for a layer far larger than the key was meant for; the host's slider
    // stops at its end, and so does this.
    v[i] = spec.kind == Kind::Point ? std::clamp(v[i], -spec.max, spec.max)
                                    : std::clamp(v[i], spec.min, spec.max);
  }
  return v;
}

std::string KeyText(const KeySpec& spec, const ParamKey& k) {
  return spec.key + "@" + (k.time.empty() ? std::to_string(k.frame) : k.time);
}

// Units count too: a key of 50% and one of 960 pixels differ, even on a layer where they come out
// equal.
bool SameKeys(const std::vector<ParamKey>& a, const std::vector<ParamKey>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].frame != b[i].frame || a[i].time != b[i].time || !(a[i].value == b[i].value) ||
        a[i].interpolation != b[i].interpolation)
      return false;
  return true;
}

}  // namespace

const char* InterpolationName(Interpolation i) {
  switch (i) {
    case Interpolation::Smooth:
      return "smooth";
    case Interpolation::Hold:
      return "hold";
    case Interpolation::Linear:
      break;
  }
  return "linear";
}

// Matching against InterpolationName itself keeps the words read and the words written the same.
std::optional<Interpolation> ParseInterpolation(std::string_view word) {
  const std::string w = Lower(Trim(word));
  for (const Interpolation i : {Interpolation::Linear, Interpolation::Smooth, Interpolation::Hold})
    if (w == InterpolationName(i)) return i;
  return std::nullopt;
}

bool TakesPercent(const KeySpec& spec) {
  return spec.index == PARAM_ORIGIN || spec.index == PARAM_WIDTH || spec.index == PARAM_HEIGHT ||
         spec.index == PARAM_FEATHER;
}

// Text without a '%' goes through SetFromText, so it meets the same rules as any plain setting.
// Otherwise it is split here and each component keeps its own unit: "50%,400" is half the layer's
// width across and 400 pixels down.
KeyValue ParseKeyValue(const KeySpec& spec, std::string_view text, const std::string& where) {
  const std::string shown(Trim(text));
  KeyValue kv;
  if (shown.find('%') == std::string::npos) {
    Settings scratch;
    SetFromText(scratch, spec, text, where);
    if (spec.kind == Kind::Point)
      kv.v = *scratch.origin;
    else
      kv.v[0] = scratch.value[spec.index];
    return kv;
  }
  if (!TakesPercent(spec))
    throw UsageError(where + ": " + spec.key + "=" + shown + ": " + spec.key + " takes " +
                     RangeText(spec) +
                     "; a percentage of the layer is for origin, width, height and feather");
  // Builds the error for the caller to throw, and quotes the whole text even when only one
  // component is wrong.
  const auto bad = [&](const char* why) -> UsageError {
    return UsageError(where + ": " + spec.key + "=" + shown + " " + why + ": " + spec.key +
                      (spec.kind == Kind::Point
                           ? " takes X,Y in layer pixels or percentages of the layer, e.g. 50%,40%"
                           : " takes " + RangeText(spec) + " pixels or a percentage of the layer" +
                                 ", e.g. 60%"));
  };
  std::vector<std::string_view> parts;
  std::string_view rest = shown;
  if (spec.kind == Kind::Point) {
    const size_t comma = rest.find(',');
    if (comma == std::string_view::npos) throw bad("is not valid");
    parts = {rest.substr(0, comma), rest.substr(comma + 1)};
  } else {
    parts = {rest};
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = Trim(parts[i]);
    kv.percent[i] = !p.empty() && p.back() == '%';
    if (kv.percent[i]) p.remove_suffix(1);
    const auto v = ParseNumber(p);
    if (!v) throw bad("is not a number");
    // A percentage is held to kMaxPercent, a pixel component to the key's own maximum. A point may
    // go as far below zero as above it, so an origin of -50% passes.
    const double limit = kv.percent[i] ? kMaxPercent : spec.max;
    const double low = spec.kind == Kind::Point ? -limit : spec.min;
    if (*v < low || *v > limit) throw bad("is out of range");
    // The text is known to hold a '%', so a single value not ending in one has it in the wrong
    // place. For a point, the '%' may belong to the other component.
    if (spec.kind != Kind::Point && !kv.percent[i]) throw bad("is not valid");
    kv.v[i] = *v;
  }
  return kv;
}

// Points and percentages are written here; the rest goes through FormatValue, which needs a
// Settings to read from, hence the scratch one.
std::string FormatKeyValue(const KeySpec& spec, const KeyValue& value) {
  const auto one = [&](int i) { return FormatNumber(value.v[i]) + (value.percent[i] ? "%" : ""); };
  if (spec.kind == Kind::Point) return one(0) + "," + one(1);
  if (value.percent[0]) return one(0);
  Settings scratch;
  scratch.value[spec.index] = value.v[0];
  return FormatValue(scratch, spec);
}

// A time is only checked here and kept as text, because its frame depends on a clip's rate.
// ResolveTimes parses it again later.
FrameText ParseFrameText(std::string_view text, const std::string& where) {
  const std::string_view t = Trim(text);
  if (const auto whole = ParseWhole(t)) return {*whole, ""};
  if (ParseTime(t)) return {0, std::string(t)};
  throw UsageError(where + ": " + Quoted(std::string(t)) + " is not a frame: " + kFrameForms);
}

// A point gets no track, which is how At knows to leave the default origin alone.
Animation::Animation(const KeyTable& keys) : keys_(keys) {
  for (const KeySpec& k : keys_)
    if (k.kind != Kind::Point) tracks_[k.index].value = KeyValue{{k.dephault, 0}, {}};
}

// Starts from the defaults and overwrites them. An unset origin in S stays without a track.
Animation Animation::Of(const KeyTable& keys, const Settings& s) {
  Animation a(keys);
  for (const KeySpec& k : a.keys_) {
    if (k.kind != Kind::Point)
      a.tracks_[k.index].value = KeyValue{{s.value[k.index], 0}, {}};
    else if (s.origin)
      a.tracks_[k.index].value = KeyValue{*s.origin, {}};
  }
  return a;
}

// Creates an empty track when there is none. That still reads as unset, since ValueOf, KeysOf and
// At treat it like a missing one. Const readers use FindTrack, which adds nothing.
Animation::Track& Animation::TrackOf(const KeySpec& spec) { return tracks_[spec.index]; }

const Animation::Track* Animation::FindTrack(const KeySpec& spec) const {
  const auto it = tracks_.find(spec.index);
  return it == tracks_.end() ? nullptr : &it->second;
}

void Animation::SetValue(const KeySpec& spec, const KeyValue& value) {
  Track& t = TrackOf(spec);
  t.value = value;
  t.keys.clear();
}

std::optional<KeyValue> Animation::ValueOf(const KeySpec& spec) const {
  const Track* t = FindTrack(spec);
  return t ? t->value : std::nullopt;
}

void Animation::SetKey(const KeySpec& spec, const ParamKey& key, bool replace,
                       const std::string& where) {
  if (HoldsOnly(spec) && key.interpolation != Interpolation::Hold)
    throw UsageError(where + ": " + KeyText(spec, key) + " is " +
                     InterpolationName(key.interpolation) + ", but " + spec.key + " is a " +
                     (spec.kind == Kind::Popup ? "popup" : "checkbox") +
                     ", whose keys only hold their value until the next: write :hold or no "
                     "interpolation");
  Track& t = TrackOf(spec);
  // With its frame unknown, a timed key cannot be sorted or checked for a duplicate yet, so it
  // goes last and ResolveTimes does both.
  if (!key.time.empty()) {
    t.keys.push_back(key);
    return;
  }
  // Resolved keys in frame order, those waiting for their time after them (few: searched from
  // the end, so that keys added in frame order cost no scan).
  const auto resolvedEnd = std::find_if(t.keys.rbegin(), t.keys.rend(), [](const ParamKey& k) {
                             return k.time.empty();
                           }).base();
  // The search stops at resolvedEnd, one past the last resolved key, because the frame of a
  // waiting key means nothing yet. With keys on 10, 20 and "2s", a key on 15 goes before 20, and
  // one on 30 goes between 20 and "2s".
  const auto at = std::lower_bound(t.keys.begin(), resolvedEnd, key.frame,
                                   [](const ParamKey& k, long long f) { return k.frame < f; });
  if (at != resolvedEnd && at->frame == key.frame) {
    if (!replace)
      throw UsageError(where + ": two keys of " + spec.key + " on frame " +
                       std::to_string(key.frame) + ": give each frame one key");
    *at = key;
    return;
  }
  t.keys.insert(at, key);
}

// Finds the first key that would be refused, merges everything before it in one pass, then lets
// SetKey raise the error. The merge avoids an insertion into the middle of the vector for each
// key.
void Animation::SetKeys(const KeySpec& spec, const std::vector<ParamKey>& keys,
                        const std::string& where) {
  Track& t = TrackOf(spec);
  const auto frameLess = [](const ParamKey& k, long long f) { return k.frame < f; };
  const auto resolvedEnd = std::find_if(t.keys.rbegin(), t.keys.rend(), [](const ParamKey& k) {
                             return k.time.empty();
                           }).base();
  const auto taken = [&](long long f) {
    const auto at = std::lower_bound(t.keys.begin(), resolvedEnd, f, frameLess);
    return at != resolvedEnd && at->frame == f;
  };
  // The first key that SetKey would refuse: one of a popup or checkbox that does not hold, or
  // one on a frame that an earlier key (held before, or given earlier in KEYS) took.
  size_t bad = keys.size();
  // Holds positions in KEYS rather than the keys, so that after sorting by frame it is still known
  // which was given first.
  std::vector<size_t> order;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (bad == keys.size() && HoldsOnly(spec) && keys[i].interpolation != Interpolation::Hold)
      bad = i;
    if (keys[i].time.empty()) order.push_back(i);
  }
  // The stable sort keeps keys of one frame in the order given, so the later one is the duplicate.
  // Frames 20, 10, 20 sort to positions 1, 0, 2, and position 2 is refused.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keys[a].frame < keys[b].frame; });
  for (size_t i = 0; i < order.size(); ++i) {
    const long long f = keys[order[i]].frame;
    // This walk meets duplicates in frame order, not in the order given, so the smallest position
    // has to be kept.
    if (i > 0 && keys[order[i - 1]].frame == f)
      bad = std::min(bad, order[i]);
    else if (taken(f))
      bad = std::min(bad, order[i]);
  }
  // Those before it go in, merged in frame order; the one refused goes through SetKey for its
  // message.
  std::vector<ParamKey> merged;
  merged.reserve(t.keys.size() + keys.size());
  auto old = t.keys.begin();
  for (const size_t i : order) {
    if (i >= bad) continue;
    // Held keys on lower frames go first: 10 and 30 held with 20 added give 10, 20, 30. Equal
    // frames cannot meet here, as such a key is at or after bad.
    for (; old != resolvedEnd && old->frame < keys[i].frame; ++old) merged.push_back(*old);
    merged.push_back(keys[i]);
  }
  // Takes the remaining resolved keys and the held keys still waiting for their time; new waiting
  // keys follow, in the order given.
  merged.insert(merged.end(), old, t.keys.end());
  for (size_t i = 0; i < bad; ++i)
    if (!keys[i].time.empty()) merged.push_back(keys[i]);
  t.keys = std::move(merged);
  // Runs after the merged list is in place, because SetKey finds a duplicate by looking at the
  // keys already stored.
  if (bad < keys.size()) SetKey(spec, keys[bad], false, where);
}

// Keys still waiting for their time are passed over, since their frame field is not yet
// meaningful.
bool Animation::RemoveKey(const KeySpec& spec, long long frame) {
  Track& t = TrackOf(spec);
  const auto it = std::find_if(t.keys.begin(), t.keys.end(), [frame](const ParamKey& k) {
    return k.time.empty() && k.frame == frame;
  });
  if (it == t.keys.end()) return false;
  // Copied before the erase, which destroys the key it refers to.
  const KeyValue last = it->value;
  t.keys.erase(it);
  if (t.keys.empty()) t.value = last;
  return true;
}

void Animation::ClearKeys(const KeySpec& spec) { TrackOf(spec).keys.clear(); }

const std::vector<ParamKey>& Animation::KeysOf(const KeySpec& spec) const {
  // Lives for the whole program, so the reference returned for a missing track stays valid.
  static const std::vector<ParamKey> none;
  const Track* t = FindTrack(spec);
  return t ? t->keys : none;
}

bool Animation::IsAnimated() const {
  return std::any_of(tracks_.begin(), tracks_.end(),
                     [](const auto& t) { return !t.second.keys.empty(); });
}

bool Animation::IsRelative() const {
  const auto relative = [](const KeyValue& v) { return v.percent[0] || v.percent[1]; };
  for (const auto& [index, t] : tracks_) {
    // A still value under keys is ignored, as At never uses it then.
    if (t.keys.empty() && t.value && relative(*t.value)) return true;
    for (const ParamKey& k : t.keys)
      if (relative(k.value)) return true;
  }
  return false;
}

// Tracks whose keys all have frame numbers pass unchanged, with or without a clock.
void Animation::ResolveTimes(const std::optional<ClipClock>& clock, const std::string& what) {
  for (auto& [index, t] : tracks_) {
    const KeySpec& spec = *keys_.AtIndex(index);
    bool changed = false;
    for (ParamKey& k : t.keys) {
      if (k.time.empty()) continue;
      if (!clock)
        throw UsageError("key " + KeyText(spec, k) + ": a time names a frame of a clip, and " +
                         what + " is not a clip: give its frame number, e.g. " + spec.key +
                         "@1001=" + FormatKeyValue(spec, k.value));
      // Dereferenced without a test, so the text must be one that ParseTime accepts, as any from
      // ParseFrameText is.
      const Time time = *ParseTime(k.time);
      const double rate = static_cast<double>(clock->rateNum) / clock->rateDen;
      long long frame = 0;
      if (time.seconds) {
        // The rate is applied as a fraction and the result rounded to the nearest frame: 2.5s is
        // frame 60 at 24/1, and 74.93, so frame 75, at 30000/1001.
        frame = std::llround(*time.seconds * clock->rateNum / clock->rateDen);
      } else {
        // Timecode frames count to the rate rounded, as a 29.97 clip's non-drop timecode does.
        const long long perSecond = std::max(1LL, std::llround(rate));
        const auto& tc = time.timecode;
        // At 30000/1001 perSecond is 30, so the frame field may be 0 to 29.
        if (tc[3] >= perSecond)
          throw UsageError("key " + KeyText(spec, k) + ": the frame field counts 0 to " +
                           std::to_string(perSecond - 1) + " at the " + FormatNumber(rate) +
                           " frames per second of " + what);
        // "00:00:02:12" is 2 * 24 + 12 = frame 60 at 24 frames per second, and 2 * 30 + 12 = 72 at
        // 29.97.
        frame = ((tc[0] * 60 + tc[1]) * 60 + tc[2]) * perSecond + tc[3];
      }
      // Frames count from 0, so a 48-frame clip ends at 47, and "2s" at 24 per second is already
      // beyond it. A length of 0 means unknown and skips the test.
      if (clock->frames > 0 && frame >= clock->frames)
        throw UsageError("key " + KeyText(spec, k) + " lies beyond the end of " + what +
                         ": it holds " + std::to_string(clock->frames) + " frames at " +
                         FormatNumber(rate) + " per second (" +
                         FormatNumber(static_cast<double>(clock->frames) / rate) +
                         "s); times count from the clip's start");
      k.frame = frame;
      // An empty time is what marks a key as resolved everywhere else.
      k.time.clear();
      changed = true;
    }
    if (!changed) continue;
    // Converted keys sat behind the others, so the whole list is sorted again. Equal frames then
    // become neighbours: "1s" at 24 per second collides with a key on frame 24.
    std::stable_sort(t.keys.begin(), t.keys.end(),
                     [](const ParamKey& a, const ParamKey& b) { return a.frame < b.frame; });
    for (size_t i = 1; i < t.keys.size(); ++i)
      if (t.keys[i].frame == t.keys[i - 1].frame)
        throw UsageError("two keys of " + spec.key + " on frame " +
                         std::to_string(t.keys[i].frame) + " of " + what +
                         ": give each frame one key");
  }
}

// Starts from the table's defaults and overwrites what a track supplies; keys win over the still
// value. The curve is built anew on each call, so nothing is cached between frames or layer sizes.
Settings Animation::At(double frame, int width, int height) const {
  Settings s = keys_.Defaults();
  for (const KeySpec& spec : keys_) {
    const Track* t = FindTrack(spec);
    if (!t) continue;
    std::optional<std::array<double, 2>> v;
    if (!t->keys.empty()) {
      std::vector<headless::Keyframe> frames;
      for (const ParamKey& k : t->keys) {
        if (!k.time.empty())
          throw std::logic_error("Animation::At before ResolveTimes: " + KeyText(spec, k));
        // Converted to pixels before interpolation, so one track may mix units: from 50% to 400 on
        // a 1920-wide layer runs from 960 to 400.
        frames.push_back({static_cast<double>(k.frame), InPixels(spec, k.value, width, height),
                          k.interpolation});
      }
      headless::Keyframes track;
      track.Assign(std::move(frames));
      v = track.Evaluate(frame);
    } else if (t->value) {
      v = InPixels(spec, *t->value, width, height);
    }
    if (!v) continue;
    if (spec.kind == Kind::Point)
      s.origin = *v;
    else
      s.value[spec.index] = (*v)[0];
  }
  return s;
}

// Compares what is stored, not the resulting curves, so channels that evaluate alike through
// different keys count as different.
bool Animation::SameOnEveryChannel() const {
  const auto same = [this](int a, int b) {
    const Track* ta = FindTrack(*keys_.AtIndex(a));
    const Track* tb = FindTrack(*keys_.AtIndex(b));
    // Two missing tracks are both null and count as the same; one missing and one present do not.
    if (!ta || !tb) return ta == tb;
    if (!SameKeys(ta->keys, tb->keys)) return false;
    // The key lists are equal by now, so one test tells whether both are keyed; only unkeyed
    // tracks compare their still values.
    return !ta->keys.empty() || ta->value == tb->value;
  };
  // Per-channel offset, gamma, gain: red at FIRST, green at FIRST + 3, blue at FIRST + 6.
  for (const int first : {PARAM_IN_RED_OFFSET, PARAM_OUT_RED_OFFSET})
    for (int k = 0; k < 3; ++k)
      if (!same(first + k, first + 3 + k) || !same(first + k, first + 6 + k)) return false;
  return true;
}

Animation Animation::Relative(int width, int height) const {
  Animation a = *this;
  for (auto& [index, t] : a.tracks_) {
    const KeySpec& spec = *keys_.AtIndex(index);
    if (!TakesPercent(spec)) continue;
    const auto relative = [&](KeyValue& kv) {
      // A single value uses component 0 alone; marking its unused component 1 as a percentage
      // would make it unequal to the same value read from text.
      for (int i = 0; i < (spec.kind == Kind::Point ? 2 : 1); ++i) {
        if (kv.percent[i]) continue;
        // A value more than ten layers across (a wide feather on a tiny frame) has no
        // percentage a preset takes: it stays in pixels, so that the preset reads back.
        const double p = kv.v[i] * 100 / (OfHeight(spec, i) ? height : width);
        // Written as a negated test so that NaN, from a zero value on a zero-sized side, also
        // stays in pixels. A width of 480 on 1920 becomes 25%, while a feather of 300 on a
        // 20-pixel width would be 1500% and is kept.
        if (!(std::abs(p) <= kMaxPercent)) continue;
        kv.v[i] = p;
        kv.percent[i] = true;
      }
    };
    if (t.value) relative(*t.value);
    for (ParamKey& k : t.keys) relative(k.value);
  }
  return a;
}

// Splits at the first '=', then at '@' on its left and the last ':' on its right:
// "width@1001=400:smooth" gives width, frame 1001, value 400 and smooth. A timecode's colons lie
// left of the '=', so they are not taken for an interpolation. A refused assignment leaves A as it
// was.
void ApplyAnimatedAssignment(Animation& a, std::string_view assignment, const std::string& where) {
  const std::string shown(Trim(assignment));
  const size_t eq = assignment.find('=');
  if (eq == std::string_view::npos)
    throw UsageError(where + " " + shown +
                     ": expected KEY=VALUE or KEY@FRAME=VALUE, for example --set feather=250 or "
                     "--set width@1001=400");
  const std::string_view left = Trim(assignment.substr(0, eq));
  const size_t at = left.find('@');
  // Without an '@', at is npos and substr takes the whole left side.
  const std::string key(Trim(left.substr(0, at)));
  const KeySpec* spec = a.keys().Find(key);
  if (!spec) throw UsageError(where + ": " + UnknownKeyText(key));
  std::string_view value = assignment.substr(eq + 1);
  const size_t colon = value.rfind(':');
  if (at == std::string_view::npos) {
    if (colon != std::string_view::npos)
      throw UsageError(where + " " + shown +
                       ": an interpolation goes with a key on a frame, e.g. --set " + key +
                       "@1100=" + std::string(Trim(value.substr(0, colon))) + ":hold");
    a.SetValue(*spec, ParseKeyValue(*spec, value, where));
    return;
  }
  const std::string keyWhere = where + " " + shown;
  const FrameText frame = ParseFrameText(left.substr(at + 1), keyWhere);
  ParamKey k;
  k.frame = frame.frame;
  k.time = frame.time;
  // The default depends on the kind so that a popup or checkbox key without a word is accepted. An
  // explicit ":smooth" on one is parsed below and then refused by SetKey.
  k.interpolation = HoldsOnly(*spec) ? Interpolation::Hold : Interpolation::Linear;
  if (colon != std::string_view::npos) {
    const std::string_view word = value.substr(colon + 1);
    const auto i = ParseInterpolation(word);
    if (!i)
      throw UsageError(keyWhere + ": unknown interpolation " + Quoted(std::string(Trim(word))) +
                       ": use linear (the default), smooth or hold");
    k.interpolation = *i;
    value = value.substr(0, colon);
  }
  k.value = ParseKeyValue(*spec, value, keyWhere);
  // Replacing is off, so a second assignment to the same key and frame is an error, whereas a
  // repeated still value simply overwrites the first.
  a.SetKey(*spec, k, false, where);
}

}  // namespace ovalith
