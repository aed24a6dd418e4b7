// Converter: decoded frames into RGBA Images of the render depth and Images back into frames of
// the encoder's format, through planar RGB and the scaler.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "cli/files/AtomicFile.h"
#include "cli/files/Errors.h"
#include "cli/files/Paths.h"
#include "cli/video/FrameConvert.h"
#include "cli/video/FrameRows.h"
#include "cli/video/FrameScalers.h"
#include "headless/FrameRgba.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace ovalith::video {
namespace fs = std::filesystem;

using namespace rows;

namespace {

// Integer samples of MAX into the Image's depth, by a table of Scale's values: the same
// numbers, without a division each.
template <class Sample, class To>
void IntsToImage(const AVFrame* p, bool alpha, Image& img, std::uint32_t max) {
  // Row length and stride come from the Image, the plane strides from the frame, so P must be at
  // least as wide and high as IMG.
  const Pixels px = PixelsOf(img);
  // To has to be the sample type of img.depth, which the caller picks; for a U16 Image this is
  // 65535.
  const auto opaque = static_cast<To>(ImageMax(img.depth));
  // Frames with an alpha plane are left out because the word below has a constant alpha of 255; at
  // 8 bits they take the plain copy further down.
  if (sizeof(Sample) == 1 && sizeof(To) == 1 && max == 255 && !alpha) {
    // 8-bit planes into 8-bit RGBA, the preview's every frame: a pixel at a time as one word,
    // which the compiler makes vector code of (a third of the time channel by channel takes).
    const std::uint32_t one = 1;
    // The lowest-addressed byte of the value 1 is 1 only on a little-endian machine, which decides
    // the order the word is packed in.
    const bool little = *reinterpret_cast<const unsigned char*>(&one) == 1;
    const int w = img.width, h = img.height;
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* __restrict g = PlaneRow<std::uint8_t>(p, 0, y);
      const std::uint8_t* __restrict b = PlaneRow<std::uint8_t>(p, 1, y);
      const std::uint8_t* __restrict r = PlaneRow<std::uint8_t>(p, 2, y);
      unsigned char* __restrict row = px.Row<unsigned char>(y);
      for (int x = 0; x < w; ++x) {
        // Memory must end up as R, G, B, A on either byte order. With R=1, G=2, B=3 the
        // little-endian word is 0xff030201, stored as bytes 01 02 03 ff.
        const std::uint32_t word =
            little ? 0xff000000u | std::uint32_t{b[x]} << 16 | std::uint32_t{g[x]} << 8 | r[x]
                   : std::uint32_t{r[x]} << 24 | std::uint32_t{g[x]} << 16 |
                         std::uint32_t{b[x]} << 8 | 0xffu;
        // The row is bytes, so the word goes in by memcpy, which needs neither alignment nor a
        // cast that breaks the aliasing rules.
        std::memcpy(row + 4 * static_cast<size_t>(x), &word, 4);
      }
    }
    return;
  }
  // Equal sample size is not enough: a 10-bit plane also sits in 16-bit words, but its maximum of
  // 1023 differs from 65535, so it goes on to the table.
  if (sizeof(Sample) == sizeof(To) && max == ImageMax(img.depth)) {
    // Samples of the Image's own depth: as they are.
    PlanarRowsToPixels<Sample, To>(
        p, alpha, px, [](Sample v) { return static_cast<To>(v); }, opaque, 0, img.height);
    return;
  }
  // Scale rounds to nearest: 10-bit 512 into 8 bits is (512 * 255 + 511) / 1023 = 128, and the
  // maximum lands exactly on the maximum.
  const Scale s{max, ImageMax(img.depth)};
  // One entry for each value from 0 to MAX inclusive, so 1024 for a 10-bit plane.
  std::vector<To> table(static_cast<size_t>(max) + 1);
  for (std::uint32_t v = 0; v <= max; ++v) table[v] = static_cast<To>(s(v));
  // A damaged frame can hold samples above its depth's maximum in the 16-bit words of a
  // 10- or 12-bit plane; they read as the maximum.
  const To* t = table.data();
  // The clamp keeps the index inside the table. The lambda holds a bare pointer, valid because the
  // table outlives this call.
  PlanarRowsToPixels<Sample, To>(
      p, alpha, px, [t, max](Sample v) { return t[std::min<std::uint32_t>(v, max)]; }, opaque, 0,
      img.height);
}

