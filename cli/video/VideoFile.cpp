/*
 * Reads a clip's frames and packets through FFmpeg, writes a new clip from them, and converts
 * frames to and from the program's Images and host worlds. Reader opens and checks the file, then
 * Next hands out decoded frames and the packets of kept streams until End. Writer is built first,
 * gets its other streams and metadata, then Begin, the frames and packets, and Commit, which
 * finishes, re-reads and renames a temporary file. Both converters go through planar RGB, using
 * FFmpeg's scaler where the file's format differs. Failures leave as exceptions whose text quotes
 * the last line FFmpeg logged, found through a thread-local pointer or a context's opaque field.
 */
#include "cli/video/VideoFile.h"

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
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "cli/files/AtomicFile.h"
#include "cli/files/Errors.h"
#include "cli/files/Paths.h"
#include "cli/module/Keys.h"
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

namespace {

// The thread's reader or writer: lines logged from a context that carries no state of its own
// (the I/O layer, the probe's decoders, the scaler) count as its.
thread_local LogState* t_current = nullptr;

bool ShowFfmpegLog() {
  // Read at the first call and kept for the process, so a later change of the environment has no
  // effect. The initialisation of a local static is thread-safe, which matters because FFmpeg may
  // log from its worker threads.
  static const bool show = std::getenv("OVALITH_FFMPEG_LOG") != nullptr;
  return show;
}

// The state a context logs to: format and codec contexts carry their reader's or writer's in
// their opaque field (a frame-threaded decoder's copies of its context too).
LogState* StateOf(void* avcl) {
  if (avcl) {
    // FFmpeg's logging contract makes a pointer to an AVClass the first member of a struct passed
    // to av_log, so the first word can be read before the struct's type is known.
    const AVClass* cls = *static_cast<const AVClass* const*>(avcl);
    void* opaque = nullptr;
    // Comparing the class pointer proves the struct's type before the cast below reads its opaque
    // field. Structs of another class, such as a scaler or a codec's private options, skip both
    // branches and fall to the thread's state.
    if (cls == avformat_get_class())
      opaque = static_cast<AVFormatContext*>(avcl)->opaque;
    else if (cls == avcodec_get_class())
      opaque = static_cast<AVCodecContext*>(avcl)->opaque;
    // A non-null opaque is taken to be a LogState. Code that sets the opaque field of a format or
    // codec context in this process must therefore store a LogState there, or null.
    if (opaque) return static_cast<LogState*>(opaque);
  }
  // Null when no LogScope is alive on this thread; KeepLog then has nowhere to keep the line and
  // drops it.
  return t_current;
}

// FFmpeg's log goes nowhere unless OVALITH_FFMPEG_LOG is set; the last warning or error of each
// reader and writer is kept and quoted in its messages, which say what to do.
extern "C" void KeepLog(void* avcl, int level, const char* fmt, va_list args) {
  // May be null, and is tested before each use below.
  LogState* state = StateOf(avcl);
  if (ShowFfmpegLog() && !(state && state->quiet)) {
    // A va_list can be walked once. The default callback gets a copy, because av_log_format_line
    // below still needs the arguments from their start.
    va_list copy;
    va_copy(copy, args);
    av_log_default_callback(avcl, level, fmt, copy);
    va_end(copy);
  }
  // FFmpeg's levels fall as severity rises: an error is below AV_LOG_WARNING and passes, while
  // info and debug lines are above it and end here.
  if (level > AV_LOG_WARNING || !state) return;
  // A longer message is cut to 511 characters and its terminator by av_log_format_line, which
  // respects the size it is given.
  char line[512];
  int prefix = 0;  // no "[demuxer @ 0x...]": the message names the file itself
  av_log_format_line(avcl, level, fmt, args, line, sizeof line, &prefix);
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // A line that held just a newline or spaces is empty by now. Skipping it keeps the last
  // meaningful line from being replaced by nothing.
  if (!s.empty()) state->Keep(std::move(s));
}

// Installs the callback at the first call and does nothing afterwards. FFmpeg has one log callback
// for the whole process, so the sorting by reader and writer has to happen inside KeepLog.
void QuietLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(KeepLog); });
}

// Taking clears the line, so one FFmpeg message is quoted in one error and does not turn up again
// in a later, unrelated one. Without a LogScope on this thread the result is an empty string.
std::string TakeLog() { return t_current ? t_current->Take() : std::string(); }

// Must run on the thread whose LogScope covers the failed call. The logged line is taken in either
// case but appended only when it does not already contain FFmpeg's own text for the code, which
// would say the same thing twice.
std::string Why(int code) {
  std::string why = AvError(code);
  const std::string log = TakeLog();
  if (!log.empty() && log.find(why) == std::string::npos) why += "; " + log;
  return why;
}

const char* Name(const char* s) { return s ? s : "unspecified"; }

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
    // BT.709 itself, an unspecified matrix and RGB all come here, so a clip without a matrix tag
    // converts as BT.709.
    default:
      return SWS_CS_ITU709;
  }
}

// Planar RGB at the given sample layout: the form frames take between the scaler and Images.
AVPixelFormat PlanarFor(int bits, bool isFloat, bool alpha) {
  // The bit depth is rounded up to the next planar RGB format in this list, so no precision is
  // lost. The 9- and 14-bit formats are taken only without alpha: 9 bits with alpha go to the
  // 10-bit format, 14 bits with alpha to the 16-bit one.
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
              int threads = 1) {
  // MakeScaler reads these by position: 0 and 1 the size, 2 and 3 the formats, 4 the matrix, 5 and
  // 6 the full-range flags, 7 the threads. ScaleWhole and BandScalers overwrite entries 7 and 1,
  // so a new order here must be carried into all of them.
  return {w, h, src, dst, cs, srcFull, dstFull, threads};
}

// The caller owns the result; Scaler stores it in a cache that the converters free in their
// destructors.
SwsContext* MakeScaler(const ScalerKey& k) {
  SwsContext* s = sws_alloc_context();
  if (!s) throw RunError("out of memory for the colour converter");
  // Source and destination get the same width and height, so the context converts samples and
  // resizes nothing.
  av_opt_set_int(s, "srcw", k[0], 0);
  av_opt_set_int(s, "srch", k[1], 0);
  av_opt_set_int(s, "src_format", k[2], 0);
  av_opt_set_int(s, "dstw", k[0], 0);
  av_opt_set_int(s, "dsth", k[1], 0);
  av_opt_set_int(s, "dst_format", k[3], 0);
  // A context with more than one thread has to be driven through sws_scale_frame, which is why the
  // callers choose between it and sws_scale by the same thread count.
  if (k[7] > 1) av_opt_set_int(s, "threads", k[7], 0);
  // No scaling happens: the flags choose accurate rounding and full-resolution chroma, and no
  // dither, so that the same frame always converts to the same values.
  av_opt_set_int(s, "sws_flags",
                 SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, 0);
  av_opt_set(s, "sws_dither", "none", 0);
  if (sws_init_context(s, nullptr, nullptr) < 0) {
    // The context is not in a cache yet, so it is released here before the exception leaves.
    sws_freeContext(s);
    throw RunError(std::string("FFmpeg cannot convert ") +
                   Name(av_get_pix_fmt_name(static_cast<AVPixelFormat>(k[2]))) + " to " +
                   Name(av_get_pix_fmt_name(static_cast<AVPixelFormat>(k[3]))));
  }
  const int* table = sws_getCoefficients(k[4]);
  // The same coefficient table serves both sides, and the two range flags say whether each side is
  // full range (1) or limited (0). The last three arguments are neutral: no brightness shift, and
  // contrast and saturation of 1.0 in 16.16 fixed point.
  sws_setColorspaceDetails(s, table, k[5], table, k[6], 0, 1 << 16, 1 << 16);
  return s;
}

SwsContext* Scaler(SwsContext*& cache, ScalerKey& cachedKey, const ScalerKey& k) {
  // The cache holds one scaler per slot. Frames that share format, size, matrix and range reuse
  // it, and a change in any one of these rebuilds it.
  if (!cache || cachedKey != k) {
    sws_freeContext(cache);
    // Cleared before MakeScaler, which may throw: the slot then holds null rather than a freed
    // pointer, and the owner's destructor can still free it. The key is stored after success for
    // the same reason.
    cache = nullptr;
    cache = MakeScaler(k);
    cachedKey = k;
  }
  return cache;
}

template <class T>
const T* PlaneRow(const AVFrame* f, int plane, int y) {
  // A line's size is in bytes, may exceed the width because of padding, and may be negative for a
  // picture stored bottom up. Hence the signed offset on a byte pointer before the cast to the
  // sample type.
  return reinterpret_cast<const T*>(f->data[plane] +
                                    static_cast<ptrdiff_t>(y) * f->linesize[plane]);
}
// The writable twin, chosen when the frame is not const.
template <class T>
T* PlaneRow(AVFrame* f, int plane, int y) {
  return reinterpret_cast<T*>(f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane]);
}

// Interleaved pixels of four samples: row Y begins STRIDE bytes after row Y - 1, and a
// pixel's R, G, B and A sit at AT[0..3] within it (an Image's RGBA, a host world's layout).
struct Pixels {
  // Borrowed: the Image or world that owns the memory must outlive this view.
  unsigned char* base;
  size_t stride;
  int width;
  // Counted in samples, not bytes, since it is added to a typed row pointer. A world that stores
  // A, R, G, B has {1, 2, 3, 0} here; an Image has {0, 1, 2, 3}.
  int at[4];
  template <class T>
  T* Row(int y) const {
    // T has to be the sample type actually stored, as the cast checks nothing.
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
    // One channel at a time, so that each inner loop reads one plane in sequence and writes every
    // fourth sample. The alpha test then runs once a row and not once a pixel.
    for (int c = 0; c < 4; ++c) {
      Px* __restrict dst = px.Row<Px>(y) + px.at[c];
      if (c == 3 && !alpha) {
        // Without this the alpha samples would keep whatever the destination held before.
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
  // The inverse of kPlane above. With PLANES at 3 the loop stops before the alpha entry, so alpha
  // in the pixels is dropped when the format has no plane for it.
  static constexpr int kChannel[4] = {1, 2, 0, 3};  // planar G, B, R, A from RGBA
  const int w = px.width;
  for (int y = y0; y < y1; ++y) {
    for (int plane = 0; plane < planes; ++plane) {
      const int c = kChannel[plane];
      Sample* __restrict dst = PlaneRow<Sample>(p, plane, y);
      // The pixels' fourth sample is not read when they are said to have no alpha, so it may hold
      // anything.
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
Pixels PixelsOf(const Image& img) {
  // The rows follow each other without padding: 1920 pixels with one-byte samples make a stride of
  // 1920 * 4 = 7680 bytes.
  return {const_cast<unsigned char*>(img.bytes.data()),
          static_cast<size_t>(img.width) * 4 * img.SampleSize(),
          img.width,
          {0, 1, 2, 3}};
}

// Sample scaling between a planar frame of B bits (or float) and an Image.
struct Scale {
  std::uint32_t from, to;  // maxima
  // Adding half of FROM before the division rounds to the nearest value. From 10 to 8 bits, 512
  // gives (512 * 255 + 511) / 1023 = 128; from 8 to 10 bits, 128 gives (128 * 1023 + 127) / 255 =
  // 514. Zero stays zero and the maximum maps to the maximum.
  std::uint32_t operator()(std::uint32_t v) const {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(v) * to + from / 2) / from);
  }
};

// A float depth also yields 65535 here, so callers branch off F32 before they scale by it.
std::uint32_t ImageMax(Depth d) { return d == Depth::U8 ? 255u : 65535u; }

std::uint32_t FloatToInt(float x, std::uint32_t max) {
  // Written as a negated comparison because a NaN compares false with everything, and converting
  // one to an integer is undefined.
  if (!(x > 0.0f)) return 0;  // NaNs become 0
  if (x >= 1.0f) return max;
  // Adding 0.5 before the truncation rounds to nearest: 0.5 with a maximum of 255 is 127.5 + 0.5
  // and gives 128. Values at or above 1 were already cut off, so the result cannot pass MAX.
  return static_cast<std::uint32_t>(x * static_cast<float>(max) + 0.5f);
}

// Integer samples of MAX into the Image's depth, by a table of Scale's values: the same
// numbers, without a division each.
template <class Sample, class To>
void IntsToImage(const AVFrame* p, bool alpha, Image& img, std::uint32_t max) {
  const Pixels px = PixelsOf(img);
  const auto opaque = static_cast<To>(ImageMax(img.depth));
  // The sizes are known at compile time but the branch is compiled for every instantiation, which
  // is why its body names byte types and not Sample and To. Planes with alpha are left to the
  // general path.
  if (sizeof(Sample) == 1 && sizeof(To) == 1 && max == 255 && !alpha) {
    // 8-bit planes into 8-bit RGBA, the preview's every frame: a pixel at a time as one word,
    // which the compiler makes vector code of (a third of the time channel by channel takes).
    const std::uint32_t one = 1;
    // The word is assembled from numbers, so the machine's byte order decides which end of it
    // comes first in memory. Both forms below store R, G, B, A.
    const bool little = *reinterpret_cast<const unsigned char*>(&one) == 1;
    const int w = img.width, h = img.height;
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* __restrict g = PlaneRow<std::uint8_t>(p, 0, y);
      const std::uint8_t* __restrict b = PlaneRow<std::uint8_t>(p, 1, y);
      const std::uint8_t* __restrict r = PlaneRow<std::uint8_t>(p, 2, y);
      unsigned char* __restrict row = px.Row<unsigned char>(y);
      for (int x = 0; x < w; ++x) {
        // For R 1, G 2, B 3 a little-endian machine builds 0xff030201 and stores the bytes 01 02
        // 03 ff.
        const std::uint32_t word =
            little ? 0xff000000u | std::uint32_t{b[x]} << 16 | std::uint32_t{g[x]} << 8 | r[x]
                   : std::uint32_t{r[x]} << 24 | std::uint32_t{g[x]} << 16 |
                         std::uint32_t{b[x]} << 8 | 0xffu;
        // A memcpy of four bytes needs no alignment and breaks no aliasing rule, and compilers
        // turn it into a single store.
        std::memcpy(row + 4 * static_cast<size_t>(x), &word, 4);
      }
    }
    return;
  }
  // Comparing the sample sizes alone would not do: a 10-bit plane also sits in 16-bit words, but
  // its maximum of 1023 differs from 65535 and sends it on to the table.
  if (sizeof(Sample) == sizeof(To) && max == ImageMax(img.depth)) {
    // Samples of the Image's own depth: as they are.
    PlanarRowsToPixels<Sample, To>(
        p, alpha, px, [](Sample v) { return static_cast<To>(v); }, opaque, 0, img.height);
    return;
  }
  const Scale s{max, ImageMax(img.depth)};
  // One entry for each legal value, so 1024 for a 10-bit plane. An index has to be clamped to MAX
  // before the lookup, as the mapping below does.
  std::vector<To> table(static_cast<size_t>(max) + 1);
  for (std::uint32_t v = 0; v <= max; ++v) table[v] = static_cast<To>(s(v));
  // A damaged frame can hold samples above its depth's maximum in the 16-bit words of a
  // 10- or 12-bit plane; they read as the maximum.
  const To* t = table.data();
  PlanarRowsToPixels<Sample, To>(
      p, alpha, px, [t, max](Sample v) { return t[std::min<std::uint32_t>(v, max)]; }, opaque, 0,
      img.height);
}

// Planar G, B, R (, A) into the Image's R, G, B, A.
void PlanarToImage(const AVFrame* p, Image& img) {
  // The frame must already be in one of the formats PlanarFor returns and have the Image's size.
  // The descriptor is used without a test, and the planes are read as G, B, R and perhaps A.
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(p->format));
  const bool isFloat = d->flags & AV_PIX_FMT_FLAG_FLOAT;
  const bool alpha = d->flags & AV_PIX_FMT_FLAG_ALPHA;
  const int bits = d->comp[0].depth;
  // 8 bits give 255, 10 bits 1023, 16 bits 65535. For float planes the zero is a placeholder, and
  // the integer branches that divide by it are not reached.
  const std::uint32_t max = isFloat ? 0 : (1u << bits) - 1;  // float planes have no maximum
  const Pixels px = PixelsOf(img);
  const int h = img.height;
  if (isFloat) {
    // Float to float copies the values as they are, so levels below 0 or above 1 survive. The two
    // integer depths go through FloatToInt, which clips them.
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
    // Clamped first, since a word of a 10- or 12-bit plane can exceed its depth's maximum; the
    // result stays between 0 and 1.
    const auto f = [max](std::uint32_t v) {
      return static_cast<float>(std::min(v, max)) / static_cast<float>(max);
    };
    // Planes of up to 8 bits store one byte a sample and deeper ones a 16-bit word. The same test
    // picks the sample type in all the integer branches of this function.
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
  const std::uint32_t from = ImageMax(img.depth);
  const Scale s{from, max};
  // One entry for each value the source type can hold, 256 or 65536, so every sample is a valid
  // index and no clamp is needed. Going from 8 to 10 bits, entry 255 holds 1023.
  std::vector<Sample> table(static_cast<size_t>(from) + 1);
  for (std::uint32_t v = 0; v <= from; ++v) table[v] = static_cast<Sample>(s(v));
  const Sample* t = table.data();
  PixelRowsToPlanar<Sample, From>(
      PixelsOf(img), img.hasAlpha, p, planes, static_cast<Sample>(max),
      [t](From v) { return t[v]; }, 0, img.height);
}

// The reverse of PlanarToImage. P must have been allocated in a planar RGB format at the Image's
// size, because just its planes are written; colour tags and times are left to the caller.
void ImageToPlanar(const Image& img, AVFrame* p) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(p->format));
  const bool isFloat = d->flags & AV_PIX_FMT_FLAG_FLOAT;
  const bool alpha = d->flags & AV_PIX_FMT_FLAG_ALPHA;
  const int bits = d->comp[0].depth;
  const std::uint32_t max = isFloat ? 0 : (1u << bits) - 1;  // float planes have no maximum
  // With three planes the Image's alpha is not written at all. With four, an Image without alpha
  // gets an opaque plane.
  const int planes = alpha ? 4 : 3;
  const Pixels px = PixelsOf(img);
  const int h = img.height;
  if (isFloat) {
    // Integers become 0 to 1 by division by the depth's maximum. A float Image does not use this
    // value and is copied unscaled.
    const float top = static_cast<float>(ImageMax(img.depth));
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
  // Float pixels are clipped to 0..1 and rounded to the plane's own maximum in one step, without a
  // detour through 16 bits. With a 10-bit plane 0.5 becomes 512.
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

void AllocFrame(AVFrame* f, AVPixelFormat fmt, int w, int h) {
  // Drops the previous buffer and also resets times and colour tags, so a caller sets those after
  // this call. FFmpeg reads the format and size fields to work out the buffer, hence they come
  // before av_frame_get_buffer.
  av_frame_unref(f);
  f->format = fmt;
  f->width = w;
  f->height = h;
  if (av_frame_get_buffer(f, 0) < 0) throw RunError("out of memory for a video frame");
}

std::string Extension(const std::string& path) {
  // Takes the last extension alone, dot included, in lower case: "Shot.MOV" gives ".mov". A path
  // without one gives an empty string, which matches no entry of the tables it is compared with.
  return Lower(fs::path(path).extension().string());
}

// "audio stream #1 (aac, 48000 Hz, stereo, eng)"
std::string StreamDescription(const AVStream* st) {
  // Reads just the codec parameters and metadata, so it works for a stream that has no decoder
  // here. Reader also uses the text when it refuses a damaged stream.
  const AVCodecParameters* p = st->codecpar;
  const char* type = av_get_media_type_string(p->codec_type);
  std::string s = std::string(type ? type : "data") + " stream #" + std::to_string(st->index) +
                  " (" + avcodec_get_name(p->codec_id);
  if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
    char layout[128] = "";
    av_channel_layout_describe(&p->ch_layout, layout, sizeof layout);
    s += ", " + std::to_string(p->sample_rate) + " Hz, " + layout;
  }
  if (const AVDictionaryEntry* lang = av_dict_get(st->metadata, "language", nullptr, 0))
    s += std::string(", ") + lang->value;
  return s + ")";
}

}  // namespace

// May be called from any thread FFmpeg logs on. The second search text leaves out its first letter
// so that both "Truncated" and "truncated" match.
void LogState::Keep(std::string line) {
  // Demuxers that meet the end of a cut-off file (Matroska, for one) only warn and end the
  // stream; the warning is what tells a truncated file from a complete one.
  const bool early = line.find("ended prematurely") != std::string::npos ||
                     line.find("runcated") != std::string::npos;
  std::lock_guard<std::mutex> lock(mutex_);
  last_ = std::move(line);
  // Sticky until TakeEndedEarly: later lines replace last_, but the fact that the file was cut off
  // must last until Reader::Next reaches the end and asks for it.
  endedEarly_ = endedEarly_ || early;
}

std::string LogState::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string s;
  // Swapping empties the stored line while the lock is held, so a line logged at the same moment
  // lands either in this result or in the next one.
  s.swap(last_);
  return s;
}

