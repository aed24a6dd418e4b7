// Frames to and from interleaved RGBA samples at file scale, and the 8-bit pictures of them
// that the overlay drawings are made over. One place for every conversion between a file's
// levels and a host's world.
//
// File scale: 8-bit 0..255, 16-bit 0..65535, float with white at 1.0; alpha is a channel like
// the others (a file without alpha is given as opaque). The 16-bit world holds white at 32768:
// a file level v enters as (v * 32768 + 32767) / 65535 and a world level e leaves as
// (e * 65535 + 16384) / 32768 in integer arithmetic, so every world level survives the round
// trip and a file level moves at most one step; world levels above white leave as white. 8-bit
// and float samples are copied as they are; only the channel order changes.
//
// Pictures: 8-bit RGBA for viewing. A 16-bit file level v shows as (v * 255 + 32767) / 65535;
// a float as v * 255 rounded (in float), below 0 as 0 and from 1 up as 255.
#pragma once

#include <cstddef>
#include <cstdint>

#include "headless/Headless.h"
#include "headless/Interaction.h"

namespace headless {

enum class SampleType { U8, U16, F32 };
// Bytes of one sample: 1, 2 or 4 (float).
constexpr std::size_t BytesPerSample(SampleType t) {
  return t == SampleType::U8 ? 1 : t == SampleType::U16 ? 2 : 4;
}

// What a pixel kind is, in one row per kind.
struct PixelKindInfo {
  PixelKind kind;
  const char* name;             // "8-bit ARGB", "BGRA 32f", ...
  std::size_t bytes;            // per pixel
  SampleType samples;           // the file-scale samples it is filled from and read back as
  int red, green, blue, alpha;  // position of each channel within the pixel
  PrPixelFormat format;         // reported by the pixel format suite; 0 for the ARGB kinds
};
const PixelKindInfo& InfoOf(PixelKind kind);

inline std::uint16_t FileToWorld16(std::uint32_t v) {
  return static_cast<std::uint16_t>((v * 32768u + 32767u) / 65535u);
}
inline std::uint16_t WorldToFile16(std::uint32_t e) {
  if (e > 32768u) e = 32768u;
  return static_cast<std::uint16_t>((e * 65535u + 16384u) / 32768u);
}

// FRAME's pixels from WIDTH x HEIGHT interleaved RGBA samples of InfoOf(kind).samples (rows
// packed, the frame's size), and back.
void FromRgba(Frame& frame, const void* rgba);
void ToRgba(const Frame& frame, void* rgba);

// The 8-bit RGBA picture, for display, of interleaved RGBA samples (rows packed) of sample
// type TYPE at file scale.
RgbaImage PictureOf(const void* rgba, SampleType type, int width, int height);

}  // namespace headless
