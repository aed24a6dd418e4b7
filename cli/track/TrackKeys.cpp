/*
 * Replaces the window's origin keys, and on request its size keys, with one key per tracked frame,
 * after reading the settings at the first frame, since the sizes scale from values that clearing
 * the keys would lose.
 */
#include "cli/track/TrackKeys.h"

#include <algorithm>
#include <cmath>

namespace ovalith::track {
namespace {

// Hundredths of a pixel: finer than any tracker, and short in a preset.
double Round(double v) { return std::round(v * 100) / 100; }

}  // namespace

void TrackKeysToPreset(Animation& a, const std::vector<Position>& path, bool scale, int width,
                       int height) {
  if (path.empty()) return;
  const KeySpec* origin = a.keys().Find("origin");
  const KeySpec* w = a.keys().Find("width");
  const KeySpec* h = a.keys().Find("height");
  const Settings base = a.At(static_cast<double>(path.front().frame), width, height);
  a.ClearKeys(*origin);
  if (scale) a.ClearKeys(*w), a.ClearKeys(*h);
  for (const Position& p : path) {
    ParamKey k;
    k.frame = p.frame;
    k.value.v = {Round(p.x), Round(p.y)};
    a.SetKey(*origin, k, true);
    if (!scale) continue;
    // A base width of 200 and a scale of 1.256 give a key of 251.2; the limits apply before the
    // rounding.
    k.value.v = {Round(std::clamp(base.value[w->index] * p.scale, w->min, w->max)), 0};
    a.SetKey(*w, k, true);
    k.value.v = {Round(std::clamp(base.value[h->index] * p.scale, h->min, h->max)), 0};
    a.SetKey(*h, k, true);
  }
}

}  // namespace ovalith::track