bool LogState::TakeEndedEarly() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reads and clears in one step under the lock, so one truncation is reported once.
  return std::exchange(endedEarly_, false);
}

// Remembers the state in force, so scopes can nest, for instance when one object's call runs
// inside another's. They must end in reverse order on the thread that made them, as local
// variables do, and the state must outlive the scope.
LogScope::LogScope(LogState* state) : previous_(t_current) {
  QuietLog();
  t_current = state;
}

LogScope::~LogScope() { t_current = previous_; }

std::string AvError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = "";
  // The return value is not needed: for a code FFmpeg has no text for, av_strerror still fills the
  // buffer with a generic line holding the number.
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Returns FFmpeg's result code; a playlist leaves as an exception instead. When
// avformat_open_input fails it frees a context the caller supplied and sets the pointer to null.
// After the exception the context is still the caller's to close.
int OpenInputFile(AVFormatContext** fmt, const std::string& path, const AVInputFormat* format) {
  // Demuxers that follow references to other resources.
  static const char* const kReferencing[] = {
      "hls", "dash", "concat", "webm_dash_manifest", "imf", "sdp", "rtsp", "rtp", "sap", "tee"};
  // A demuxer's name may be a comma list of aliases ("mov,mp4,m4a,3gp,3g2,mj2").
  const auto refers = [](const AVInputFormat* f) {
    // av_match_name compares whole entries of the comma list, so "rtp" does not match a demuxer
    // called "rtpdump".
    for (const char* r : kReferencing)
      if (av_match_name(r, f->name)) return true;
    return false;
  };
  // Built once: every other demuxer.
  static const std::string allowed = [&] {
    std::string list;
    void* it = nullptr;
    while (const AVInputFormat* f = av_demuxer_iterate(&it)) {
      if (refers(f)) continue;
      if (!list.empty()) list += ',';
      // The entire name goes in, aliases included, because the whitelist is matched against a
      // demuxer's name in the same comma-separated form.
      list += f->name;
    }
    return list;
  }();
  // Told apart from a damaged file before the open, whose refusal would only list the
  // demuxers allowed. The probe reads the file's first bytes, as the open's own probe does.
  if (!format) {
    // Zeroed padding past the data is part of the probe's contract, since probes may read a little
    // beyond the size they are told.
    std::vector<std::uint8_t> head(4096 + AVPROBE_PADDING_SIZE, 0);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(head.data()), 4096);
    AVProbeData pd{};
    pd.filename = path.c_str();
    pd.buf = head.data();
    // The count really read: a file shorter than 4096 bytes gives its length, and one that cannot
    // be opened gives 0. In that case the open below returns the error.
    pd.buf_size = static_cast<int>(in.gcount());
    // With a forced FORMAT this test is skipped, but the whitelist below still applies.
    if (const AVInputFormat* f = av_probe_input_format(&pd, 1); f && refers(f))
      throw RunError("'" + path + "' is a playlist or manifest (" +
                     (f->long_name ? f->long_name : f->name) +
                     "), which names other files or addresses; ovalith reads only a "
                     "self-contained clip: give the clip itself");
  }
  AVDictionary* opts = nullptr;
  // Limits the I/O to plain files, so a demuxer outside the list above that tried to follow a
  // network address would fail.
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  av_dict_set(&opts, "format_whitelist", allowed.c_str(), 0);
  const int rc = avformat_open_input(fmt, path.c_str(), format, &opts);
  // The open removes the options it used and leaves the rest in the dictionary, which stays the
  // caller's to free on success and on failure.
  av_dict_free(&opts);
  return rc;
}

bool IsVideoPath(const std::string& path) {
  static const std::set<std::string> kVideo = {
      ".mov",  ".mp4", ".m4v", ".mkv", ".mxf", ".avi", ".webm", ".mpg", ".mpeg", ".ts",
      ".m2ts", ".mts", ".nut", ".y4m", ".flv", ".ogv", ".3gp",  ".wmv", ".dv",   ".mk3d"};
  // Judged by the name alone, without touching the file; the lower-casing in Extension makes
  // "CLIP.MP4" count.
  return kVideo.count(Extension(path)) > 0;
}

std::string ColorSpaceOfTransfer(AVColorTransferCharacteristic transfer) {
  switch (transfer) {
    case AVCOL_TRC_BT709:
    case AVCOL_TRC_SMPTE170M:  // the same curve as BT.709
    case AVCOL_TRC_BT2020_10:
    case AVCOL_TRC_BT2020_12:
      return "Rec709";
    case AVCOL_TRC_IEC61966_2_1:
      return "sRGB";
    case AVCOL_TRC_LINEAR:
      return "linear";
    case AVCOL_TRC_GAMMA22:
      return "Gamma2.2";
    case AVCOL_TRC_GAMMA28:
      return "Gamma2.8";
    // PQ, HLG, log curves and an unspecified transfer come here, and the caller learns that there
    // is no name to use.
    default:
      return "";
  }
}

std::string DescribeTags(const ColorTags& t) {
  const auto name = [](const char* n, bool unspecified) {
    // FFmpeg has a name of its own for the unspecified value that can differ between the three
    // enums, so it is replaced by one word. Name covers values for which FFmpeg returns null.
    return unspecified ? std::string("unspecified") : std::string(Name(n));
  };
  // For an ordinary HD clip this gives "primaries bt709, transfer bt709, matrix bt709, limited
  // range". The chroma location is not part of the text.
  std::string s = "primaries " +
                  name(av_color_primaries_name(t.primaries), t.primaries == AVCOL_PRI_UNSPECIFIED) +
                  ", transfer " +
                  name(av_color_transfer_name(t.transfer), t.transfer == AVCOL_TRC_UNSPECIFIED) +
                  ", matrix " +
                  name(av_color_space_name(t.matrix), t.matrix == AVCOL_SPC_UNSPECIFIED) + ", ";
  s += t.range == AVCOL_RANGE_JPEG   ? "full range"
       : t.range == AVCOL_RANGE_MPEG ? "limited range"
                                     : "range unspecified";
  return s;
}

PixelLayout LayoutOf(AVPixelFormat fmt) {
  PixelLayout l;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
  // An unknown format, AV_PIX_FMT_NONE included, yields the default layout instead of failing, so
  // callers that care test the format first.
  if (!d) return l;
  l.bits = d->comp[0].depth;
  l.isFloat = d->flags & AV_PIX_FMT_FLAG_FLOAT;
  l.isRgb = d->flags & AV_PIX_FMT_FLAG_RGB;
  // One component is grey and two are grey with alpha. The RGB flag is looked at first, so an RGB
  // format is not taken for grey whatever its component count.
  l.isGray = !l.isRgb && d->nb_components <= 2;
  l.hasAlpha = d->flags & AV_PIX_FMT_FLAG_ALPHA;
  // Base-two logarithms of the chroma subsampling: 4:2:0 has 1 and 1, 4:2:2 has 1 and 0, 4:4:4 has
  // 0 and 0. ScalesInBands relies on the vertical one.
  l.log2ChromaW = d->log2_chroma_w;
  l.log2ChromaH = d->log2_chroma_h;
  return l;
}

Depth DepthOfLayout(const PixelLayout& l) {
  if (l.isFloat) return Depth::F32;
  // Integers of 9 bits and more share U16, so a 10-bit clip keeps its precision in the Image.
  return l.bits <= 8 ? Depth::U8 : Depth::U16;
}

std::string DescribeLayout(AVPixelFormat fmt) {
  const PixelLayout l = LayoutOf(fmt);
  std::string s;
  if (!l.isRgb && !l.isGray) {
    static const char* const kChroma[3][3] = {
        {"4:4:4", "4:4:0", "?"}, {"4:2:2", "4:2:0", "?"}, {"4:1:1", "?", "4:1:0"}};
    // The first index is the horizontal subsampling and the second the vertical: 4:2:2 has 1 and 0
    // and reads row 1, column 0. Values above 2 are capped to stay inside the table.
    s = std::string(kChroma[std::min(l.log2ChromaW, 2)][std::min(l.log2ChromaH, 2)]) + " ";
  }
  s += l.isFloat ? std::to_string(l.bits) + "-bit float" : std::to_string(l.bits) + "-bit";
  s += l.isRgb ? " RGB" : l.isGray ? " grey" : " YUV";
  if (l.hasAlpha) s += " + alpha";
  // For yuv422p10le the whole text is "4:2:2 10-bit YUV (yuv422p10le)".
  return s + " (" + Name(av_get_pix_fmt_name(fmt)) + ")";
}

// ---- reading ------------------------------------------------------------------------------

Reader::Reader(const std::string& path, unsigned threads, std::uint64_t maxPixels) : path_(path) {
  // Lines that FFmpeg logs during the open through contexts without a state of their own, the
  // probe's decoders for one, reach this reader through the scope.
  const LogScope logging(&log_);
  // A refusal below leaves through the constructor, which runs no destructor.
  try {
    Open(threads, maxPixels);
  } catch (...) {
    Close();
    throw;
  }
}

namespace {

void CheckPixels(const std::string& path, const AVCodecParameters* p, std::uint64_t maxPixels) {
  // A container may leave the size to the stream itself. Such a stream passes here; Open checks
  // again once probing has filled the size in, and refuses it if there is still none.
  if (p->width <= 0 || p->height <= 0) return;
  // Widened before the multiplication, because the product of two large ints can overflow an int.
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(p->width) * static_cast<std::uint64_t>(p->height);
  if (pixels > maxPixels)
    throw RunError("'" + path + "' declares frames of " + std::to_string(p->width) + "x" +
                   std::to_string(p->height) + " pixels, more than the limit of " +
                   std::to_string(maxPixels) +
                   ": --max-pixels raises the limit if the clip is real and memory allows");
}

// Decoders refuse a frame above their max_pixels when they allocate it, with the row rounded
// up to their alignment; the margin keeps a frame within our own limit from being refused.
std::int64_t DecoderPixelLimit(std::uint64_t maxPixels) {
  // A limit of 8000000 pixels becomes 8000000 + 2000000 + 65536 = 10065536 for the decoder. The
  // constant part gives small limits room too, where a quarter would be less than the alignment
  // adds.
  const std::uint64_t withMargin = maxPixels + maxPixels / 4 + 65536;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(withMargin, INT_MAX));
}

// What is presented: an edit list (a trimmed MP4 or MOV) keeps the frames it cuts away in the
// index, marked as discarded, because later frames need them to decode.
std::int64_t PresentedFrames(AVStream* st) {
  const int entries = avformat_index_get_entries_count(st);
  // The index can be trusted to list every frame only if it has exactly as many entries as the
  // container declares. Otherwise the declared count is returned, unadjusted.
  if (entries <= 0 || entries != st->nb_frames) return st->nb_frames;
  std::int64_t shown = 0;
  for (int i = 0; i < entries; ++i)
    if (!(avformat_index_get_entry(st, i)->flags & AVINDEX_DISCARD_FRAME)) ++shown;
  // With 100 entries of which 10 are marked as discarded this gives 90, the number of frames the
  // decoder will hand out. Next compares its own count with it.
  return shown;
}

