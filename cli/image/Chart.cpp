/*
 * Draws the chart pixel by pixel in one pass, choosing the colour from the band a row falls in:
 * patches down to 45% of the height, greys down to 62%, ramps below. All positions come from
 * integer arithmetic on the size, so the same size gives the same pixels.
 */
#include "cli/image/Chart.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ovalith {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

// Two rows of six: primaries and secondaries, then everyday colours (skin, sky, foliage).
constexpr Rgb kPatches[2][6] = {
    {{{200, 30, 30}},
     {{40, 170, 60}},
     {{40, 60, 200}},
     {{40, 190, 200}},
     {{190, 40, 170}},
     {{230, 210, 40}}},
    {{{240, 140, 40}},
     {{115, 80, 65}},
     {{195, 150, 130}},
     {{95, 120, 155}},
     {{90, 110, 65}},
     {{130, 130, 175}}},
};
constexpr std::uint8_t kBackground = 40;

}  // namespace

Image MakeTestChart(int width, int height) {
  // Smaller requests are enlarged, so the image may exceed what was asked; the divisors below rely
  // on this to stay above zero.
  width = std::max(width, 16);
  height = std::max(height, 16);
  Image img(width, height, Depth::U8);
  img.hasAlpha = false;
  auto* px = img.Samples<std::uint8_t>();
  const auto put = [&](int x, int y, Rgb c) {
    std::uint8_t* p = px + (static_cast<size_t>(y) * width + x) * 4;
    p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
  };
  // At width 960 this is 8 pixels; a patch is inset by 8 on its left and top and by 4 on its right
  // and bottom, leaving 12 pixels of background between neighbours.
  const int gap = std::max(2, width / 120);
  const int patchBottom = height * 45 / 100;  // two patch rows
  const int greyBottom = height * 62 / 100;   // grey scale
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Rgb c{kBackground, kBackground, kBackground};
      if (y < patchBottom) {
        const int row = y * 2 / patchBottom, col = x * 6 / width;
        const int y0 = row * patchBottom / 2, x0 = col * width / 6;
        const int y1 = (row + 1) * patchBottom / 2, x1 = (col + 1) * width / 6;
        if (y >= y0 + gap && y < y1 - gap / 2 && x >= x0 + gap && x < x1 - gap / 2)
          c = kPatches[row][col];
      } else if (y < greyBottom) {
        // Eleven steps from black to white.
        const int step = x * 11 / width;
        // Dividing by 10, not 11, makes the last step exactly 255; step 5 gives 127.
        const auto g = static_cast<std::uint8_t>(step * 255 / 10);
        if (y >= patchBottom + gap && y < greyBottom - gap / 2) c = {g, g, g};
      } else {
        // Ramps from black to full red, green, blue and white, one per band.
        const int band = (y - greyBottom) * 4 / (height - greyBottom);
        // The last column reaches 255 exactly because the divisor is width - 1.
        const auto v = static_cast<std::uint8_t>(x * 255 / (width - 1));
        c = {0, 0, 0};
        if (band == 3)
          c = {v, v, v};
        else
          c[band] = v;
      }
      put(x, y, c);
    }
  }
  return img;
}

}  // namespace ovalith
