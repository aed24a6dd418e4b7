// The inline HSB conversions against the plain ones, bit for bit, on colours drawn from a few
// values so that ties between the largest (and smallest) channels come up all the time, and
// with zeros of both signs, NaN, infinities, negatives and values above 1 among them. Then
// back through HSB2RGB with the saturation scaled, as the grading does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "BlendingModes.h"
#include "PlainShading.h"

namespace {

bool SameFloat(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(HsbDifferential, TiesAndSpecialValuesMatchThePlainConversions) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float kValues[] = {0.0f, -0.0f, 0.25f,  0.5f,  0.5f, 0.75f, 1.0f,          1.0f,
                           1.5f, -0.3f, 1e-40f, 3e38f, kInf, -kInf, std::nanf(""), 0.999f};
  const float kFactors[] = {0.0f, 0.5f, 1.0f, 2.5f, -1.0f};
  std::mt19937 rng(7u);
  std::uniform_int_distribution<int> pick(0, std::size(kValues) - 1);
  std::uniform_real_distribution<float> any(-0.2f, 1.3f);
  int misses = 0;
  for (int i = 0; i < 200000 && misses < 10; ++i) {
    // Half the draws from the table (ties), half ordinary colours.
    const bool tied = i % 2 == 0;
    const float r = tied ? kValues[pick(rng)] : any(rng);
    const float g = tied ? kValues[pick(rng)] : any(rng);
    const float b = tied ? kValues[pick(rng)] : any(rng);
    const PF_PixelFloat_HSB want = plain::RGB2HSB(r, g, b);
    const PF_PixelFloat_HSB got = RGB2HSB(r, g, b);
    if (!SameFloat(want.hue, got.hue) || !SameFloat(want.saturation, got.saturation) ||
        !SameFloat(want.brightness, got.brightness)) {
      ADD_FAILURE() << "RGB2HSB(" << r << ", " << g << ", " << b << "): got " << got.hue << ", "
                    << got.saturation << ", " << got.brightness << " want " << want.hue << ", "
                    << want.saturation << ", " << want.brightness;
      ++misses;
      continue;
    }
    PF_PixelFloat_HSB scaled = want;
    scaled.saturation *= kFactors[i % std::size(kFactors)];
    const PF_PixelFloat back = HSB2RGB(&scaled), backWant = plain::HSB2RGB(&scaled);
    if (!SameFloat(back.red, backWant.red) || !SameFloat(back.green, backWant.green) ||
        !SameFloat(back.blue, backWant.blue) || back.alpha != 0.0f) {
      ADD_FAILURE() << "HSB2RGB(" << scaled.hue << ", " << scaled.saturation << ", "
                    << scaled.brightness << "): got " << back.red << ", " << back.green << ", "
                    << back.blue << " want " << backWant.red << ", " << backWant.green << ", "
                    << backWant.blue;
      ++misses;
    }
  }
}

}  // namespace