// Demuxers and decoders store a colour tag as the number the file holds; one outside FFmpeg's
// enum is no value of the enum type (reading it as one is undefined), and reads as unspecified.
template <class E>
void KeepKnown(E& field, int count, E unspecified, const char* (*name)(E) = nullptr) {
  static_assert(sizeof(E) == sizeof(int), "FFmpeg's enums are ints");
  int v;
  // Copied as bytes into an int, so that the value can be tested before anything reads it as an
  // enumerator.
  std::memcpy(&v, &field, sizeof v);
  // The range test comes first and makes the cast for the name lookup valid. The lookup then
  // catches numbers inside the range that FFmpeg leaves unassigned. Fields without a name function
  // get the range test alone.
  if (v < 0 || v >= count || (name && !name(static_cast<E>(v)))) field = unspecified;
}

// The matrix is a parameter of its own because the two structs spell the member differently:
// color_space in AVCodecParameters and colorspace in AVFrame. The others have the same name in
// both.
template <class T>  // AVCodecParameters or AVFrame
void KeepKnownTags(T& t, AVColorSpace& matrix) {
  KeepKnown(t.color_primaries, AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED, av_color_primaries_name);
  KeepKnown(t.color_trc, AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED, av_color_transfer_name);
  KeepKnown(matrix, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED, av_color_space_name);
  KeepKnown(t.color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED, av_color_range_name);
  KeepKnown(t.chroma_location, AVCHROMA_LOC_NB, AVCHROMA_LOC_UNSPECIFIED, av_chroma_location_name);
}

std::optional<std::array<std::int32_t, 9>> DisplayMatrixOf(const AVStream* st) {
  const std::uint8_t* data = nullptr;
  size_t size = 0;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
  // Newer libavcodec keeps a stream's side data with its codec parameters and older versions on
  // the stream. Both branches leave the same pointer and size for the test below.
  if (const AVPacketSideData* sd =
          av_packet_side_data_get(st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data,
                                  AV_PKT_DATA_DISPLAYMATRIX)) {
    data = sd->data;
    size = sd->size;
  }
#else
  data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
#endif
  // Nine 32-bit numbers take 36 bytes. A shorter block is treated as no matrix, which keeps the
  // copy below inside the data.
  if (!data || size < 9 * sizeof(std::int32_t)) return std::nullopt;
  std::array<std::int32_t, 9> m;
  // The block is a byte pointer without promised alignment, so the numbers are copied out and not
  // read through a cast.
  std::memcpy(m.data(), data, sizeof m);
  return m;
}

}  // namespace

// Fills info_ and the decoder in a fixed order: sizes are checked before anything decodes, the
// stream is picked before its decoder opens, and the tags are cleaned before they are copied. A
// throw at any point leaves the cleanup to the constructor, which calls Close.
void Reader::Open(unsigned threads, std::uint64_t maxPixels) {
  const std::string& path = path_;
  CheckRegularFile(path, "video");
  fmt_ = avformat_alloc_context();
  if (!fmt_) throw RunError("out of memory opening '" + path + "'");
  // The context is allocated by hand, and not by the open, so that it carries the log state before
  // the first line is logged. On failure the open frees it and nulls fmt_.
  fmt_->opaque = &log_;
  int rc = OpenInputFile(&fmt_, path);
  // The sizes the header declares are refused before stream probing decodes a frame of them;
  // probing decoders get the limit too, for containers that declare no size.
  std::vector<AVDictionary*> probeOptions;
  if (rc >= 0) {
    for (unsigned i = 0; i < fmt_->nb_streams; ++i)
      if (fmt_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
        CheckPixels(path, fmt_->streams[i]->codecpar, maxPixels);
    // avformat_find_stream_info expects an array with one dictionary for each stream that exists
    // when it is called.
    probeOptions.assign(fmt_->nb_streams, nullptr);
    for (AVDictionary*& d : probeOptions)
      av_dict_set_int(&d, "max_pixels", DecoderPixelLimit(maxPixels), 0);
    rc = avformat_find_stream_info(fmt_, probeOptions.data());
    // FFmpeg leaves options it did not consume in the dictionaries, so each is freed whatever the
    // result was.
    for (AVDictionary*& d : probeOptions) av_dict_free(&d);
  }
  // Covers the failure of the open as well as that of the probe, since RC keeps the first negative
  // result.
  if (rc < 0)
    throw RunError("'" + path + "' cannot be read as a video (" + Why(rc) +
                   "): it is not a video file, or it is truncated (an interrupted copy or "
                   "export); give a complete .mov, .mp4 or .mkv file");
  info_.path = path;
  info_.container = fmt_->iformat->long_name ? fmt_->iformat->long_name : fmt_->iformat->name;

  for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
    const AVStream* st = fmt_->streams[i];
    // Cover art is stored as a video stream of one picture. Skipping it by its disposition makes
    // the first real video stream win, even if the art comes earlier in the file.
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      info_.videoIndex = static_cast<int>(i);
      break;
    }
  }
  if (info_.videoIndex < 0)
    throw RunError("'" + path + "' holds no video stream (" + info_.container +
                   "): give a video file");
  AVStream* vs = fmt_->streams[info_.videoIndex];
  const AVCodecParameters* par = vs->codecpar;
  // Checked a second time, because probing may have found a size that the header did not declare.
  CheckPixels(path, par, maxPixels);
  if (par->width <= 0 || par->height <= 0)
    throw RunError("'" + path + "': its video stream #" + std::to_string(info_.videoIndex) +
                   " declares no picture size (" + std::to_string(par->width) + "x" +
                   std::to_string(par->height) + "): the file is damaged; re-export it");
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) {
    char tag[AV_FOURCC_MAX_STRING_SIZE] = "";
    av_fourcc_make_string(tag, par->codec_tag);
    throw RunError("'" + path + "': this FFmpeg has no decoder for its video codec (" +
                   (par->codec_id == AV_CODEC_ID_NONE ? std::string("unknown")
                                                      : avcodec_get_name(par->codec_id)) +
                   (par->codec_tag ? std::string(", fourcc ") + tag : std::string()) +
                   "); convert it with a tool that reads it, e.g. to ProRes or FFV1");
  }
  dec_ = avcodec_alloc_context3(codec);
  if (!dec_) throw RunError("out of memory opening '" + path + "'");
  // Carries the size, format and the codec's setup data from the container to the decoder. Fields
  // set below must come after it, so that it does not overwrite them.
  avcodec_parameters_to_context(dec_, par);
  dec_->opaque = &log_;
  // Tells the decoder the unit of the packets' times, which it may need to work out the times of
  // frames.
  dec_->pkt_timebase = vs->time_base;
  // At least one thread and at most 16. A thread count of 0 would let FFmpeg choose for itself, so
  // a request for none is raised to one.
  dec_->thread_count = static_cast<int>(std::clamp(threads, 1u, 16u));
  // With frame threads the decoder returns a frame several packets after its data went in. Receive
  // and the draining at the end in Next are written for that delay.
  dec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  dec_->max_pixels = DecoderPixelLimit(maxPixels);
  if ((rc = avcodec_open2(dec_, codec, nullptr)) < 0)
    throw RunError("'" + path + "': the " + codec->name + " decoder refused the stream (" +
                   Why(rc) + "): the file may be damaged; re-export it");
  // Probing decodes frames until one tells the layout; a stream none of whose first frames
  // decodes is damaged where a render would start.
  if (par->format == AV_PIX_FMT_NONE)
    throw RunError("'" + path + "' is damaged: none of the first frames of its video stream #" +
                   std::to_string(info_.videoIndex) + " can be decoded; re-export it");
  pkt_ = av_packet_alloc();

  info_.codec = codec->long_name ? codec->long_name : codec->name;
  info_.pixFmt = static_cast<AVPixelFormat>(par->format);
  info_.width = par->width;
  info_.height = par->height;
  // Both guesses weigh what the container and the codec say. Either can come back without a value,
  // so users of the frame rate test its numerator first.
  info_.sampleAspect = av_guess_sample_aspect_ratio(fmt_, vs, nullptr);
  info_.frameRate = av_guess_frame_rate(fmt_, vs, nullptr);
  info_.timeBase = vs->time_base;
  // r_frame_rate is FFmpeg's guess at the base rate that all times fit, avg_frame_rate the mean.
  // If a clip's times fit 60 but average 47, frames are missing from the grid and the rate varies.
  info_.variableRate = vs->r_frame_rate.num > 0 && vs->avg_frame_rate.num > 0 &&
                       av_cmp_q(vs->r_frame_rate, vs->avg_frame_rate) != 0;
  info_.startPts = vs->start_time;
  // The stream's own length counts ticks of its time base, so 250 ticks of 1/25 make 10 s. The
  // container's, taken if the stream has none, counts microseconds and may include longer audio.
  if (vs->duration != AV_NOPTS_VALUE && vs->duration > 0)
    info_.duration = static_cast<double>(vs->duration) * av_q2d(vs->time_base);
  else if (fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0)
    info_.duration = static_cast<double>(fmt_->duration) / AV_TIME_BASE;
  // Only a count the container states sets framesDeclared. Next may call a clip truncated on the
  // strength of that count, but not on the estimate below, which is rounded from the duration.
  if (vs->nb_frames > 0) {
    info_.frames = PresentedFrames(vs);
    info_.framesDeclared = true;
  } else if (info_.duration > 0 && info_.frameRate.num > 0) {
    // 10.01 s at 30000/1001 frames a second gives 300.
    info_.frames = std::llround(info_.duration * av_q2d(info_.frameRate));
  }
  // Has to come before the tags are read: PAR points to these same parameters, so the lines below
  // see the cleaned values.
  KeepKnownTags(*vs->codecpar, vs->codecpar->color_space);
  // The field order has no name function to test with, and AV_FIELD_BT is its last enumerator, so
  // one more than it serves as the count.
  KeepKnown(vs->codecpar->field_order, AV_FIELD_BT + 1, AV_FIELD_UNKNOWN);
  info_.tags.primaries = par->color_primaries;
  info_.tags.transfer = par->color_trc;
  info_.tags.matrix = par->color_space;
  info_.tags.range = par->color_range;
  info_.tags.chromaLocation = par->chroma_location;
  // Tags stay as declared, so that the output declares what the input did; the converter
  // reads an undeclared matrix as BT.709 and an undeclared range as limited.
  const PixelLayout layout = LayoutOf(info_.pixFmt);
  info_.matrixAssumed =
      !layout.isRgb && !layout.isGray &&
      (info_.tags.matrix == AVCOL_SPC_UNSPECIFIED || info_.tags.matrix == AVCOL_SPC_RESERVED);

  // The timecode: on the video stream, the container, or a timecode track.
  const auto timecode = [](const AVDictionary* d) -> const char* {
    const AVDictionaryEntry* e = av_dict_get(d, "timecode", nullptr, 0);
    return e ? e->value : nullptr;
  };
  // The first place that has the tag wins: the video stream, then the container, then the other
  // streams in file order. The loop's condition ends the search at the first hit.
  const char* tc = timecode(vs->metadata);
  if (!tc) tc = timecode(fmt_->metadata);
  for (unsigned i = 0; !tc && i < fmt_->nb_streams; ++i) tc = timecode(fmt_->streams[i]->metadata);
  if (tc) info_.timecode = tc;
  info_.displayMatrix = DisplayMatrixOf(vs);
  if (info_.displayMatrix) {
    const double r = av_display_rotation_get(info_.displayMatrix->data());
    // A matrix that cannot be inverted gives a NaN for the angle; that reads as no rotation. The
    // matrix itself is still kept for the output.
    info_.rotation = std::isfinite(r) ? r : 0;
  }

  // From here on every per-stream vector has one entry for each stream known now, indexed by the
  // stream's number in the file. Next checks the index against this size, since some containers
  // announce streams later.
  keep_.assign(fmt_->nb_streams, false);
  for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
    const AVStream* st = fmt_->streams[i];
    if (static_cast<int>(i) == info_.videoIndex) continue;
    const AVMediaType type = st->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE) {
      // Copied untouched, the stream must say what it is; one that does not is damaged (a
      // transport stream whose packets of it were all lost, for one), and no container could
      // hold it.
      const AVCodecParameters* p = st->codecpar;
      if (type == AVMEDIA_TYPE_AUDIO && (p->sample_rate <= 0 || p->ch_layout.nb_channels <= 0))
        throw RunError("'" + path + "': its " + StreamDescription(st) +
                       " is damaged: it declares no " +
                       (p->sample_rate <= 0 ? "sample rate" : "channels") +
                       " (none of its packets could be read); repair or re-export the file, "
                       "or leave the stream out (ffmpeg -i IN -map 0 -map -0:" +
                       std::to_string(i) + " -c copy OUT)");
      // keep_ decides what Next hands out, while info_.kept tells the caller which streams to add
      // to a writer. The two are filled together and must agree.
      keep_[i] = true;
      info_.kept.push_back({static_cast<int>(i), type, StreamDescription(st)});
    } else if (type == AVMEDIA_TYPE_DATA && av_dict_get(st->metadata, "timecode", nullptr, 0)) {
      info_.dropped.push_back(StreamDescription(st) +
                              ": a timecode track, written anew from the timecode");
    } else {
      info_.dropped.push_back(StreamDescription(st) +
                              ": only the first video stream, audio and subtitles are carried");
    }
  }
  // No packet seen yet, so the first one of each stream passes the order test in CheckKeptPacket.
  lastDts_.assign(fmt_->nb_streams, AV_NOPTS_VALUE);
  warnings_.assign(fmt_->nb_streams, 0);
  inDamage_.assign(fmt_->nb_streams, false);
}

Reader::~Reader() {
  const LogScope logging(&log_);
  Close();
}

// Can run twice or on a half-built reader: FFmpeg's free functions accept null and those taking an
// address also clear the pointer. sws_freeContext takes the pointer by value, hence the assignment
// after it.
void Reader::Close() {
  sws_freeContext(conform_);
  conform_ = nullptr;
  av_packet_free(&pkt_);
  avcodec_free_context(&dec_);
  avformat_close_input(&fmt_);
}

namespace {

// Warnings per stream before the rest of its damage is only counted.
constexpr int kWarningsPerStream = 5;

// Decoder failures that no later frame recovers from: every frame would fail the same way.
bool Fatal(int rc) {
  // Lack of memory and missing features or decoders count as final. Any other code is treated as
  // damage to one frame, and FrameFailed goes on after it.
  return rc == AVERROR(ENOMEM) || rc == AVERROR_PATCHWELCOME || rc == AVERROR(ENOSYS) ||
         rc == AVERROR_BUG || rc == AVERROR_BUG2 || rc == AVERROR_DECODER_NOT_FOUND;
}

std::string StreamName(const AVStream* st) {
  const char* type = av_get_media_type_string(st->codecpar->codec_type);
  return std::string(type ? type : "data") + " stream #" + std::to_string(st->index);
}

}  // namespace

// Time counted from the first video frame, for any stream: TB is the unit of TS, but the origin is
// the video's start. With a start of 90000 and a base of 1/90000, a video time of 180000 is 1.0 s.
// Audio that begins earlier gets a negative time.
double Reader::Seconds(std::int64_t ts, AVRational tb) const {
  // Callers test with isfinite, or pass the value to Warn, which then leaves the time out of its
  // message.
  if (ts == AV_NOPTS_VALUE) return NAN;
  const AVStream* vs = fmt_->streams[info_.videoIndex];
  const double origin = info_.startPts == AV_NOPTS_VALUE
                            ? 0
                            : static_cast<double>(info_.startPts) * av_q2d(vs->time_base);
  return static_cast<double>(ts) * av_q2d(tb) - origin;
}

void Reader::Warn(int stream, double at, const std::string& what) {
  // Counts every piece of damage, printed or not. With five warnings per stream the values 0 to 4
  // are printed in full, 5 prints the notice that more is skipped, and later ones are just counted
  // for the total Next prints.
  const int said = warnings_[stream]++;
  if (said > kWarningsPerStream) return;
  const std::string name = StreamName(fmt_->streams[stream]);
  if (said == kWarningsPerStream) {
    std::fprintf(stderr,
                 "ovalith: warning: '%s': %s has more damage; it is skipped without "
                 "further warnings\n",
                 path_.c_str(), name.c_str());
    return;
  }
  char when[48] = "";
  if (std::isfinite(at)) std::snprintf(when, sizeof when, " at %.3f s", at);
  std::fprintf(stderr, "ovalith: warning: '%s': %s is damaged%s: %s\n", path_.c_str(), name.c_str(),
               when, what.c_str());
}

