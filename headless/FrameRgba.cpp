/*
 * Moves samples between a frame's channel order and packed RGBA, and reduces RGBA samples to 8
 * bits for viewing. For frames, the kind's table row selects the sample type in Dispatch, and
 * Convert then walks the rows using the channel positions from that row. Pictures take a separate
 * path that starts from RGBA samples and involves no frame.
 */
#include "headless/FrameRgba.h"

#include <stdexcept>

namespace headless {
namespace {

// The four numbers after the sample type are the places of red, green, blue and alpha, counted in
// samples rather than bytes. InfoOf searches by kind, so the order of rows is free.
constexpr PixelKindInfo kKinds[] = {
    {PixelKind::ARGB8, "8-bit ARGB", sizeof(PF_Pixel), SampleType::U8, 1, 2, 3, 0, 0},
    {PixelKind::ARGB16, "16-bit ARGB", sizeof(PF_Pixel16), SampleType::U16, 1, 2, 3, 0, 0},
    {PixelKind::BGRA8, "BGRA 8u", 4, SampleType::U8, 2, 1, 0, 3, PrPixelFormat_BGRA_4444_8u},
    {PixelKind::BGRA32f, "BGRA 32f", 4 * sizeof(float), SampleType::F32, 2, 1, 0, 3,
     PrPixelFormat_BGRA_4444_32f},
};

// File sample to world sample and back, per sample type of the world.
struct Copy {
  template <class T>
  static T In(T v) {
    return v;
  }
  template <class T>
  static T Out(T v) {
    return v;
  }
};
// World levels are coarser than file levels: file level 1 enters as 1 and leaves as 2, which
// enters as 1 again.
struct Deep {
  static std::uint16_t In(std::uint16_t v) { return FileToWorld16(v); }
  static std::uint16_t Out(std::uint16_t e) { return WorldToFile16(e); }
};

template <class T, class Map, bool kIn>
void Convert(const PixelKindInfo& k, Frame& frame, T* rgba) {
  // For BGRA8 this is {2, 1, 0, 3}, so file samples 10, 20, 30, 40 are stored as 30, 20, 10, 40.
  const int at[4] = {k.red, k.green, k.blue, k.alpha};
  const std::size_t w = static_cast<std::size_t>(frame.width());
  for (A_long y = 0; y < frame.height(); ++y) {
    // Frame rows are rowbytes apart while file rows are packed, so padding is skipped and left
    // untouched.
    T* px = reinterpret_cast<T*>(frame.bytes() + static_cast<std::size_t>(y) * frame.rowbytes());
    T* file = rgba + static_cast<std::size_t>(y) * w * 4;
    for (std::size_t x = 0; x < w; ++x, px += 4, file += 4)
      for (int c = 0; c < 4; ++c) {
        if constexpr (kIn)
          px[at[c]] = Map::In(file[c]);
        else
          file[c] = Map::Out(px[at[c]]);
      }
  }
}

template <bool kIn>
void Dispatch(Frame& frame, void* rgba) {
  const PixelKindInfo& k = InfoOf(frame.kind());
  switch (k.samples) {
    case SampleType::U8:
      return Convert<std::uint8_t, Copy, kIn>(k, frame, static_cast<std::uint8_t*>(rgba));
    case SampleType::U16:
      return Convert<std::uint16_t, Deep, kIn>(k, frame, static_cast<std::uint16_t*>(rgba));
    case SampleType::F32:
      return Convert<float, Copy, kIn>(k, frame, static_cast<float*>(rgba));
  }
}

std::uint8_t Show(std::uint8_t v) { return v; }
std::uint8_t Show(std::uint16_t v) {
  // Half of the divisor is added to round: 32768 gives 8388607 / 65535, which is 128.
  return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
}
std::uint8_t Show(float v) {
  // Written as a negation so that NaN also gives 0 and never reaches the cast.
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
}

template <class T>
RgbaImage Picture(const T* rgba, int width, int height) {
  RgbaImage img;
  img.width = width;
  img.height = height;
  img.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = Show(rgba[i]);
  return img;
}

}  // namespace

const PixelKindInfo& InfoOf(PixelKind kind) {
  for (const PixelKindInfo& k : kKinds)
    if (k.kind == kind) return k;
  throw std::invalid_argument("unknown pixel kind");
}

void FromRgba(Frame& frame, const void* rgba) { Dispatch<true>(frame, const_cast<void*>(rgba)); }

// The const_cast only lets both directions share Dispatch; with kIn false the frame is read and
// never written.
void ToRgba(const Frame& frame, void* rgba) { Dispatch<false>(const_cast<Frame&>(frame), rgba); }

RgbaImage PictureOf(const void* rgba, SampleType type, int width, int height) {
  switch (type) {
    case SampleType::U8:
      return Picture(static_cast<const std::uint8_t*>(rgba), width, height);
    case SampleType::U16:
      return Picture(static_cast<const std::uint16_t*>(rgba), width, height);
    case SampleType::F32:
      break;
  }
  // Placed after the switch so that every path returns a picture.
  return Picture(static_cast<const float*>(rgba), width, height);
}

}  // namespace headless
