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

// A scaler from one format to another at one size, with the colour matrices set; rebuilt when
// any of it changes.
ScalerKey Key(int w, int h, AVPixelFormat src, AVPixelFormat dst, int cs, int srcFull, int dstFull,
              int threads) {
  return {w, h, src, dst, cs, srcFull, dstFull, threads};
}

SwsContext* MakeScaler(const ScalerKey& k) {
  SwsContext* s = sws_alloc_context();
  if (!s) throw RunError("out of memory for the colour converter");
  av_opt_set_int(s, "srcw", k[0], 0);
  av_opt_set_int(s, "srch", k[1], 0);
  av_opt_set_int(s, "src_format", k[2], 0);
  av_opt_set_int(s, "dstw", k[0], 0);
  av_opt_set_int(s, "dsth", k[1], 0);
  av_opt_set_int(s, "dst_format", k[3], 0);
  if (k[7] > 1) av_opt_set_int(s, "threads", k[7], 0);
  // No scaling happens: the flags choose accurate rounding and full-resolution chroma, and no
  // dither, so that the same frame always converts to the same values.
  av_opt_set_int(s, "sws_flags",
                 SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, 0);
  av_opt_set(s, "sws_dither", "none", 0);
  if (sws_init_context(s, nullptr, nullptr) < 0) {
    sws_freeContext(s);
    throw RunError(std::string("FFmpeg cannot convert ") +
                   Name(av_get_pix_fmt_name(static_cast<AVPixelFormat>(k[2]))) + " to " +
                   Name(av_get_pix_fmt_name(static_cast<AVPixelFormat>(k[3]))));
  }
  const int* table = sws_getCoefficients(k[4]);
  sws_setColorspaceDetails(s, table, k[5], table, k[6], 0, 1 << 16, 1 << 16);
  return s;
}

SwsContext* Scaler(SwsContext*& cache, ScalerKey& cachedKey, const ScalerKey& k) {
  if (!cache || cachedKey != k) {
    sws_freeContext(cache);
    cache = nullptr;
    cache = MakeScaler(k);
    cachedKey = k;
  }
  return cache;
}

}  // namespace ovalith::video