// Returns after damage to one frame, so the caller can go on, and throws for failures that would
// repeat. Frames are numbered from zero in the messages: decoded_ is the count of frames already
// out.
void Reader::FrameFailed(int rc, std::int64_t ts, const char* what) {
  // Taken first, because Why clears the logged line and both the exception and the warning below
  // need it.
  const std::string why = Why(rc);
  if (rc == AVERROR(ENOMEM))
    throw RunError("out of memory decoding frame " + std::to_string(decoded_) + " of '" + path_ +
                   "'");
  if (Fatal(rc))
    throw RunError("'" + path_ + "': frame " + std::to_string(decoded_) + " cannot be decoded (" +
                   why + "): this FFmpeg's " + dec_->codec->name +
                   " decoder does not support it; convert the clip with a tool that reads it, "
                   "e.g. to ProRes or FFV1");
  // Lost frames count towards the declared number in Next, so a clip with a few bad frames is not
  // mistaken for a truncated one.
  ++lost_;
  // Quoted by Next if not a single frame decodes.
  lastFailure_ = why;
  Warn(info_.videoIndex, Seconds(ts, fmt_->streams[info_.videoIndex]->time_base),
       std::string(what) + " (" + why + "); it is skipped");
}

// Scaling to the declared size: everything after the reader (the layer, the worlds, the
// encoder) is made for that one size.
void Reader::Conform(AVFrame* frame) {
  const auto fmt = static_cast<AVPixelFormat>(frame->format);
  // Said once for a reader, though each frame of a differing size is scaled.
  if (!resized_) {
    resized_ = true;
    std::fprintf(stderr,
                 "ovalith: '%s': frame %lld is %dx%d, not %dx%d as the clip declares; frames of "
                 "another size are scaled to %dx%d\n",
                 path_.c_str(), static_cast<long long>(decoded_), frame->width, frame->height,
                 info_.width, info_.height, info_.width, info_.height);
  }
  // Returns the same context while size and format stay the same, and otherwise frees it and makes
  // another, so the old pointer must not be used after this call. The pixel format is unchanged,
  // as just the size is wrong.
  conform_ =
      sws_getCachedContext(conform_, frame->width, frame->height, fmt, info_.width, info_.height,
                           fmt, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  if (!conform_)
    throw RunError("'" + path_ + "': frame " + std::to_string(decoded_) + " is " +
                   std::to_string(frame->width) + "x" + std::to_string(frame->height) +
                   ", not the " + std::to_string(info_.width) + "x" + std::to_string(info_.height) +
                   " the clip declares, and cannot be scaled to it");
  AVFrame* scaled = av_frame_alloc();
  if (!scaled) throw RunError("out of memory for a video frame");
  try {
    AllocFrame(scaled, fmt, info_.width, info_.height);
  } catch (...) {
    av_frame_free(&scaled);
    throw;
  }
  sws_scale(conform_, frame->data, frame->linesize, 0, frame->height, scaled->data,
            scaled->linesize);
  // Times, colour tags and flags are taken over; without them the scaled frame would have no pts
  // and would lose its matrix and range.
  av_frame_copy_props(scaled, frame);
  av_frame_unref(frame);
  // The caller keeps its own AVFrame struct, so the new buffer is moved into it. That leaves the
  // temporary struct empty, and freeing it does not touch the picture.
  av_frame_move_ref(frame, scaled);
  av_frame_free(&scaled);
}

// True with a frame in FRAME. False means either that the decoder wants another packet or, with
// done_ set, that it has handed out its last frame. Frames that fail are counted and passed over
// inside the loop.
bool Reader::Receive(AVFrame* frame) {
  for (;;) {
    const int rc = avcodec_receive_frame(dec_, frame);
    if (rc == AVERROR(EAGAIN)) return false;
    if (rc == AVERROR_EOF) {
      done_ = true;
      return false;
    }
    if (rc < 0) {
      // A frame-threaded decoder reports a frame several packets after it was sent: the time
      // is the one after the last frame that came out.
      const AVStream* vs = fmt_->streams[info_.videoIndex];
      std::int64_t at = lastVideoTs_;
      // One frame period in ticks is added to the last good time: at 25 frames a second and a base
      // of 1/12800 that is 512 ticks. Before any frame has come out, the last packet's time has to
      // do.
      if (lastPts_ != AV_NOPTS_VALUE && info_.frameRate.num > 0)
        at = lastPts_ + av_rescale_q(1, av_inv_q(info_.frameRate), vs->time_base);
      FrameFailed(rc, at, "a frame could not be decoded");
      continue;
    }
    // A frame carries tags of its own, read from the stream's data, so they are cleaned here as
    // the container's were in Open.
    KeepKnownTags(*frame, frame->colorspace);
    frame->pts = frame->best_effort_timestamp;
    // A frame without any time gets 0 if it is the first, else one tick after the previous one, so
    // that it still sorts after it.
    if (frame->pts == AV_NOPTS_VALUE) frame->pts = lastPts_ == AV_NOPTS_VALUE ? 0 : lastPts_ + 1;
    lastPts_ = frame->pts;
    // A frame the decoder patched up from its neighbours is kept, as a player shows it.
    if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT))
      Warn(info_.videoIndex, Seconds(frame->pts, fmt_->streams[info_.videoIndex]->time_base),
           "a frame decoded with errors; it is kept, its damaged parts filled in from what "
           "surrounds them");
    // Done after the time is settled, because Conform copies the frame's properties to the scaled
    // one.
    if (frame->width != info_.width || frame->height != info_.height) Conform(frame);
    if (numberPending_) {
      // The first frame after a seek: its number from its time.
      numberPending_ = false;
      const AVStream* vs = fmt_->streams[info_.videoIndex];
      const double at = Seconds(frame->pts, vs->time_base);
      if (seeked_ && info_.frameRate.num > 0 && std::isfinite(at) && at > 0)
        decoded_ = std::llround(at * av_q2d(info_.frameRate));
    }
    ++decoded_;
    return true;
  }
}

bool Reader::SeekTs(std::int64_t ts) {
  const LogScope logging(&log_);
  // The backward flag asks for a key frame at or before TS, from which decoding can start. The
  // first frames handed out may therefore lie before the time asked for. On failure the reader's
  // own state is left as it was.
  if (av_seek_frame(fmt_, info_.videoIndex, ts, AVSEEK_FLAG_BACKWARD) < 0) return false;
  // Throws away frames still held from the old position. It also lets a decoder that was told the
  // stream had ended take packets again.
  avcodec_flush_buffers(dec_);
  flushing_ = done_ = false;
  lastPts_ = lastVideoTs_ = AV_NOPTS_VALUE;
  // Without this reset, the first packets after a jump backwards would look like times going back
  // and would be left out.
  std::fill(lastDts_.begin(), lastDts_.end(), AV_NOPTS_VALUE);
  std::fill(inDamage_.begin(), inDamage_.end(), false);
  // The counts restart, while warnings_ and packets_ go on for the life of the reader.
  decoded_ = lost_ = 0;
  numberPending_ = true;
  return true;
}

bool Reader::Seek(double seconds) {
  const AVStream* vs = fmt_->streams[info_.videoIndex];
  const std::int64_t origin = info_.startPts == AV_NOPTS_VALUE ? 0 : info_.startPts;
  // SECONDS counts from the clip's start. It goes through whole microseconds: 2.5 s is 2500000,
  // which in a base of 1/90000 is 225000 ticks, added to the origin.
  const std::int64_t ts =
      origin + av_rescale_q(std::llround(seconds * 1e6), AVRational{1, 1000000}, vs->time_base);
  if (!SeekTs(ts)) return false;
  // Makes Receive number the next frame by its time. Set after SeekTs succeeds and before any
  // frame is read.
  seeked_ = true;
  return true;
}

void Reader::Rewind() {
  const std::int64_t origin = info_.startPts == AV_NOPTS_VALUE ? 0 : info_.startPts;
  // Some files refuse a seek to their declared start; the lowest possible time is then tried,
  // which means whatever comes first.
  if (!SeekTs(origin) && !SeekTs(INT64_MIN))
    throw RunError("'" + path_ + "' cannot be read again from its start; copy or export it again");
  // Counting begins at zero again, without a number derived from the time.
  seeked_ = false;
}

// Copied packets go into the output as they are stored; one whose data is known to be cut or
// whose time goes back would plant broken sound, or stop the muxer.
bool Reader::CheckKeptPacket(const AVPacket* p) {
  const int index = p->stream_index;
  const AVStream* st = fmt_->streams[index];
  // Used for the warning's time alone; the order test below looks at the decoding time, which must
  // not fall within a stream. Presentation times may, where packets are stored out of display
  // order.
  const std::int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
  std::int64_t& last = lastDts_[index];
  std::string why;
  if (p->flags & AV_PKT_FLAG_CORRUPT) {
    why =
        "a packet was lost (what arrived of it is incomplete); it is left out, so the output "
        "has a gap there";
  } else if (p->dts != AV_NOPTS_VALUE && last != AV_NOPTS_VALUE && p->dts < last) {
    char back[96];
    std::snprintf(back, sizeof back, "a packet's time goes back to %.3f s after %.3f s",
                  Seconds(p->dts, st->time_base), Seconds(last, st->time_base));
    why = std::string(back) + " (data around it was lost); it is left out";
  }
  if (why.empty()) {
    // Moves on for accepted packets only, so after a jump back every later packet is measured
    // against the highest time that went into the output.
    if (p->dts != AV_NOPTS_VALUE) last = p->dts;
    // The first good packet ends the damaged stretch, and the next bad one is announced again.
    inDamage_[index] = false;
    return true;
  }
  // One loss often spoils several packets in a row (a parser splits what arrived): it is said
  // once.
  if (!inDamage_[index]) Warn(index, Seconds(ts, st->time_base), why);
  inDamage_[index] = true;
  return false;
}

// Containers that hold nothing after their last frame show a cut-off end only by their size.
void Reader::AtEndOfFile() {
  const std::int64_t size = avio_size(fmt_->pb);
  // Zero or negative means that the size is unknown, and nothing can be concluded from it.
  if (size <= 0) return;
  const AVStream* vs = fmt_->streams[info_.videoIndex];
  const std::string demuxer = fmt_->iformat->name;
  // Every whole frame of this format ends where its packet ended, so bytes after the last one
  // belong to a frame that was cut off. With the last frame ending at 1000000 and a size of
  // 1000500, 500 bytes of it are there.
  if (demuxer == "yuv4mpegpipe" && lastVideoEnd_ > 0 && size > lastVideoEnd_) {
    ++lost_;
    const double at = lastVideoTs_ == AV_NOPTS_VALUE
                          ? NAN
                          : Seconds(lastVideoTs_, vs->time_base) +
                                (info_.frameRate.num > 0 ? 1 / av_q2d(info_.frameRate) : 0);
    Warn(info_.videoIndex, at,
         "the file ends in the middle of a frame (" + std::to_string(size - lastVideoEnd_) +
             " of the " + std::to_string(lastVideoSize_) +
             " bytes a frame takes are there; it is truncated); that frame is lost");
  } else if (demuxer == "mpegts" && size % 188 != 0 && size % 192 != 0 && size % 204 != 0) {
    // Transport packets take 188 bytes, or 192 and 204 in variants with extra bytes, so a size
    // that is a multiple of none of them ends inside a packet: 1880100 leaves 100, 36 and a
    // remainder for 192 as well. The frame may still decode, so lost_ is not raised.
    Warn(info_.videoIndex, Seconds(lastVideoTs_, vs->time_base),
         "the file ends in the middle of a transport packet (it is truncated): the last "
         "frame's data may be incomplete; it is kept as far as it decodes");
  }
}

// Each turn of the loop asks the decoder first and reads one packet only when it has nothing to
// give. That order keeps room in the decoder for the packet sent next, and no frame waits behind
// later packets. FRAME or PACKET is filled according to the value returned.
Reader::Got Reader::Next(AVFrame* frame, AVPacket* packet) {
  const LogScope logging(&log_);
  for (;;) {
    if (Receive(frame)) return Got::Frame;
    if (done_) {
      // The reasons are tested from the most specific to the most general, so that a cut-off file
      // is named as such before the frame counts are compared.
      if (log_.TakeEndedEarly())
        throw RunError("'" + path_ + "' is truncated: it ends after frame " +
                       std::to_string(decoded_) +
                       " in the middle of its data; copy or export "
                       "it again");
      // Packets came but no frame did, so the stream has content that does not decode. The next
      // test is for a stream without any packet.
      if (decoded_ == 0 && (lost_ > 0 || packets_ > 0))
        throw RunError("'" + path_ + "' is damaged: none of its frames can be decoded" +
                       (lastFailure_.empty() ? std::string() : " (" + lastFailure_ + ")") +
                       "; re-export it");
      if (decoded_ == 0)
        throw RunError("'" + path_ + "' holds no video frame: its video stream #" +
                       std::to_string(info_.videoIndex) + " is empty; give a clip with frames");
      // With 100 frames declared, 97 decoded and 1 lost, two are unaccounted for and the clip
      // counts as truncated. After a seek in a clip of variable rate the count came from a time
      // and not from counting, so it proves nothing and the test is skipped.
      if (info_.framesDeclared && !(seeked_ && info_.variableRate) &&
          decoded_ + lost_ < info_.frames)
        throw RunError("'" + path_ + "' is truncated: " + std::to_string(decoded_) + " of its " +
                       std::to_string(info_.frames) +
                       " frames could be read; copy or export it again");
      for (unsigned i = 0; i < warnings_.size(); ++i)
        if (warnings_[i] > kWarningsPerStream + 1)
          std::fprintf(stderr, "ovalith: warning: '%s': %s was damaged in %d places in all\n",
                       path_.c_str(), StreamName(fmt_->streams[i]).c_str(), warnings_[i]);
      return Got::End;
    }
    if (flushing_) {
      // The decoder was told the stream ended: it hands out what it holds, then EOF.
      continue;
    }
    const int rc = av_read_frame(fmt_, pkt_);
    if (rc == AVERROR_EOF) {
      AtEndOfFile();
      // A null packet tells the decoder that no more data comes. It then releases the frames it
      // was holding for threads and reordering, which Receive collects until it sets done_.
      avcodec_send_packet(dec_, nullptr);
      flushing_ = true;
      continue;
    }
    if (rc < 0)
      throw RunError("'" + path_ + "' cannot be read after frame " + std::to_string(decoded_) +
                     " (" + Why(rc) + "): it is damaged or truncated; copy or export it again");
    const int index = pkt_->stream_index;
    if (index == info_.videoIndex) {
      lastVideoTs_ = pkt_->pts != AV_NOPTS_VALUE ? pkt_->pts : pkt_->dts;
      // End offset in the file, or -1 where the demuxer does not know the position. AtEndOfFile
      // compares it with the file's size.
      lastVideoEnd_ = pkt_->pos >= 0 ? pkt_->pos + pkt_->size : -1;
      lastVideoSize_ = pkt_->size;
      ++packets_;
      // An incomplete packet still goes to the decoder, which makes what it can of it (a
      // player does the same); the frame's own errors are said when it comes out.
      if (pkt_->flags & AV_PKT_FLAG_CORRUPT)
        Warn(index, Seconds(lastVideoTs_, fmt_->streams[index]->time_base),
             "a packet arrived incomplete (data of it was lost); its frame is decoded as far "
             "as it goes");
      const int sent = avcodec_send_packet(dec_, pkt_);
      // The decoder takes its own reference to the data, so the reader's packet can be emptied for
      // the next read.
      av_packet_unref(pkt_);
      if (sent < 0 && sent != AVERROR(EAGAIN))
        FrameFailed(sent, lastVideoTs_, "a frame could not be decoded");
      continue;
    }
    // The size test covers a stream that appeared after Open sized keep_; its packets are dropped
    // at the end of the loop.
    if (index >= 0 && index < static_cast<int>(keep_.size()) && keep_[index]) {
      if (!CheckKeptPacket(pkt_)) {
        av_packet_unref(pkt_);
        continue;
      }
      // av_packet_move_ref overwrites its destination without releasing it, so what the caller's
      // packet still held is let go first. The caller then owns the data, and pkt_ is empty again.
      av_packet_unref(packet);
      av_packet_move_ref(packet, pkt_);
      return Got::Packet;
    }
    av_packet_unref(pkt_);
  }
}

