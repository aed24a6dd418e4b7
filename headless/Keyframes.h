// The host's keyed values: a parameter that changes over time holds keys, and the host
// evaluates them at each frame's time before it hands the effect that frame's values, as a host
// application does. The effect never sees a key, only the value of the frame it renders.
//
// A Keyframes holds keys sorted by time, at most one per time. Each value has up to two
// components (a point's x and y); a scalar uses the first. A key's interpolation governs the
// span that leaves it, up to the next key:
// - Linear: a straight line to the next key's value;
// - Smooth: the same line eased in and out (3u^2 - 2u^3 of the span's fraction u), so the
//   value starts and arrives with zero slope;
// - Hold: the key's own value until the next key, which then takes over at its own time.
// Before the first key and after the last, the end key's value holds. Times are the host's
// frame numbers as doubles; every evaluation is plain double arithmetic, the same on every run.
#pragma once

#include <array>
#include <optional>
#include <vector>

namespace headless {

enum class Interpolation { Linear, Smooth, Hold };

struct Keyframe {
  double time = 0;
  std::array<double, 2> value{};
  Interpolation interpolation = Interpolation::Linear;
};

class Keyframes {
 public:
  Keyframes() = default;
  // Sorts KEYS by time; false (and nothing kept) when two share a time.
  bool Assign(std::vector<Keyframe> keys);
  // Adds KEY in time order; with REPLACE a key at the same time gives way to it, else false is
  // returned and nothing changes.
  bool Set(const Keyframe& key, bool replace);
  // Removes the key at TIME; false when there is none.
  bool Remove(double time);

  const std::vector<Keyframe>& keys() const { return keys_; }
  bool empty() const { return keys_.empty(); }
  // The key at TIME, if there is one.
  std::optional<Keyframe> At(double time) const;

  // The value at TIME. Precondition: !empty().
  std::array<double, 2> Evaluate(double time) const;

 private:
  std::vector<Keyframe> keys_;
};

}  // namespace headless