// Planar G, B, R (, A) into the Image's R, G, B, A.
void PlanarToImage(const AVFrame* p, Image& img) {
  // Sample type, alpha and depth are read from the frame's own format, so this serves a decoded
  // frame that is already planar as well as the scaler's result.
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(p->format));
  const bool isFloat = d->flags & AV_PIX_FMT_FLAG_FLOAT;
  const bool alpha = d->flags & AV_PIX_FMT_FLAG_ALPHA;
  const int bits = d->comp[0].depth;
  const std::uint32_t max = isFloat ? 0 : (1u << bits) - 1;  // float planes have no maximum
  const Pixels px = PixelsOf(img);
  const int h = img.height;
  // Float samples keep values outside 0..1 only in an F32 Image. For the integer depths FloatToInt
  // turns negatives and NaNs into 0 and anything from 1.0 up into the maximum.
  if (isFloat) {
    if (img.depth == Depth::F32)
      PlanarRowsToPixels<float, float>(
          p, alpha, px, [](float v) { return v; }, 1.0f, 0, h);
    else if (img.depth == Depth::U16)
      PlanarRowsToPixels<float, std::uint16_t>(
          p, alpha, px, [](float v) { return static_cast<std::uint16_t>(FloatToInt(v, 65535)); },
          65535, 0, h);
    else
      PlanarRowsToPixels<float, std::uint8_t>(
          p, alpha, px, [](float v) { return static_cast<std::uint8_t>(FloatToInt(v, 255)); }, 255,
          0, h);
  } else if (img.depth == Depth::F32) {
    // Clamped before the division, so an integer plane never gives more than 1.0; 10-bit 1023
    // gives exactly 1.0.
    const auto f = [max](std::uint32_t v) {
      return static_cast<float>(std::min(v, max)) / static_cast<float>(max);
    };
    // Planes of up to 8 bits hold a byte a sample, deeper ones a 16-bit word. Reading with the
    // wrong type would misplace every sample after the first, hence the same split in each branch.
    if (bits <= 8)
      PlanarRowsToPixels<std::uint8_t, float>(p, alpha, px, f, 1.0f, 0, h);
    else
      PlanarRowsToPixels<std::uint16_t, float>(p, alpha, px, f, 1.0f, 0, h);
  } else if (img.depth == Depth::U16) {
    if (bits <= 8)
      IntsToImage<std::uint8_t, std::uint16_t>(p, alpha, img, max);
    else
      IntsToImage<std::uint16_t, std::uint16_t>(p, alpha, img, max);
  } else {
    if (bits <= 8)
      IntsToImage<std::uint8_t, std::uint8_t>(p, alpha, img, max);
    else
      IntsToImage<std::uint16_t, std::uint8_t>(p, alpha, img, max);
  }
}

// The Image's integer samples into planes of MAX, by a table of Scale's values.
template <class From, class Sample>
void IntsFromImage(const Image& img, AVFrame* p, int planes, std::uint32_t max) {
  // ImageMax answers 65535 for F32 too, so only U8 and U16 Images may come here; ImageToPlanar
  // handles F32 itself.
  const std::uint32_t from = ImageMax(img.depth);
  const Scale s{from, max};
  // The table covers every value a From can hold, 256 or 65536 entries, so the lookup needs no
  // clamp. Going from 8 to 10 bits, 128 becomes (128 * 1023 + 127) / 255 = 514.
  std::vector<Sample> table(static_cast<size_t>(from) + 1);
  for (std::uint32_t v = 0; v <= from; ++v) table[v] = static_cast<Sample>(s(v));
  const Sample* t = table.data();
  PixelRowsToPlanar<Sample, From>(
      PixelsOf(img), img.hasAlpha, p, planes, static_cast<Sample>(max),
      [t](From v) { return t[v]; }, 0, img.height);
}

// The reverse of PlanarToImage. P must already have its format and buffers, since the format
// chooses the sample type and the planes are written in place.
void ImageToPlanar(const Image& img, AVFrame* p) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(p->format));
  const bool isFloat = d->flags & AV_PIX_FMT_FLAG_FLOAT;
  const bool alpha = d->flags & AV_PIX_FMT_FLAG_ALPHA;
  const int bits = d->comp[0].depth;
  const std::uint32_t max = isFloat ? 0 : (1u << bits) - 1;  // float planes have no maximum
  // With three planes the Image's alpha is dropped; with four, an Image without alpha gets an
  // opaque plane.
  const int planes = alpha ? 4 : 3;
  const Pixels px = PixelsOf(img);
  const int h = img.height;
  if (isFloat) {
    const float top = static_cast<float>(ImageMax(img.depth));
    // Maps the integer maximum to 1.0, for U8 and U16 Images; F32 samples are copied unchanged
    // instead.
    const auto f = [top](std::uint32_t v) { return static_cast<float>(v) / top; };
    if (img.depth == Depth::F32)
      PixelRowsToPlanar<float, float>(
          px, img.hasAlpha, p, planes, 1.0f, [](float v) { return v; }, 0, h);
    else if (img.depth == Depth::U8)
      PixelRowsToPlanar<float, std::uint8_t>(px, img.hasAlpha, p, planes, 1.0f, f, 0, h);
    else
      PixelRowsToPlanar<float, std::uint16_t>(px, img.hasAlpha, p, planes, 1.0f, f, 0, h);
    return;
  }
  // Rounds to nearest and clamps: with a maximum of 255, 0.5 gives 127.5 + 0.5 = 128.
  const auto fromFloat = [max](float v) { return FloatToInt(v, max); };
  if (bits <= 8) {
    if (img.depth == Depth::F32)
      PixelRowsToPlanar<std::uint8_t, float>(px, img.hasAlpha, p, planes, 255, fromFloat, 0, h);
    else if (img.depth == Depth::U8)
      IntsFromImage<std::uint8_t, std::uint8_t>(img, p, planes, max);
    else
      IntsFromImage<std::uint16_t, std::uint8_t>(img, p, planes, max);
  } else {
    if (img.depth == Depth::F32)
      PixelRowsToPlanar<std::uint16_t, float>(px, img.hasAlpha, p, planes,
                                              static_cast<std::uint16_t>(max), fromFloat, 0, h);
    else if (img.depth == Depth::U8)
      IntsFromImage<std::uint8_t, std::uint16_t>(img, p, planes, max);
    else
      IntsFromImage<std::uint16_t, std::uint16_t>(img, p, planes, max);
  }
}

}  // namespace

