// The row loops both frame conversions run: planar G, B, R (, A) planes to and from four
// interleaved samples a pixel (an Image's RGBA, a host world's layout), and the sample scaling
// between a planar depth and an Image's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "cli/image/Images.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace ovalith::video::rows {

template <class T>
inline const T* PlaneRow(const AVFrame* f, int plane, int y) {
  return reinterpret_cast<const T*>(f->data[plane] +
                                    static_cast<ptrdiff_t>(y) * f->linesize[plane]);
}
template <class T>
inline T* PlaneRow(AVFrame* f, int plane, int y) {
  return reinterpret_cast<T*>(f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane]);
}

// Interleaved pixels of four samples: row Y begins STRIDE bytes after row Y - 1, and a
// pixel's R, G, B and A sit at AT[0..3] within it (an Image's RGBA, a host world's layout).
struct Pixels {
  unsigned char* base;
  size_t stride;
  int width;
  int at[4];
  template <class T>
  T* Row(int y) const {
    return reinterpret_cast<T*>(base + static_cast<size_t>(y) * stride);
  }
};

// Rows Y0..Y1 of planar G, B, R (, A) into PX, each sample through MAP; OPAQUE fills alpha
// where the planes have none.
template <class Sample, class Px, class Map>
void PlanarRowsToPixels(const AVFrame* p, bool alpha, const Pixels& px, Map map, Px opaque, int y0,
                        int y1) {
  static constexpr int kPlane[4] = {2, 0, 1, 3};  // R, G, B, A in planar GBRA
  const int w = px.width;
  for (int y = y0; y < y1; ++y) {
    for (int c = 0; c < 4; ++c) {
      Px* __restrict dst = px.Row<Px>(y) + px.at[c];
      if (c == 3 && !alpha) {
        for (int x = 0; x < w; ++x) dst[4 * x] = opaque;
        continue;
      }
      const Sample* __restrict src = PlaneRow<Sample>(p, kPlane[c], y);
      for (int x = 0; x < w; ++x) dst[4 * x] = map(src[x]);
    }
  }
}

// Rows Y0..Y1 of PX into the first PLANES planes of planar G, B, R (, A), each sample through
// MAP; OPAQUE fills the alpha plane where the pixels have no alpha.
template <class Sample, class Px, class Map>
void PixelRowsToPlanar(const Pixels& px, bool hasAlpha, AVFrame* p, int planes, Sample opaque,
                       Map map, int y0, int y1) {
  static constexpr int kChannel[4] = {1, 2, 0, 3};  // planar G, B, R, A from RGBA
  const int w = px.width;
  for (int y = y0; y < y1; ++y) {
    for (int plane = 0; plane < planes; ++plane) {
      const int c = kChannel[plane];
      Sample* __restrict dst = PlaneRow<Sample>(p, plane, y);
      if (c == 3 && !hasAlpha) {
        std::fill(dst, dst + w, opaque);
        continue;
      }
      const Px* __restrict src = px.Row<Px>(y) + px.at[c];
      for (int x = 0; x < w; ++x) dst[x] = static_cast<Sample>(map(src[4 * x]));
    }
  }
}

// An Image's rows as Pixels (written only where IMG is not const to the caller).
inline Pixels PixelsOf(const Image& img) {
  return {const_cast<unsigned char*>(img.bytes.data()),
          static_cast<size_t>(img.width) * 4 * img.SampleSize(),
          img.width,
          {0, 1, 2, 3}};
}

// Sample scaling between a planar frame of B bits (or float) and an Image.
struct Scale {
  std::uint32_t from, to;  // maxima
  std::uint32_t operator()(std::uint32_t v) const {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(v) * to + from / 2) / from);
  }
};

inline std::uint32_t ImageMax(Depth d) { return d == Depth::U8 ? 255u : 65535u; }

inline std::uint32_t FloatToInt(float x, std::uint32_t max) {
  if (!(x > 0.0f)) return 0;  // NaNs become 0
  if (x >= 1.0f) return max;
  return static_cast<std::uint32_t>(x * static_cast<float>(max) + 0.5f);
}

}  // namespace ovalith::video::rows
