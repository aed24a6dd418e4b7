// The scaler contexts of the frame conversions: made with the flags that make a conversion
// exact and repeatable, and kept while the frames stay alike.
#include "cli/video/FrameScalers.h"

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

int SwsColorspace(AVColorSpace m) {
  switch (m) {
    case AVCOL_SPC_FCC:
      return SWS_CS_FCC;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M:
      return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    default:
      return SWS_CS_ITU709;
  }
}

// Planar RGB at the given sample layout: the form frames take between the scaler and Images.
AVPixelFormat PlanarFor(int bits, bool isFloat, bool alpha) {
  if (isFloat) return alpha ? AV_PIX_FMT_GBRAPF32 : AV_PIX_FMT_GBRPF32;
  if (bits <= 8) return alpha ? AV_PIX_FMT_GBRAP : AV_PIX_FMT_GBRP;
  if (bits <= 9 && !alpha) return AV_PIX_FMT_GBRP9;
  if (bits <= 10) return alpha ? AV_PIX_FMT_GBRAP10 : AV_PIX_FMT_GBRP10;
  if (bits <= 12) return alpha ? AV_PIX_FMT_GBRAP12 : AV_PIX_FMT_GBRP12;
  if (bits <= 14 && !alpha) return AV_PIX_FMT_GBRP14;
  return alpha ? AV_PIX_FMT_GBRAP16 : AV_PIX_FMT_GBRP16;
}

ScalerKey ReadingKey(const AVFrame* frame, AVPixelFormat planar, const ColorTags& tags,
                     int threads) {
  const auto fmt = static_cast<AVPixelFormat>(frame->format);
  AVColorSpace matrix = frame->colorspace;
  if (matrix == AVCOL_SPC_UNSPECIFIED || matrix == AVCOL_SPC_RESERVED) matrix = tags.matrix;
  AVColorRange range = frame->color_range;
  if (range == AVCOL_RANGE_UNSPECIFIED) range = tags.range;
  // The scaler takes the range from the colourspace details set after it, also for the
  // full-range "yuvj" formats.
  if (FullRangeFormat(fmt)) range = AVCOL_RANGE_JPEG;
  ScalerKey k;
  k.width = frame->width;
  k.height = frame->height;
  k.from = fmt;
  k.to = planar;
  k.matrix = SwsColorspace(matrix);
  k.fromFull = range == AVCOL_RANGE_JPEG;
  k.toFull = true;
  k.threads = threads;
  return k;
}

ScalerKey WritingKey(int w, int h, AVPixelFormat planar, AVPixelFormat fmt, const ColorTags& tags,
                     int threads) {
  ScalerKey k;
  k.width = w;
  k.height = h;
  k.from = planar;
  k.to = fmt;
  k.matrix = SwsColorspace(tags.matrix);
  k.fromFull = true;
  k.toFull = tags.range == AVCOL_RANGE_JPEG;
  k.threads = threads;
  return k;
}

void StampTags(AVFrame* out, const ColorTags& tags) {
  out->color_primaries = tags.primaries;
  out->color_trc = tags.transfer;
  out->colorspace =
      LayoutOf(static_cast<AVPixelFormat>(out->format)).isRgb ? AVCOL_SPC_RGB : tags.matrix;
  out->color_range = tags.range;
  out->chroma_location = tags.chromaLocation;
}

namespace {

// A scaler from one format to another at one size, with the colour matrices set.
SwsContext* MakeScaler(const ScalerKey& k) {
  SwsContext* s = sws_alloc_context();
  if (!s) throw RunError("out of memory for the colour converter");
  av_opt_set_int(s, "srcw", k.width, 0);
  av_opt_set_int(s, "srch", k.height, 0);
  av_opt_set_int(s, "src_format", k.from, 0);
  av_opt_set_int(s, "dstw", k.width, 0);
  av_opt_set_int(s, "dsth", k.height, 0);
  av_opt_set_int(s, "dst_format", k.to, 0);
  if (k.threads > 1) av_opt_set_int(s, "threads", k.threads, 0);
  // No scaling happens: the flags choose accurate rounding and full-resolution chroma, and no
  // dither, so that the same frame always converts to the same values.
  av_opt_set_int(s, "sws_flags",
                 SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, 0);
  av_opt_set(s, "sws_dither", "none", 0);
  if (sws_init_context(s, nullptr, nullptr) < 0) {
    sws_freeContext(s);
    throw RunError(std::string("FFmpeg cannot convert ") + Name(av_get_pix_fmt_name(k.from)) +
                   " to " + Name(av_get_pix_fmt_name(k.to)));
  }
  const int* table = sws_getCoefficients(k.matrix);
  sws_setColorspaceDetails(s, table, k.fromFull ? 1 : 0, table, k.toFull ? 1 : 0, 0, 1 << 16,
                           1 << 16);
  return s;
}

}  // namespace

ScalerCache::~ScalerCache() { sws_freeContext(context_); }

ScalerCache::ScalerCache(ScalerCache&& o) noexcept
    : context_(std::exchange(o.context_, nullptr)), key_(o.key_) {}

ScalerCache& ScalerCache::operator=(ScalerCache&& o) noexcept {
  if (this != &o) {
    sws_freeContext(context_);
    context_ = std::exchange(o.context_, nullptr);
    key_ = o.key_;
  }
  return *this;
}

SwsContext* ScalerCache::Lookup(const ScalerKey& key) {
  if (!context_ || key_ != key) {
    sws_freeContext(context_);
    context_ = nullptr;
    context_ = MakeScaler(key);
    key_ = key;
  }
  return context_;
}

}  // namespace ovalith::video