// Only the frame structure is made here; its pixel buffers come and go within each conversion.
Converter::Converter() : planar_(av_frame_alloc()) {}

Converter::~Converter() { av_frame_free(&planar_); }

// Reads FRAME directly when its format is already the planar one, in which case TAGS play no part;
// otherwise it goes through planar_ first. Both ways end in PlanarToImage. Since planar_ and the
// cached scaler are members, one Converter must not run two conversions at once.
Image Converter::ToImage(const AVFrame* frame, Depth depth, const ColorTags& tags) {
  const auto fmt = static_cast<AVPixelFormat>(frame->format);
  const PixelLayout l = LayoutOf(fmt);
  const AVPixelFormat planar = PlanarFor(l.bits, l.isFloat, l.hasAlpha);
  const AVFrame* src = frame;
  if (fmt != planar) {
    // The context belongs to in_ and is replaced when the key changes, for example on a new frame
    // size or declared matrix, so it is looked up for each frame and not freed here.
    SwsContext* s = in_.Lookup(ReadingKey(frame, planar, tags, threads_));
    AllocFrame(planar_, planar, frame->width, frame->height);
    if (threads_ > 1) {
      // The scaler's own slice threads, which sws_scale_frame drives.
      const int rc = sws_scale_frame(s, planar_, frame);
      if (rc < 0) throw RunError("FFmpeg could not convert a frame (" + Why(rc) + ")");
    } else {
      sws_scale(s, frame->data, frame->linesize, 0, frame->height, planar_->data,
                planar_->linesize);
    }
    src = planar_;
  }
  Image img(frame->width, frame->height, depth);
  // Agrees with the planar format's alpha, because PlanarFor was given the same flag.
  img.hasAlpha = l.hasAlpha;
  PlanarToImage(src, img);
  // Harmless when the scaler was skipped and planar_ is empty; the caller's frame is left alone.
  av_frame_unref(planar_);  // not kept between frames: a worker holds only what is in flight
  return img;
}

// The mirror of ToImage: pixels are unpacked straight into OUT when FMT is planar RGB, else into
// planar_ and then scaled into OUT.
void Converter::FromImage(const Image& img, AVPixelFormat fmt, const ColorTags& tags,
                          AVFrame* out) {
  const PixelLayout l = LayoutOf(fmt);
  const AVPixelFormat planar = PlanarFor(l.bits, l.isFloat, l.hasAlpha);
  if (fmt == planar) {
    AllocFrame(out, fmt, img.width, img.height);
    ImageToPlanar(img, out);
  } else {
    AllocFrame(planar_, planar, img.width, img.height);
    // Has to be complete before the scaler runs, which reads planar_ as its source.
    ImageToPlanar(img, planar_);
    SwsContext* s = out_.Lookup(WritingKey(img.width, img.height, planar, fmt, tags, threads_));
    AllocFrame(out, fmt, img.width, img.height);
    if (threads_ > 1) {
      const int rc = sws_scale_frame(s, out, planar_);
      if (rc < 0) throw RunError("FFmpeg could not convert a frame (" + Why(rc) + ")");
    } else {
      sws_scale(s, planar_->data, planar_->linesize, 0, img.height, out->data, out->linesize);
    }
    av_frame_unref(planar_);
  }
  // Comes last because StampTags reads the format of OUT to tell RGB from YUV, and that is set by
  // the allocation above.
  StampTags(out, tags);
}

}  // namespace ovalith::video