// ---- choosing the encoder -----------------------------------------------------------------

namespace {

// ext is compared with the lower-case result of Extension, dot included. A null profile leaves the
// encoder's own default.
struct DefaultCodec {
  const char* ext;
  const char* encoder;
  const char* profile;
  const char* label;
};
// For an extension that is not listed, ChooseEncoder falls back on the codec FFmpeg suggests for
// the container.
constexpr DefaultCodec kDefaults[] = {
    {".mov", "prores_ks", "hq", "ProRes 422 HQ"},
    {".mp4", "libx264", nullptr, "H.264"},
    {".m4v", "libx264", nullptr, "H.264"},
    {".mkv", "ffv1", nullptr, "FFV1"},
};

bool Usable(AVPixelFormat f) {
  // Rejected are formats whose samples are not plain values in memory (hardware surfaces,
  // palettes, samples packed across bytes), grey ones, and those FFmpeg's scaler cannot write.
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  if (!d ||
      (d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM)))
    return false;
  const PixelLayout l = LayoutOf(f);
  return !l.isGray && sws_isSupportedOutput(f);
}

}  // namespace

EncoderChoice ChooseEncoder(const std::string& target, const std::string& codecName, int crf,
                            const VideoSpec& spec) {
  // No reader or writer is at work here, so no state is set; installing the callback keeps
  // FFmpeg's lines off the terminal.
  QuietLog();
  const std::string ext = Extension(target);
  // Goes by the file name alone; the target need not exist.
  const AVOutputFormat* ofmt = av_guess_format(nullptr, target.c_str(), nullptr);
  if (!ofmt)
    throw UsageError("cannot write '" + target + "': no video container for the extension '" + ext +
                     "'; use .mov, .mp4 or .mkv");
  EncoderChoice choice;
  const DefaultCodec* def = nullptr;
  std::string name = codecName;
  // DEF is set only on this path. The special cases for ProRes and x264 below therefore apply to a
  // codec chosen by extension and not to one named by the user.
  if (name.empty()) {
    for (const DefaultCodec& d : kDefaults)
      if (ext == d.ext) def = &d;
    if (def) {
      name = def->encoder;
    } else if (const AVCodec* c = avcodec_find_encoder(ofmt->video_codec)) {
      name = c->name;
    }
  }
  const AVCodec* codec = name.empty() ? nullptr : avcodec_find_encoder_by_name(name.c_str());
  // The name may be that of an encoder, such as libx264, or of a codec, such as h264. In the
  // second case FFmpeg's preferred encoder for that codec is taken.
  if (!codec && !name.empty())
    if (const AVCodecDescriptor* d = avcodec_descriptor_get_by_name(name.c_str()))
      codec = avcodec_find_encoder(d->id);
  if (!codec || codec->type != AVMEDIA_TYPE_VIDEO)
    throw UsageError("--codec " + (name.empty() ? std::string("(none)") : name) +
                     ": no such video encoder in this FFmpeg; 'ffmpeg -encoders' lists them, "
                     "e.g. prores_ks, libx264, ffv1, dnxhd");
  const std::string via = codecName.empty() ? " (the encoder for " + ext + ")" : "";
  // Zero is a definite no. A negative answer means that FFmpeg does not know, and the attempt is
  // allowed; the muxer or Writer::ReadBack then decides.
  if (avformat_query_codec(ofmt, codec->id, FF_COMPLIANCE_NORMAL) == 0)
    throw UsageError("cannot write '" + target + "': the " + ofmt->name +
                     " container cannot hold " + codec->name + " video" + via +
                     "; use .mkv or .mov, or another --codec");

  // The formats that keep the render's depth: 8 bits for an 8-bit render, 10 or more for
  // 16-bit and float renders (a float format where the encoder has one).
  const int needBits = spec.depth == Depth::U8 ? 8 : 10;
  std::vector<AVPixelFormat> candidates;
  std::string offered;
  // A null list means that the encoder states no restriction; CANDIDATES stays empty and the
  // wanted format is used directly further down.
  if (codec->pix_fmts) {
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
      // Collects every format the encoder names, usable here or not, for the error message.
      offered += std::string(offered.empty() ? "" : " ") + av_get_pix_fmt_name(*f);
      if (Usable(*f) && LayoutOf(*f).bits >= needBits) candidates.push_back(*f);
    }
  }
  // The source's own format where it keeps the render's depth, so that a clip comes back in
  // the layout it came in.
  const PixelLayout src = LayoutOf(spec.sourceFormat);
  // An 8-bit source rendered at 16 bits asks for 10, a 12-bit one for 12, and a float one for 16.
  // An 8-bit render asks for 8 whatever the source has.
  const int wantBits = spec.depth == Depth::U8 ? 8 : std::max(src.isFloat ? 16 : src.bits, 10);
  AVPixelFormat desired = spec.sourceFormat;
  // The source's layout is given up when it is grey, which Usable rejects, or shallower than the
  // render. Planar RGB with the render's alpha then says what is wanted.
  if (src.isGray || src.bits < needBits ||
      (spec.depth == Depth::F32 && !src.isFloat && src.bits < 10))
    desired = PlanarFor(wantBits, false, spec.hasAlpha);
  if (def && std::string(def->encoder) == "prores_ks") {
    // 422 HQ is 4:2:2 by definition.
    candidates = {AV_PIX_FMT_YUV422P10};
    choice.profile = def->profile;
  } else if (def && std::string(def->encoder) == "libx264" && (src.isRgb || src.isGray)) {
    // Pictures made from RGB go to 4:2:0, the H.264 that every player takes.
    desired = spec.depth == Depth::U8 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV420P10;
  }
  if (!codec->pix_fmts) {
    choice.pixFmt = desired;  // the encoder takes any format (rawvideo)
  } else {
    if (spec.depth == Depth::F32) {
      std::vector<AVPixelFormat> floats;
      for (AVPixelFormat f : candidates)
        if (LayoutOf(f).isFloat) floats.push_back(f);
      // Float formats replace the list only if the source is float as well; otherwise an integer
      // format close to the source may be chosen.
      if (!floats.empty() && src.isFloat) candidates = floats;
    }
    if (candidates.empty())
      throw UsageError("cannot write '" + target + "' with " + codec->name + via +
                       ": it cannot take a " + DepthName(spec.depth) +
                       (spec.depth == Depth::F32 ? "" : "-bit") + " render (it takes " + offered +
                       "); add --depth 8, or choose an encoder that keeps the depth, e.g. "
                       "--codec prores_ks (.mov) or --codec ffv1 (.mkv)");
    // FFmpeg reads the list up to this terminator. It is added after the test for emptiness, which
    // it would otherwise defeat.
    candidates.push_back(AV_PIX_FMT_NONE);
    int loss = 0;
    // Picks the candidate that loses least against the wanted format in depth, chroma and colour
    // model, with alpha counted as a loss only if the render has it.
    choice.pixFmt =
        avcodec_find_best_pix_fmt_of_list(candidates.data(), desired, spec.hasAlpha ? 1 : 0, &loss);
  }
  // A negative CRF means that none was given, so the option is refused only when the user asked
  // for it.
  if (crf >= 0 && codec->id != AV_CODEC_ID_H264 && codec->id != AV_CODEC_ID_HEVC)
    throw UsageError(std::string("--crf sets the quality of H.264 and H.265 output; ") +
                     codec->name + " does not take it: leave --crf out");
  if (codec->id == AV_CODEC_ID_H264 || codec->id == AV_CODEC_ID_HEVC)
    choice.crf = crf >= 0 ? crf : 18;  // visually lossless for x264's default tuning
  choice.codec = codec;
  std::string label = def ? def->label : codec->long_name ? codec->long_name : codec->name;
  choice.description = label + " (" + codec->name + "), " + DescribeLayout(choice.pixFmt);
  if (choice.crf >= 0) choice.description += ", crf " + std::to_string(choice.crf);
  return choice;
}

// ---- writing ------------------------------------------------------------------------------

struct WriterIo {
  // Some muxers read back what they wrote, for example to move an index to the front. Reading,
  // writing and seeking share the descriptor's own offset, as the muxer expects of one file.
  static int Read(void* opaque, uint8_t* buf, int size) {
    auto* w = static_cast<Writer*>(opaque);
    for (;;) {
      const ssize_t n = ::read(w->fd_, buf, static_cast<size_t>(size));
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return AVERROR_EOF;
      // The cause is stored before it is returned, because a muxer may pass on a vaguer code or
      // none. Begin, Write and Commit look at ioError_ first.
      if (errno != EINTR) return w->ioError_ = AVERROR(errno);
    }
  }
  static int Write(void* opaque, uint8_t* buf, int size) {
    auto* w = static_cast<Writer*>(opaque);
    // WriteAll answers 0 for success or an errno value, which is turned into FFmpeg's negative
    // form here.
    if (const int err = WriteAll(w->fd_, buf, static_cast<size_t>(size)))
      return w->ioError_ = AVERROR(err);
    return size;
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* w = static_cast<Writer*>(opaque);
    // FFmpeg asks for the size through the seek callback; the answer must not move the offset.
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      return ::fstat(w->fd_, &st) == 0 ? st.st_size : AVERROR(errno);
    }
    // The force flag is FFmpeg's own and lseek would take it as part of WHENCE, so it is masked
    // out.
    const off_t at = ::lseek(w->fd_, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }
};

namespace {

// The encoder's time base. Most encoders take the source's own, so that the frames keep their
// timestamps exactly; MPEG-1/2 and H.261/H.263 code the frame rate itself in the stream and
// take only 1/rate, and MPEG-4 Part 2 takes no denominator above 16 bits.
AVRational EncoderTimeBase(AVCodecID id, const VideoSpec& spec) {
  const bool perFrame = id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO ||
                        id == AV_CODEC_ID_H261 || id == AV_CODEC_ID_H263 ||
                        id == AV_CODEC_ID_H263P ||
                        (id == AV_CODEC_ID_MPEG4 && spec.timeBase.den > 65535);
  // A rate of 30000/1001 gives a base of 1001/30000, one tick a frame. Without a known rate the
  // source's base is used for these codecs too. WriteFrame converts the times whenever the two
  // bases differ.
  if (perFrame && spec.frameRate.num > 0 && spec.frameRate.den > 0) return av_inv_q(spec.frameRate);
  return spec.timeBase;
}

}  // namespace

Writer::Writer(const std::string& target, bool force, const VideoSpec& spec,
               const EncoderChoice& choice, unsigned threads)
    : target_(target), force_(force) {
  const LogScope logging(&log_);
  // A refusal below leaves through the constructor, which runs no destructor: the temporary
  // is removed here.
  try {
    // Other streams, metadata and the header come later, through calls the caller makes before
    // Begin.
    Open(spec, choice, threads);
  } catch (...) {
    Close();
    throw;
  }
}

void Writer::Open(const VideoSpec& spec, const EncoderChoice& choice, unsigned threads) {
  const std::string& target = target_;
  CheckTarget(target, force_);
  // All output goes to a temporary beside the target's name; a file already at the target is not
  // touched until Commit. WithWriteErrors wraps the file calls whose failures concern the target.
  WithWriteErrors(target, [&] { file_ = std::make_unique<TempFile>(target); });
  fd_ = file_->fd();

  if (avformat_alloc_output_context2(&fmt_, nullptr, nullptr, target.c_str()) < 0 || !fmt_)
    throw UsageError("cannot write '" + target + "': no video container for its extension");
  fmt_->opaque = &log_;
  // From FFmpeg's allocator, because the I/O context may free or replace this buffer itself.
  auto* buffer = static_cast<unsigned char*>(av_malloc(1 << 16));
  io_ =
      avio_alloc_context(buffer, 1 << 16, 1, this, WriterIo::Read, WriterIo::Write, WriterIo::Seek);
  if (!io_) {
    // Without a context to own it, the buffer still belongs to this function.
    av_free(buffer);
    throw RunError("out of memory writing '" + target + "'");
  }
  // Tells the muxer that it may go back, which MOV and MP4 need to fill in sizes and Matroska to
  // complete its header.
  io_->seekable = AVIO_SEEKABLE_NORMAL;
  fmt_->pb = io_;
  // Marks the I/O context as the caller's, so FFmpeg does not close it; Close releases it.
  fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;

  enc_ = avcodec_alloc_context3(choice.codec);
  if (!enc_) throw RunError("out of memory writing '" + target + "'");
  enc_->opaque = &log_;
  enc_->width = spec.width;
  enc_->height = spec.height;
  enc_->pix_fmt = choice.pixFmt;
  // The unit in which WriteFrame receives its times, kept apart since the encoder's base may
  // differ.
  frameTimeBase_ = spec.timeBase;
  enc_->time_base = EncoderTimeBase(choice.codec->id, spec);
  enc_->framerate = spec.frameRate;
  enc_->sample_aspect_ratio = spec.sampleAspect;
  enc_->field_order = spec.fieldOrder;
  const PixelLayout outLayout = LayoutOf(choice.pixFmt);
  enc_->color_primaries = spec.tags.primaries;
  enc_->color_trc = spec.tags.transfer;
  // RGB samples have no YUV matrix, so the source's matrix tag would be wrong for them; the RGB
  // value is set instead.
  enc_->colorspace = outLayout.isRgb ? AVCOL_SPC_RGB : spec.tags.matrix;
  enc_->color_range = spec.tags.range;
  enc_->chroma_sample_location = spec.tags.chromaLocation;
  enc_->thread_count = static_cast<int>(std::clamp(threads, 1u, 16u));
  // Containers such as MP4 and Matroska keep the codec's setup data once in the header and not in
  // the packets. The encoder has to know this before it is opened.
  if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* opts = nullptr;
  if (!choice.profile.empty()) av_dict_set(&opts, "profile", choice.profile.c_str(), 0);
  if (choice.crf >= 0) av_dict_set_int(&opts, "crf", choice.crf, 0);
  if (choice.codec->id == AV_CODEC_ID_FFV1) {
    av_dict_set(&opts, "level", "3", 0);  // sliced, so that it encodes on several threads
    av_dict_set(&opts, "slicecrc", "1", 0);
  }
  // Clears older lines, so that Why below quotes what this encoder said.
  TakeLog();
  const int rc = avcodec_open2(enc_, choice.codec, &opts);
  av_dict_free(&opts);
  if (rc < 0)
    throw RunError("cannot write '" + target + "': the " + choice.codec->name +
                   " encoder refused " + std::to_string(spec.width) + "x" +
                   std::to_string(spec.height) + " " + av_get_pix_fmt_name(choice.pixFmt) + " (" +
                   Why(rc) + "); try another --codec");
  videoOut_ = avformat_new_stream(fmt_, nullptr);
  // After the encoder is open, because its setup data exists only from then on and has to reach
  // the stream before the header is written.
  avcodec_parameters_from_context(videoOut_->codecpar, enc_);
  // Only a request: the muxer may choose another base when the header is written, so Drain
  // converts every packet's times.
  videoOut_->time_base = enc_->time_base;
  videoOut_->avg_frame_rate = spec.frameRate;
  videoOut_->sample_aspect_ratio = spec.sampleAspect;
  if (!spec.timecode.empty())
    av_dict_set(&videoOut_->metadata, "timecode", spec.timecode.c_str(), 0);
  if (spec.displayMatrix) {
    const size_t size = sizeof *spec.displayMatrix;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
    // The block is allocated by FFmpeg and belongs to the stream, which frees it. As with reading,
    // its place depends on the libavcodec version.
    AVPacketSideData* sd = av_packet_side_data_new(&videoOut_->codecpar->coded_side_data,
                                                   &videoOut_->codecpar->nb_coded_side_data,
                                                   AV_PKT_DATA_DISPLAYMATRIX, size, 0);
    std::uint8_t* data = sd ? sd->data : nullptr;
#else
    std::uint8_t* data = av_stream_new_side_data(videoOut_, AV_PKT_DATA_DISPLAYMATRIX, size);
#endif
    if (!data) throw RunError("out of memory writing '" + target + "'");
    std::memcpy(data, spec.displayMatrix->data(), size);
    // Lets ReadBack tell the user if the container did not keep the rotation.
    hasDisplayMatrix_ = true;
  }
  pkt_ = av_packet_alloc();
}

