#include "headless/Keyframes.h"

#include <algorithm>

namespace headless {
namespace {

bool Earlier(const Keyframe& a, const Keyframe& b) { return a.time < b.time; }

}  // namespace

bool Keyframes::Assign(std::vector<Keyframe> keys) {
  std::stable_sort(keys.begin(), keys.end(), Earlier);
  for (size_t i = 1; i < keys.size(); ++i)
    if (keys[i].time == keys[i - 1].time) return false;
  keys_ = std::move(keys);
  return true;
}

bool Keyframes::Set(const Keyframe& key, bool replace) {
  const auto it = std::lower_bound(keys_.begin(), keys_.end(), key, Earlier);
  if (it != keys_.end() && it->time == key.time) {
    if (!replace) return false;
    *it = key;
    return true;
  }
  keys_.insert(it, key);
  return true;
}

bool Keyframes::Remove(double time) {
  const auto it = std::find_if(keys_.begin(), keys_.end(),
                               [time](const Keyframe& k) { return k.time == time; });
  if (it == keys_.end()) return false;
  keys_.erase(it);
  return true;
}

std::optional<Keyframe> Keyframes::At(double time) const {
  for (const Keyframe& k : keys_)
    if (k.time == time) return k;
  return std::nullopt;
}

std::array<double, 2> Keyframes::Evaluate(double time) const {
  if (time <= keys_.front().time) return keys_.front().value;
  if (time >= keys_.back().time) return keys_.back().value;
  // The span [a, b] holding TIME, with a.time <= time < b.time.
  const auto next = std::upper_bound(keys_.begin(), keys_.end(), time,
                                     [](double t, const Keyframe& k) { return t < k.time; });
  const Keyframe& a = *(next - 1);
  const Keyframe& b = *next;
  if (a.interpolation == Interpolation::Hold || time == a.time) return a.value;
  double u = (time - a.time) / (b.time - a.time);
  if (a.interpolation == Interpolation::Smooth) u = u * u * (3 - 2 * u);
  std::array<double, 2> v{};
  // From A by the difference, so that two keys of one value give exactly that value between
  // them (a weighted sum of the two may differ in the last bit).
  for (int i = 0; i < 2; ++i) v[i] = a.value[i] + (b.value[i] - a.value[i]) * u;
  return v;
}

}  // namespace headless