Writer::~Writer() {
  const LogScope logging(&log_);
  Close();
}

// The order matters: encoders and the muxer go before the I/O context they write through, and the
// file goes last, since it owns the descriptor behind it. Repeated calls do no harm, as each
// pointer ends up null.
void Writer::Close() {
  audio_.clear();
  av_packet_free(&pkt_);
  avcodec_free_context(&enc_);
  if (fmt_) avformat_free_context(fmt_);
  fmt_ = nullptr;
  if (io_) {
    // Freed through the context and not through the pointer allocated in Open, which FFmpeg may
    // have replaced by another buffer.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  // Just forgotten here: file_ owns the descriptor and closes it.
  fd_ = -1;
  file_.reset();  // an uncommitted temporary is removed with it
}

// Must come before Begin, as the header fixes the list of streams. Nothing is kept from IN but
// copies and its index, by which WritePacket finds the stream again.
void Writer::AddCopiedStream(const AVStream* in, const std::string& description) {
  const int ok = avformat_query_codec(fmt_->oformat, in->codecpar->codec_id, FF_COMPLIANCE_NORMAL);
  if (ok == 0)
    throw UsageError("cannot write '" + target_ + "': the " + fmt_->oformat->name +
                     " container cannot hold the " + description +
                     " of the input, which is copied untouched; choose a container that holds "
                     "it (.mkv holds most, .mov many)" +
                     (in->codecpar->codec_type == AVMEDIA_TYPE_AUDIO
                          ? std::string(", or encode it with --audio-codec aac")
                          : std::string()));
  AVStream* out = avformat_new_stream(fmt_, nullptr);
  avcodec_parameters_copy(out->codecpar, in->codecpar);
  // The four-character tag belongs to the input's container and may be unknown or mean something
  // else in this one. With 0 the muxer picks its own.
  out->codecpar->codec_tag = 0;
  out->time_base = in->time_base;
  out->disposition = in->disposition;
  av_dict_copy(&out->metadata, in->metadata, 0);
  // A null value removes the key: the tag states the length in the old file.
  av_dict_set(&out->metadata, "DURATION", nullptr, 0);
  copied_.push_back({in->index, out});
}

// The input's sound decoded, resampled to the encoder's sample format and cut into frames of
// the encoder's size; the frames' times count samples from the first packet's time.
struct Writer::AudioEncoder {
  int index = -1;  // in the input
  // Unit of the packets' times, needed once to place the first sample on the encoder's clock.
  AVRational inTimeBase{1, 1};
  // Owned by the muxer's context and so not freed in the destructor.
  AVStream* out = nullptr;
  AVCodecContext* dec = nullptr;
  AVCodecContext* enc = nullptr;
  SwrContext* swr = nullptr;
  // Bridges the frame sizes: a decoder's frames can have any length, while many encoders want a
  // fixed one.
  AVAudioFifo* fifo = nullptr;
  AVFrame* decoded = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  std::int64_t next = AV_NOPTS_VALUE;  // pts of the next frame encoded, in 1/sample rate
  std::string description;
  ~AudioEncoder() {
    // The free functions used here accept null, so an object whose setup stopped halfway is
    // released as well. The FIFO's function is called only if there is one.
    avcodec_free_context(&dec);
    avcodec_free_context(&enc);
    swr_free(&swr);
    if (fifo) av_audio_fifo_free(fifo);
    av_frame_free(&decoded);
    av_frame_free(&frame);
    av_packet_free(&pkt);
  }
};

// Like AddCopiedStream it must run before Begin. Everything is collected in one AudioEncoder that
// joins audio_ at the end, so a throw on the way releases the codec contexts and buffers by
// itself.
void Writer::AddEncodedAudio(const AVStream* in, const std::string& codecName, std::int64_t bitrate,
                             const std::string& description) {
  const LogScope logging(&log_);
  const AVCodec* codec = avcodec_find_encoder_by_name(codecName.c_str());
  const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
  const auto fail = [&](const std::string& why) {
    return RunError("the " + description + " cannot be encoded as " + codecName + " (" + why +
                    "); give --audio-codec copy and a container that holds it (.mkv, .mov)");
  };
  if (!codec || codec->type != AVMEDIA_TYPE_AUDIO) throw fail("no such audio encoder");
  if (!decoder) throw fail("no decoder for it in this FFmpeg");
  if (avformat_query_codec(fmt_->oformat, codec->id, FF_COMPLIANCE_NORMAL) == 0)
    throw UsageError("cannot write '" + target_ + "': the " + fmt_->oformat->name +
                     " container cannot hold " + codec->name + " audio");
  auto a = std::make_unique<AudioEncoder>();
  a->index = in->index;
  a->inTimeBase = in->time_base;
  a->description = description;
  a->dec = avcodec_alloc_context3(decoder);
  a->enc = avcodec_alloc_context3(codec);
  a->decoded = av_frame_alloc();
  a->frame = av_frame_alloc();
  a->pkt = av_packet_alloc();
  if (!a->dec || !a->enc || !a->decoded || !a->frame || !a->pkt)
    throw RunError("out of memory for the audio encoder");
  // Sound decoders and encoders report to the same log state as the video, so their messages are
  // found by Why.
  a->dec->opaque = a->enc->opaque = &log_;
  avcodec_parameters_to_context(a->dec, in->codecpar);
  a->dec->pkt_timebase = in->time_base;
  int rc = avcodec_open2(a->dec, decoder, nullptr);
  if (rc < 0) throw fail(Why(rc));
  AVCodecContext* enc = a->enc;
  // The rate stays that of the input; the resampler is there for the sample format and channel
  // layout.
  enc->sample_rate = a->dec->sample_rate;
  av_channel_layout_copy(&enc->ch_layout, &a->dec->ch_layout);
  // Some files tell the number of channels but not their positions, which encoders may refuse. The
  // usual layout for the count is assumed: two channels become stereo.
  if (enc->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&enc->ch_layout, enc->ch_layout.nb_channels);
  // The first format in the encoder's list, or the decoder's own where the encoder lists none.
  enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : a->dec->sample_fmt;
  // One tick a sample, so times can be advanced by simply adding sample counts.
  enc->time_base = {1, enc->sample_rate};
  if (bitrate > 0) enc->bit_rate = bitrate;
  if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  rc = avcodec_open2(enc, codec, nullptr);
  if (rc < 0) throw fail(Why(rc));
  // The resampler's input gets the same substitution for an unspecified order as the encoder did
  // above, so that both sides describe the channels alike.
  AVChannelLayout inLayout{};
  av_channel_layout_copy(&inLayout, &a->dec->ch_layout);
  if (inLayout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&inLayout, inLayout.nb_channels);
  rc = swr_alloc_set_opts2(&a->swr, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &inLayout,
                           a->dec->sample_fmt, a->dec->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  if (rc < 0 || swr_init(a->swr) < 0) throw fail("its samples cannot be converted");
  // Starts with room for one sample; EncodeAudio enlarges it before each write.
  a->fifo = av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, 1);
  if (!a->fifo) throw RunError("out of memory for the audio encoder");
  a->out = avformat_new_stream(fmt_, nullptr);
  if (!a->out) throw RunError("out of memory for the audio stream");
  avcodec_parameters_from_context(a->out->codecpar, enc);
  a->out->time_base = enc->time_base;
  a->out->disposition = in->disposition;
  av_dict_copy(&a->out->metadata, in->metadata, 0);
  av_dict_set(&a->out->metadata, "DURATION", nullptr, 0);
  audio_.push_back(std::move(a));
}

// Decoded sound into the FIFO, and whole frames (at FLUSH also the last, shorter one) from it
// into the encoder and the file.
void Writer::EncodeAudio(AudioEncoder& a, bool flush) {
  const auto fail = [&](int rc) {
    return RunError("encoding the " + a.description + " of '" + target_ + "' failed (" + Why(rc) +
                    ")");
  };
  // Takes all frames the decoder has ready. It ends when the decoder wants more input or, after
  // the flush in Commit, has nothing left.
  for (;;) {
    const int rc = avcodec_receive_frame(a.dec, a.decoded);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) throw fail(rc);
    if (a.next == AV_NOPTS_VALUE) {
      const std::int64_t t = a.decoded->best_effort_timestamp;
      // Set once, from the first decoded frame: a time of 1000 in 1/1000 becomes 44100 at 44100
      // Hz. After that the samples alone are counted, so later times in the input are not looked
      // at.
      a.next = t == AV_NOPTS_VALUE ? 0 : av_rescale_q(t, a.inTimeBase, a.enc->time_base);
    }
    // An upper bound that includes samples the resampler still holds; swr_convert returns how many
    // it really wrote, and just those go into the FIFO.
    const int room = swr_get_out_samples(a.swr, a.decoded->nb_samples);
    if (av_audio_fifo_realloc(a.fifo, av_audio_fifo_size(a.fifo) + room) < 0)
      throw RunError("out of memory for the audio encoder");
    std::vector<uint8_t*> planes(static_cast<size_t>(a.enc->ch_layout.nb_channels));
    // The frame serves twice: here as the resampler's output and further down as the encoder's
    // input. Each use starts by releasing the other's buffer.
    av_frame_unref(a.frame);
    a.frame->nb_samples = room;
    a.frame->format = a.enc->sample_fmt;
    av_channel_layout_copy(&a.frame->ch_layout, &a.enc->ch_layout);
    if (av_frame_get_buffer(a.frame, 0) < 0) throw RunError("out of memory for the audio encoder");
    const int got =
        swr_convert(a.swr, a.frame->extended_data, room,
                    const_cast<const uint8_t**>(a.decoded->extended_data), a.decoded->nb_samples);
    av_frame_unref(a.decoded);
    if (got < 0) throw fail(got);
    av_audio_fifo_write(a.fifo, reinterpret_cast<void**>(a.frame->extended_data), got);
  }
  // Encoders that take frames of any length, PCM for one, report 0, and 1024 samples are used for
  // them.
  const int size = a.enc->frame_size > 0 ? a.enc->frame_size : 1024;
  const auto drain = [&] {
    for (;;) {
      const int rc = avcodec_receive_packet(a.enc, a.pkt);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) throw fail(rc);
      a.pkt->stream_index = a.out->index;
      av_packet_rescale_ts(a.pkt, a.enc->time_base, a.out->time_base);
      Write(a.pkt);
    }
  };
  // With a size of 1024 and 2500 samples waiting, two frames go out and 452 samples stay for the
  // next call. At the flush these become a last, shorter frame.
  while (av_audio_fifo_size(a.fifo) >= size || (flush && av_audio_fifo_size(a.fifo) > 0)) {
    const int n = std::min(size, av_audio_fifo_size(a.fifo));
    av_frame_unref(a.frame);
    a.frame->nb_samples = n;
    a.frame->format = a.enc->sample_fmt;
    a.frame->sample_rate = a.enc->sample_rate;
    av_channel_layout_copy(&a.frame->ch_layout, &a.enc->ch_layout);
    if (av_frame_get_buffer(a.frame, 0) < 0) throw RunError("out of memory for the audio encoder");
    av_audio_fifo_read(a.fifo, reinterpret_cast<void**>(a.frame->extended_data), n);
    a.frame->pts = a.next == AV_NOPTS_VALUE ? 0 : a.next;
    // The next frame starts where this one ends, which keeps the times free of gaps and overlaps.
    a.next = a.frame->pts + n;
    const int rc = avcodec_send_frame(a.enc, a.frame);
    if (rc < 0) throw fail(rc);
    // Emptied after each frame, so the encoder has room for the next.
    drain();
  }
  if (flush) {
    // A null frame makes the encoder hand out what it still holds. It may be sent once, so the
    // flush belongs to Commit alone.
    avcodec_send_frame(a.enc, nullptr);
    drain();
  }
}

// Must run before Begin, because the tags are written with the header. At the end av_dict_set with
// a null value deletes each listed key from both dictionaries.
void Writer::CopyMetadata(const AVDictionary* container, const AVDictionary* video) {
  av_dict_copy(&fmt_->metadata, container, 0);
  // Not overwriting keeps the timecode that Open set on the stream, in case the input's metadata
  // has one too.
  av_dict_copy(&videoOut_->metadata, video, AV_DICT_DONT_OVERWRITE);
  // What describes the old encoding does not describe this one.
  for (AVDictionary** d : {&fmt_->metadata, &videoOut_->metadata})
    for (const char* key : {"encoder", "DURATION", "duration", "major_brand", "minor_version",
                            "compatible_brands", "creation_time"})
      av_dict_set(d, key, nullptr, 0);
}

void Writer::Begin() {
  const LogScope logging(&log_);
  // Older lines would otherwise be quoted as the reason for a refused header.
  TakeLog();
  // Fixes the list of streams and may change their time bases, so packets must be converted to the
  // streams' bases after this point and not before.
  const int rc = avformat_write_header(fmt_, nullptr);
  if (rc < 0) {
    const std::string why = Why(rc);
    // A failed write to the disk and a container that refuses the streams come back through the
    // same call. ioError_ tells them apart, and the advice given differs.
    if (ioError_)
      throw RunError("writing '" + target_ + "' failed (" + AvError(ioError_) +
                     "): check the free space and permissions of its folder");
    throw UsageError("cannot write '" + target_ + "': the " + fmt_->oformat->name +
                     " container refused the streams (" + why +
                     "); choose another container or --codec");
  }
  begun_ = true;
}

// The muxer takes over the packet's data and leaves the packet empty, and it may hold it back to
// interleave the streams by time. An error can therefore stem from an earlier packet.
void Writer::Write(AVPacket* pkt) {
  const int rc = av_interleaved_write_frame(fmt_, pkt);
  if (rc < 0)
    throw RunError("writing '" + target_ + "' failed (" + (ioError_ ? AvError(ioError_) : Why(rc)) +
                   "): check the free space and permissions of its folder");
}

void Writer::Drain(bool flush) {
  for (;;) {
    const int rc = avcodec_receive_packet(enc_, pkt_);
    // The end-of-stream code is the normal finish of a flush. At any other time it would mean that
    // the encoder stopped early, and it is reported.
    if (rc == AVERROR(EAGAIN) || (flush && rc == AVERROR_EOF)) return;
    if (rc < 0)
      throw RunError("the " + std::string(enc_->codec->name) + " encoder failed (" + Why(rc) +
                     ") writing '" + target_ + "'");
    pkt_->stream_index = videoOut_->index;
    // From the encoder's ticks to those the muxer settled on, which may be finer.
    av_packet_rescale_ts(pkt_, enc_->time_base, videoOut_->time_base);
    Write(pkt_);
  }
}

// May change the pts of the caller's frame. Frames must come in display order; an encoder that
// reorders them returns packets later, which is why there need not be one packet for each call.
void Writer::WriteFrame(AVFrame* frame) {
  const LogScope logging(&log_);
  if (av_cmp_q(frameTimeBase_, enc_->time_base) != 0) {
    // Onto the encoder's clock of one tick a frame; a source whose frames come closer than a
    // frame apart would land two on one tick, and encoders want rising timestamps.
    frame->pts = av_rescale_q(frame->pts, frameTimeBase_, enc_->time_base);
    // If two frames round to tick 7, the second is moved to 8. The lowest 64-bit value stands for
    // no frame yet, so a first frame with a negative time passes unchanged.
    if (lastPts_ != INT64_MIN && frame->pts <= lastPts_) frame->pts = lastPts_ + 1;
  }
  lastPts_ = frame->pts;
  const int rc = avcodec_send_frame(enc_, frame);
  if (rc < 0)
    throw RunError("the " + std::string(enc_->codec->name) + " encoder failed (" + Why(rc) +
                   ") writing '" + target_ + "'");
  Drain(false);
}

void Writer::WritePacket(AVPacket* packet, const AVStream* in) {
  const LogScope logging(&log_);
  // A stream is either encoded anew or copied. IN must be the input's own stream, as its index is
  // what is looked up.
  for (const auto& a : audio_) {
    if (a->index != in->index) continue;
    const int rc = avcodec_send_packet(a->dec, packet);
    // A packet the decoder refuses is damage the reader has already said; the rest plays.
    if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA)
      throw RunError("decoding the " + a->description + " of the input failed (" + Why(rc) + ")");
    EncodeAudio(*a, false);
    return;
  }
  // The packet is rewritten in place for the output: stream number, times and position. A packet
  // of a stream that was added to neither list is ignored.
  for (const auto& [index, out] : copied_) {
    if (index != in->index) continue;
    packet->stream_index = out->index;
    av_packet_rescale_ts(packet, in->time_base, out->time_base);
    // The offset it had in the input means nothing in this file, and -1 marks it as unknown.
    packet->pos = -1;
    Write(packet);
    return;
  }
}

// The last step: encoders are emptied, the trailer is written, the result is re-read, and only
// then does the temporary take the target's name. A throw before that leaves the target as it was.
void Writer::Commit() {
  const LogScope logging(&log_);
  const int rc = avcodec_send_frame(enc_, nullptr);
  if (rc < 0 && rc != AVERROR_EOF)
    throw RunError("the encoder failed finishing '" + target_ + "' (" + Why(rc) + ")");
  Drain(true);
  for (const auto& a : audio_) {
    // A null packet drains the sound decoder. EncodeAudio then takes its last frames, writes the
    // short rest and drains the encoder.
    avcodec_send_packet(a->dec, nullptr);
    EncodeAudio(*a, true);
  }
  // The flush pushes FFmpeg's buffered bytes through WriterIo::Write. The comma makes it run
  // before ioError_ is tested, so a disk that fills up on the last bytes is still noticed.
  if (av_write_trailer(fmt_) < 0 || (avio_flush(io_), ioError_ != 0) || io_->error < 0)
    throw RunError("writing '" + target_ + "' failed (" +
                   AvError(ioError_ ? ioError_ : io_->error) +
                   "): check the free space and permissions of its folder");
  ReadBack();
  // Passes the user's choice about replacing an existing file once more, since one may have
  // appeared while the clip was being written.
  WithWriteErrors(target_, [&] { file_->Commit(force_); });
  committed_ = true;
}

namespace {

// Reads the written temporary through its descriptor, at an offset of its own.
struct ReadBackIo {
  // Borrowed from the writer. Reading with pread leaves the descriptor's own offset alone.
  int fd;
  std::int64_t at = 0;
  static int Read(void* opaque, uint8_t* buf, int size) {
    auto* r = static_cast<ReadBackIo*>(opaque);
    for (;;) {
      const ssize_t n = ::pread(r->fd, buf, static_cast<size_t>(size), r->at);
      if (n > 0) {
        r->at += n;
        return static_cast<int>(n);
      }
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* r = static_cast<ReadBackIo*>(opaque);
    struct stat st {};
    // The size is fetched for every seek, as it answers AVSEEK_SIZE and is the base for SEEK_END.
    if (::fstat(r->fd, &st) != 0) return AVERROR(errno);
    // Answered before the switch, because a question about the size must not move the offset.
    if (whence & AVSEEK_SIZE) return st.st_size;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET:
        r->at = offset;
        break;
      case SEEK_CUR:
        r->at += offset;
        break;
      case SEEK_END:
        r->at = st.st_size + offset;
        break;
      default:
        return AVERROR(EINVAL);
    }
    return r->at;
  }
};

struct InputCloser {
  AVFormatContext* fmt = nullptr;
  AVIOContext* io = nullptr;
  ~InputCloser() {
    // The format context goes first, since it still refers to the I/O context. With the custom I/O
    // flag set FFmpeg leaves that one alone, so it and its buffer are freed here.
    avformat_close_input(&fmt);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

}  // namespace

// A muxer writes some streams it cannot describe (raw video of a layout its header has no code
// for, for one) and reports success; what its own demuxer makes of the header is the test.
void Writer::ReadBack() {
  ReadBackIo source{fd_};
  InputCloser in;
  auto* buffer = static_cast<unsigned char*>(av_malloc(1 << 16));
  in.io = buffer ? avio_alloc_context(buffer, 1 << 16, 0, &source, ReadBackIo::Read, nullptr,
                                      ReadBackIo::Seek)
                 : nullptr;
  in.fmt = avformat_alloc_context();
  if (!in.io || !in.fmt) {
    // A buffer without an I/O context has no owner; with one, InputCloser frees it.
    if (!in.io) av_free(buffer);
    throw RunError("out of memory checking '" + target_ + "'");
  }
  in.fmt->pb = in.io;
  in.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  in.fmt->opaque = &log_;
  const std::string written = std::string(enc_->codec->name) + " " + std::to_string(enc_->width) +
                              "x" + std::to_string(enc_->height) + " " +
                              Name(av_get_pix_fmt_name(enc_->pix_fmt));
  // Always throws, so the code after a call to it may rely on the condition that was tested.
  const auto refuse = [&](const std::string& found) {
    throw RunError("cannot write '" + target_ + "': the " + fmt_->oformat->name +
                   " file written does not read back as " + written + " (" + found +
                   "): the container cannot describe that video; choose another container "
                   "(.mkv and .nut hold most) or another --codec");
  };
  TakeLog();
  // The file name only guides the probe; the data comes through the descriptor.
  int rc = OpenInputFile(&in.fmt, target_);
  if (rc < 0) {
    in.fmt = nullptr;  // freed by the failed open
    refuse("it cannot be opened: " + Why(rc));
  }
  const auto findVideo = [&]() -> AVStream* {
    for (unsigned i = 0; i < in.fmt->nb_streams; ++i)
      if (in.fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return in.fmt->streams[i];
    return nullptr;
  };
  AVStream* video = findVideo();
  // Many containers state the codec and size in the header, and then no frame has to be decoded.
  // The slower probe runs only if something is missing.
  if (!video || video->codecpar->format == AV_PIX_FMT_NONE || video->codecpar->width <= 0 ||
      video->codecpar->height <= 0) {
    // Compressed streams state their layout in the frames, and some containers (MPEG program
    // streams) list their streams only as their packets come: a frame is decoded.
    for (unsigned i = 0; i < in.fmt->nb_streams; ++i)
      if (in.fmt->streams[i] != video) in.fmt->streams[i]->discard = AVDISCARD_ALL;
    avformat_find_stream_info(in.fmt, nullptr);
    // Looked up again because the probe may have discovered streams that the header did not list.
    video = findVideo();
  }
  TakeLog();
  if (!video) refuse("it holds no video stream");
  const AVCodecParameters* p = video->codecpar;
  const auto format = static_cast<AVPixelFormat>(p->format);
  const std::string found = std::string(avcodec_get_name(p->codec_id)) + " " +
                            std::to_string(p->width) + "x" + std::to_string(p->height) + " " +
                            (format == AV_PIX_FMT_NONE ? std::string("of no pixel format")
                                                       : Name(av_get_pix_fmt_name(format)));
  // The codec, the size and a known pixel format have to match exactly; the kind of samples is
  // compared separately below.
  if (p->codec_id != enc_->codec_id || p->width != enc_->width || p->height != enc_->height ||
      format == AV_PIX_FMT_NONE)
    refuse("it reads as " + found);
  // The decoder may hand out the same samples in another order (bgr0 for rgb24, say); the
  // layout is what must survive.
  const PixelLayout a = LayoutOf(format), b = LayoutOf(enc_->pix_fmt);
  // Written as yuv422p10 and read as yuv420p, the vertical chroma value and the depth would differ
  // and the file is refused. Two orderings of 8-bit RGB without alpha compare equal.
  if (a.bits != b.bits || a.isFloat != b.isFloat || a.isRgb != b.isRgb || a.isGray != b.isGray ||
      a.hasAlpha != b.hasAlpha || a.log2ChromaW != b.log2ChromaW || a.log2ChromaH != b.log2ChromaH)
    refuse("it reads as " + found);
  // A lost rotation is only reported, since the pictures themselves are intact.
  if (hasDisplayMatrix_ && !DisplayMatrixOf(video))
    std::fprintf(stderr,
                 "ovalith: '%s': the %s container does not keep how the picture is turned (the "
                 "input's rotation); .mov and .mp4 keep it\n",
                 target_.c_str(), fmt_->oformat->name);
}

// ---- conversion ---------------------------------------------------------------------------

Converter::Converter() : planar_(av_frame_alloc()) {}

Converter::~Converter() {
  sws_freeContext(in_);
  sws_freeContext(out_);
  av_frame_free(&planar_);
}

// The result has the frame's size and the depth asked for. A frame that is already in the planar
// form skips the scaler; others are converted into planar_ first, at the source's own bit depth,
// so the depth changes in one place, PlanarToImage.
Image Converter::ToImage(const AVFrame* frame, Depth depth, const ColorTags& tags) {
  const auto fmt = static_cast<AVPixelFormat>(frame->format);
  const PixelLayout l = LayoutOf(fmt);
  const AVPixelFormat planar = PlanarFor(l.bits, l.isFloat, l.hasAlpha);
  const AVFrame* src = frame;
  if (fmt != planar) {
    AVColorSpace matrix = frame->colorspace;
    // The frame's own tags come first, then those of the clip, and SwsColorspace settles what is
    // still unspecified.
    if (matrix == AVCOL_SPC_UNSPECIFIED || matrix == AVCOL_SPC_RESERVED) matrix = tags.matrix;
    AVColorRange range = frame->color_range;
    if (range == AVCOL_RANGE_UNSPECIFIED) range = tags.range;
    // The scaler takes the range from the colourspace details set after it, also for the
    // full-range "yuvj" formats.
    if (std::strncmp(av_get_pix_fmt_name(fmt), "yuvj", 4) == 0) range = AVCOL_RANGE_JPEG;
    SwsContext* s = Scaler(in_, inKey_,
                           Key(frame->width, frame->height, fmt, planar, SwsColorspace(matrix),
                               range == AVCOL_RANGE_JPEG, 1, threads_));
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
  img.hasAlpha = l.hasAlpha;
  PlanarToImage(src, img);
  av_frame_unref(planar_);  // not kept between frames: a worker holds only what is in flight
  return img;
}

void Converter::FromImage(const Image& img, AVPixelFormat fmt, const ColorTags& tags,
                          AVFrame* out) {
  const PixelLayout l = LayoutOf(fmt);
  const AVPixelFormat planar = PlanarFor(l.bits, l.isFloat, l.hasAlpha);
  // When the target is itself the planar format, the pixels are written straight into the output
  // frame and no scaler is made.
  if (fmt == planar) {
    AllocFrame(out, fmt, img.width, img.height);
    ImageToPlanar(img, out);
  } else {
    AllocFrame(planar_, planar, img.width, img.height);
    ImageToPlanar(img, planar_);
    // The ranges are swapped compared with ToImage: full-range RGB goes in, and the tags decide
    // what comes out.
    SwsContext* s = Scaler(out_, outKey_,
                           Key(img.width, img.height, planar, fmt, SwsColorspace(tags.matrix), 1,
                               tags.range == AVCOL_RANGE_JPEG, threads_));
    AllocFrame(out, fmt, img.width, img.height);
    if (threads_ > 1) {
      const int rc = sws_scale_frame(s, out, planar_);
      if (rc < 0) throw RunError("FFmpeg could not convert a frame (" + Why(rc) + ")");
    } else {
      sws_scale(s, planar_->data, planar_->linesize, 0, img.height, out->data, out->linesize);
    }
    av_frame_unref(planar_);
  }
  // Set last, because AllocFrame clears a frame's properties.
  out->color_primaries = tags.primaries;
  out->color_trc = tags.transfer;
  out->colorspace = l.isRgb ? AVCOL_SPC_RGB : tags.matrix;
  out->color_range = tags.range;
  out->chroma_location = tags.chromaLocation;
}

// ---- straight into a world ----------------------------------------------------------------

namespace {

// Keeps F's buffer when it already holds a writable frame of this format and size.
void KeepFrame(AVFrame* f, AVPixelFormat fmt, int w, int h) {
  // Writable means that no one else holds a reference to the buffer, so overwriting it cannot
  // change a frame still in use elsewhere.
  if (f->buf[0] && f->format == fmt && f->width == w && f->height == h && av_frame_is_writable(f))
    return;
  AllocFrame(f, fmt, w, h);
}

// For formats PlanarFor returns, which all have a descriptor.
int PlanarBits(AVPixelFormat planar) { return av_pix_fmt_desc_get(planar)->comp[0].depth; }

}  // namespace

// The pool's buffers are laid out as av_frame_get_buffer lays out a frame: rows aligned and
// padded past the width, the height rounded up and room after each plane, which the scaler's
// and the encoders' vector code read and write beyond the picture (a frame under 16 pixels
// wide gets more of its row written than it holds). One frame made that way gives the sizes.
FramePool::FramePool(AVPixelFormat fmt, int width, int height)
    : fmt_(fmt), width_(width), height_(height) {
  AVFrame* model = av_frame_alloc();
  if (!model) throw RunError("out of memory for the encoder's frames");
  try {
    AllocFrame(model, fmt, width, height);
  } catch (...) {
    av_frame_free(&model);
    throw;
  }
  const std::uint8_t* base = model->buf[0]->data;
  for (int i = 0; i < 4; ++i) {
    linesize_[i] = model->linesize[i];
    // Plane positions are kept as distances from the buffer's start, so that they fit every buffer
    // of the pool. -1 marks a plane the format does not have.
    offset_[i] = model->data[i] ? model->data[i] - base : -1;
  }
  const size_t size = model->buf[0]->size;
  // The distances are valid only if all planes lie in one allocation, whose size is also the
  // pool's. FFmpeg allows a frame several buffers, hence the test.
  const bool oneBuffer = !model->buf[1];
  av_frame_free(&model);
  if (!oneBuffer) throw RunError("FFmpeg keeps the planes of a frame in several buffers");
  pool_ = av_buffer_pool_init(size, nullptr);
  if (!pool_) throw RunError("out of memory for the encoder's frames");
}

// FFmpeg keeps the pool's memory until the last buffer handed out has come back, so frames still
// held by an encoder outlive this object.
FramePool::~FramePool() { av_buffer_pool_uninit(&pool_); }

void FramePool::Get(AVFrame* out) {
  av_frame_unref(out);
  // The buffer returns to the pool when the last reference to the frame is dropped. Its contents
  // are those of an earlier use, so the caller has to write every row.
  out->buf[0] = av_buffer_pool_get(pool_);
  if (!out->buf[0]) throw RunError("out of memory for a video frame");
  out->format = fmt_;
  out->width = width_;
  out->height = height_;
  for (int i = 0; i < 4; ++i) {
    out->linesize[i] = linesize_[i];
    out->data[i] = offset_[i] < 0 ? nullptr : out->buf[0]->data + offset_[i];
  }
}

// The sample maps of one planar depth and one kind of world: IN from a planar sample (any
// 16-bit word, those above the depth's maximum reading as the maximum) to the world's sample,
// OUT from a world sample (8- or 16-bit) to the planar one. Each entry is the value the way
// through an Image gives: Scale to the Image's range, then the world's own mapping.
struct WorldConverter::Tables {
  // Together with the kind of world this is the key by which TablesFor finds a table again.
  int bits = 0;
  headless::SampleType world = headless::SampleType::U8;
  // Filled for 8- and 16-bit worlds, while inFloat serves float worlds; the unused one stays
  // empty.
  std::vector<std::uint16_t> in;
  std::vector<float> inFloat;
  std::vector<std::uint16_t> out;
  std::uint16_t opaqueIn = 0;
  float opaqueInFloat = 1.0f;
};

// Builds a table at its first use and returns the same one later. The entries are held by pointer,
// so a reference stays valid when the list grows. Called before the bands start, as the list has
// no lock.
const WorldConverter::Tables& WorldConverter::TablesFor(int bits, int worldKind) {
  const auto type = static_cast<headless::SampleType>(worldKind);
  for (const auto& t : tables_)
    if (t->bits == bits && t->world == type) return *t;
  auto t = std::make_unique<Tables>();
  t->bits = bits;
  t->world = type;
  const std::uint32_t max = (1u << bits) - 1;
  // Any value the sample type can hold is an index, so the loops over pixels need no clamp; it is
  // done here, where the entries are filled.
  const size_t entries = bits <= 8 ? 256 : 65536;
  const Depth depth = type == headless::SampleType::U8    ? Depth::U8
                      : type == headless::SampleType::U16 ? Depth::U16
                                                          : Depth::F32;
  // Float worlds have no table for the way out: FromWorld computes each sample with FloatToInt.
  if (depth == Depth::F32) {
    t->inFloat.resize(entries);
    for (size_t v = 0; v < entries; ++v)
      t->inFloat[v] =
          static_cast<float>(std::min<std::uint32_t>(static_cast<std::uint32_t>(v), max)) /
          static_cast<float>(max);
  } else {
    // A 10-bit sample of 512 going to an 8-bit world becomes 128, and 128 on the way back becomes
    // 514: the round trip is no finer than the world's 8 bits.
    const Scale toImage{max, ImageMax(depth)}, toPlanar{ImageMax(depth), max};
    t->in.resize(entries);
    for (size_t v = 0; v < entries; ++v) {
      const std::uint32_t file =
          toImage(std::min<std::uint32_t>(static_cast<std::uint32_t>(v), max));
      // A 16-bit world has its own range, so the value on the 0 to 65535 scale goes through
      // FileToWorld16; an 8-bit one is stored as it is.
      t->in[v] =
          static_cast<std::uint16_t>(depth == Depth::U16 ? headless::FileToWorld16(file) : file);
    }
    t->opaqueIn =
        static_cast<std::uint16_t>(depth == Depth::U16 ? headless::FileToWorld16(65535) : 255);
    // Indexed by any 16-bit word of the world, or any byte.
    t->out.resize(depth == Depth::U16 ? 65536 : 256);
    for (size_t e = 0; e < t->out.size(); ++e) {
      const std::uint32_t file = depth == Depth::U16
                                     ? headless::WorldToFile16(static_cast<std::uint32_t>(e))
                                     : static_cast<std::uint32_t>(e);
      t->out[e] = static_cast<std::uint16_t>(toPlanar(file));
    }
  }
  tables_.push_back(std::move(t));
  return *tables_.back();
}

WorldConverter::WorldConverter() : planar_(av_frame_alloc()) {}

WorldConverter::~WorldConverter() {
  sws_freeContext(in_);
  sws_freeContext(out_);
  for (SwsContext* c : bandScalers_) sws_freeContext(c);
  // The scalers in in_, out_ and the bands are separate objects, each freed once; unused slots are
  // null, which the free function accepts.
  av_frame_free(&planar_);
}

// To be asked before ToWorld or FromWorld, which take integer planes for granted: PlanarFor is
// called there with its float flag off, and the tables cover up to 16 bits.
bool WorldConverter::Handles(AVPixelFormat fmt) {
  const PixelLayout l = LayoutOf(fmt);
  return !l.isFloat && l.bits <= 16;
}

namespace {

// Runs ROWS(b, y0, y1) for BANDS bands of H rows, the first on this thread.
template <class F>
void InBands(int bands, int h, F rows) {
  if (bands <= 1) return rows(0, 0, h);
  std::vector<std::thread> threads;
  std::exception_ptr failed;
  std::mutex mutex;
  const auto run = [&](int b) {
    try {
      // Computing both ends by the same formula leaves no gap and no overlap: 100 rows in 3 bands
      // give 0 to 33, 33 to 66 and 66 to 100.
      rows(b, h * b / bands, h * (b + 1) / bands);
    } catch (...) {
      // An exception that escaped from a thread's function would end the process, so the first one
      // is saved and the others are dropped.
      std::lock_guard<std::mutex> lock(mutex);
      if (!failed) failed = std::current_exception();
    }
  };
  for (int b = 1; b < bands; ++b) threads.emplace_back(run, b);
  run(0);
  // All threads are joined before the rethrow, since they use this function's local variables.
  for (std::thread& t : threads) t.join();
  if (failed) std::rethrow_exception(failed);
}

// Offsets every plane of F by Y rows (planes of full height: no vertical subsampling).
void RowPointers(const AVFrame* f, int y, const std::uint8_t* data[4], int linesize[4]) {
  for (int i = 0; i < 4; ++i) {
    linesize[i] = f->linesize[i];
    // Planes the format lacks stay null, as the scaler expects.
    data[i] = f->data[i] ? f->data[i] + static_cast<ptrdiff_t>(y) * f->linesize[i] : nullptr;
  }
}

// Rows Y0..Y1 of FROM scaled into the same rows of TO, by a scaler made for that band.
void ScaleBand(SwsContext* scaler, const AVFrame* from, const AVFrame* to, int y0, int y1) {
  const std::uint8_t* in[4];
  int inLines[4];
  RowPointers(from, y0, in, inLines);
  std::uint8_t* out[4];
  int outLines[4];
  RowPointers(to, y0, const_cast<const std::uint8_t**>(out), outLines);
  // To the scaler the band is a complete picture that starts at row 0. Its height must therefore
  // be the one the scaler was made for, which BandScalers computes by the same formula as InBands.
  sws_scale(scaler, in, inLines, 0, y1 - y0, out, outLines);
}

}  // namespace

void WorldConverter::SetThreads(unsigned threads) { threads_ = std::max(1u, threads); }

int WorldConverter::Bands(int h) {
  // At least 64 rows to a band, so small pictures do not pay for threads: 1080 rows allow 16
  // bands, and 8 threads make 8 of them. Under 64 rows the division gives 0, which is raised to
  // one at the end.
  const int bands = static_cast<int>(std::min<unsigned>(threads_, static_cast<unsigned>(h / 64)));
  // The slots only grow, so scalers made for more bands stay available when a smaller picture
  // comes between. BandScalers relies on this call having been made first.
  if (static_cast<int>(bandScalers_.size()) < bands) {
    bandScalers_.resize(static_cast<size_t>(bands), nullptr);
    bandKeys_.resize(static_cast<size_t>(bands));
  }
  return std::max(1, bands);
}

bool WorldConverter::ScalesInBands(AVPixelFormat a, AVPixelFormat b) {
  // A band of rows scales as the whole frame does only where no plane is subsampled
  // vertically; a frame that is (4:2:0) goes whole to the scaler, on its own threads.
  return LayoutOf(a).log2ChromaH == 0 && LayoutOf(b).log2ChromaH == 0;
}

void WorldConverter::ScaleWhole(SwsContext*& cache, ScalerKey& cachedKey, ScalerKey key,
                                const AVFrame* from, AVFrame* to) {
  // Replaces the thread count in a copy of the key, so this scaler is not mistaken for a
  // single-threaded one in the same slot.
  key[7] = static_cast<int>(threads_);
  SwsContext* s = Scaler(cache, cachedKey, key);
  if (threads_ <= 1) {
    sws_scale(s, from->data, from->linesize, 0, from->height, to->data, to->linesize);
    return;
  }
  const int rc = sws_scale_frame(s, to, from);
  if (rc < 0) throw RunError("FFmpeg could not convert a frame (" + Why(rc) + ")");
}

std::vector<SwsContext*> WorldConverter::BandScalers(SwsContext*& whole, ScalerKey& wholeKey,
                                                     const ScalerKey& key, int bands, int h) {
  // One band is the whole picture and uses the slot of its direction, in_ or out_.
  if (bands == 1) return {Scaler(whole, wholeKey, key)};
  std::vector<SwsContext*> scalers(static_cast<size_t>(bands), nullptr);
  for (int b = 0; b < bands; ++b) {
    ScalerKey bandKey = key;
    // Bands may differ by a row: 100 rows in 3 bands have heights of 33, 33 and 34, so each has a
    // scaler of its own. The slots are shared by both directions, and switching between ToWorld
    // and FromWorld rebuilds them.
    bandKey[1] = h * (b + 1) / bands - h * b / bands;
    scalers[static_cast<size_t>(b)] =
        Scaler(bandScalers_[static_cast<size_t>(b)], bandKeys_[static_cast<size_t>(b)], bandKey);
  }
  return scalers;
}

// Writes the frame's rows into WORLD, which must be at least as large as the frame. The samples go
// through the tables directly, without an Image between, and give the same values as the way
// through one.
void WorldConverter::ToWorld(const AVFrame* frame, const ColorTags& tags, headless::Frame& world) {
  const auto fmt = static_cast<AVPixelFormat>(frame->format);
  const PixelLayout l = LayoutOf(fmt);
  const AVPixelFormat planar = PlanarFor(l.bits, false, l.hasAlpha);
  const AVFrame* src = frame;
  const int w = frame->width, h = frame->height;
  // Also makes the slots that BandScalers fills, so it comes before it.
  const int bands = Bands(h);
  const bool banded = ScalesInBands(fmt, planar);
  ScalerKey key{};
  if (fmt != planar) {
    AVColorSpace matrix = frame->colorspace;
    if (matrix == AVCOL_SPC_UNSPECIFIED || matrix == AVCOL_SPC_RESERVED) matrix = tags.matrix;
    AVColorRange range = frame->color_range;
    if (range == AVCOL_RANGE_UNSPECIFIED) range = tags.range;
    if (std::strncmp(av_get_pix_fmt_name(fmt), "yuvj", 4) == 0) range = AVCOL_RANGE_JPEG;
    key = Key(w, h, fmt, planar, SwsColorspace(matrix), range == AVCOL_RANGE_JPEG, 1);
    KeepFrame(planar_, planar, w, h);
    src = planar_;
  }
  const headless::PixelKindInfo& k = headless::InfoOf(world.kind());
  const int at[4] = {k.red, k.green, k.blue, k.alpha};
  const int bits = PlanarBits(planar);
  // Fetched here and then only read, so the bands can share it without a lock.
  const Tables& t = TablesFor(bits, static_cast<int>(k.samples));
  const Pixels px{
      world.bytes(), static_cast<size_t>(world.rowbytes()), w, {at[0], at[1], at[2], at[3]}};
  // Scalers are made here, on this thread; the bands only use them.
  const std::vector<SwsContext*> scalers =
      fmt != planar && banded ? BandScalers(in_, inKey_, key, bands, h)
                              : std::vector<SwsContext*>(static_cast<size_t>(bands), nullptr);
  // A vertically subsampled format is converted as a whole before the bands start, because they
  // read planar_.
  if (fmt != planar && !banded) ScaleWhole(in_, inKey_, key, frame, planar_);
  InBands(bands, h, [&](int b, int y0, int y1) {
    // Each band converts its own rows and reads them right after, while they are still in the
    // cache.
    if (fmt != planar && banded) ScaleBand(scalers[static_cast<size_t>(b)], frame, planar_, y0, y1);
    if (k.samples == headless::SampleType::F32) {
      const float* lut = t.inFloat.data();
      if (bits <= 8)
        PlanarRowsToPixels<std::uint8_t, float>(
            src, l.hasAlpha, px, [lut](std::uint8_t v) { return lut[v]; }, 1.0f, y0, y1);
      else
        PlanarRowsToPixels<std::uint16_t, float>(
            src, l.hasAlpha, px, [lut](std::uint16_t v) { return lut[v]; }, 1.0f, y0, y1);
    } else if (k.samples == headless::SampleType::U16) {
      const std::uint16_t* lut = t.in.data();
      if (bits <= 8)
        PlanarRowsToPixels<std::uint8_t, std::uint16_t>(
            src, l.hasAlpha, px, [lut](std::uint8_t v) { return lut[v]; }, t.opaqueIn, y0, y1);
      else
        PlanarRowsToPixels<std::uint16_t, std::uint16_t>(
            src, l.hasAlpha, px, [lut](std::uint16_t v) { return lut[v]; }, t.opaqueIn, y0, y1);
    } else {
      const std::uint16_t* lut = t.in.data();
      const auto opaque = static_cast<std::uint8_t>(t.opaqueIn);
      if (bits <= 8)
        PlanarRowsToPixels<std::uint8_t, std::uint8_t>(
            src, l.hasAlpha, px,
            [lut](std::uint8_t v) { return static_cast<std::uint8_t>(lut[v]); }, opaque, y0, y1);
      else
        PlanarRowsToPixels<std::uint16_t, std::uint8_t>(
            src, l.hasAlpha, px,
            [lut](std::uint16_t v) { return static_cast<std::uint8_t>(lut[v]); }, opaque, y0, y1);
    }
  });
}

void WorldConverter::FromWorld(const headless::Frame& world, bool hasAlpha, AVPixelFormat fmt,
                               const ColorTags& tags, FramePool& pool, AVFrame* out) {
  const PixelLayout l = LayoutOf(fmt);
  const AVPixelFormat planar = PlanarFor(l.bits, false, l.hasAlpha);
  const int w = world.width(), h = world.height();
  const int bands = Bands(h);
  const bool banded = ScalesInBands(planar, fmt);
  AVFrame* dst = out;
  // The pool must have been made for FMT and the world's size; neither is compared here.
  pool.Get(out);
  if (fmt != planar) {
    KeepFrame(planar_, planar, w, h);
    // The bands then write planar RGB into the kept frame, and the scaler takes it from there into
    // OUT. Without a scaler they write into OUT itself.
    dst = planar_;
  }
  const headless::PixelKindInfo& k = headless::InfoOf(world.kind());
  const int at[4] = {k.red, k.green, k.blue, k.alpha};
  const int bits = PlanarBits(planar);
  const std::uint32_t max = (1u << bits) - 1;
  const int planes = l.hasAlpha ? 4 : 3;
  const ScalerKey key =
      Key(w, h, planar, fmt, SwsColorspace(tags.matrix), 1, tags.range == AVCOL_RANGE_JPEG);
  const std::vector<SwsContext*> scalers =
      fmt != planar && banded ? BandScalers(out_, outKey_, key, bands, h)
                              : std::vector<SwsContext*>(static_cast<size_t>(bands), nullptr);
  // Only read from: the const is cast away because Pixels serves both directions.
  const Pixels pxOut{const_cast<unsigned char*>(world.bytes()),
                     static_cast<size_t>(world.rowbytes()),
                     w,
                     {at[0], at[1], at[2], at[3]}};
  // Null for float worlds, whose branch below does not touch it.
  const std::uint16_t* lut = k.samples == headless::SampleType::F32
                                 ? nullptr
                                 : TablesFor(bits, static_cast<int>(k.samples)).out.data();
  InBands(bands, h, [&](int b, int y0, int y1) {
    if (k.samples == headless::SampleType::F32) {
      const auto map = [max](float v) { return FloatToInt(v, max); };
      if (bits <= 8)
        PixelRowsToPlanar<std::uint8_t, float>(pxOut, hasAlpha, dst, planes,
                                               static_cast<std::uint8_t>(max), map, y0, y1);
      else
        PixelRowsToPlanar<std::uint16_t, float>(pxOut, hasAlpha, dst, planes,
                                                static_cast<std::uint16_t>(max), map, y0, y1);
    } else {
      const auto map = [lut](auto e) { return lut[e]; };
      if (k.samples == headless::SampleType::U16) {
        if (bits <= 8)
          PixelRowsToPlanar<std::uint8_t, std::uint16_t>(
              pxOut, hasAlpha, dst, planes, static_cast<std::uint8_t>(max), map, y0, y1);
        else
          PixelRowsToPlanar<std::uint16_t, std::uint16_t>(
              pxOut, hasAlpha, dst, planes, static_cast<std::uint16_t>(max), map, y0, y1);
      } else {
        if (bits <= 8)
          PixelRowsToPlanar<std::uint8_t, std::uint8_t>(
              pxOut, hasAlpha, dst, planes, static_cast<std::uint8_t>(max), map, y0, y1);
        else
          PixelRowsToPlanar<std::uint16_t, std::uint8_t>(
              pxOut, hasAlpha, dst, planes, static_cast<std::uint16_t>(max), map, y0, y1);
      }
    }
    // Runs after the band's own rows are filled. As no plane is subsampled vertically, it needs no
    // rows of another band.
    if (fmt != planar && banded) ScaleBand(scalers[static_cast<size_t>(b)], planar_, out, y0, y1);
  });
  // Needs all rows of planar_, so it waits until InBands has joined its threads.
  if (fmt != planar && !banded) ScaleWhole(out_, outKey_, key, planar_, out);
  // The pool's frames come without tags, so they are set for every frame.
  out->color_primaries = tags.primaries;
  out->color_trc = tags.transfer;
  out->colorspace = l.isRgb ? AVCOL_SPC_RGB : tags.matrix;
  out->color_range = tags.range;
  out->chroma_location = tags.chromaLocation;
}

}  // namespace ovalith::video
