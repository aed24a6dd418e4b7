/*
 * Reads a video through FFmpeg into frames and untouched packets, and encodes rendered frames into
 * a new container. Reader opens the source and hands out decoded frames and kept packets one by
 * one. Converter turns a frame into an Image and back by way of planar RGB, and ChooseEncoder
 * settles codec and pixel format before a Writer exists. A Writer takes its extra streams and
 * metadata first, then Begin, then frames and packets, then Commit, which moves the temporary file
 * into place. Log text and the early-end flag are process-wide, fed by FFmpeg's log callback.
 */
#include "cli/VideoFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include "cli/Errors.h"
#include "headless/AtomicFile.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace ovalith::video {
namespace fs = std::filesystem;

namespace {

// FFmpeg's log goes nowhere by default; its last error line is kept and quoted in our
// messages, which say what to do.
std::mutex g_logMutex;
// Guarded by g_logMutex, since FFmpeg may log from its own decoder and encoder threads. It holds
// one line, the newest, until TakeLog empties it.
std::string g_lastLog;
// Demuxers that meet the end of a cut-off file (Matroska, for one) only warn and end the
// stream; the warning is what tells a truncated file from a complete one.
std::atomic<bool> g_endedEarly{false};

// FFmpeg's levels grow with verbosity, so a level above AV_LOG_WARNING is less serious and is
// dropped. Warnings are kept along with errors, because the notice of a cut-off file arrives as a
// warning.
extern "C" void KeepLog(void* avcl, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char line[512];
  int prefix = 0;  // no "[demuxer @ 0x...]": the message names the file itself
  av_log_format_line(avcl, level, fmt, args, line, sizeof line, &prefix);
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // A line of nothing but newlines and spaces must not replace a useful one kept earlier.
  if (s.empty()) return;
  // The search for "runcated" matches both "Truncated" and "truncated". The flag is raised here
  // and judged in Reader::Next once the decoder has run dry, so the frames before the cut are
  // still delivered.
  if (s.find("ended prematurely") != std::string::npos ||
      s.find("runcated") != std::string::npos)
    g_endedEarly = true;
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_lastLog = s;
}

// The callback is global to the process, hence the call_once; Reader and ChooseEncoder and Writer
// can each call this first. With the environment variable set, FFmpeg keeps its own logging,
// g_lastLog stays empty and g_endedEarly stays false, leaving the declared frame count as the test
// for truncation in Next.
void QuietLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!std::getenv("OVALITH_FFMPEG_LOG")) av_log_set_callback(KeepLog);
  });
}

// Empties the store as it reads it, so a line is quoted once. Callers also use it just before a
// risky step to throw away older lines, which would otherwise be blamed for the new failure.
std::string TakeLog() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::string s;
  s.swap(g_lastLog);
  return s;
}

// Joins FFmpeg's text for the code with the last log line, unless the line already contains that
// text. "Invalid data found when processing input" with the log line "moov atom not found" gives
// both, parted by "; ". It consumes the log, so a second call for the same failure returns the
// code's text alone.
std::string Why(int code) {
  std::string why = AvError(code);
  const std::string log = TakeLog();
  if (!log.empty() && log.find(why) == std::string::npos) why += "; " + log;
  return why;
}

// FFmpeg's name lookups return null for values they don't know, and building a std::string from
// null is undefined.
const char* Name(const char* s) { return s ? s : "unspecified"; }

// Maps a stream's matrix tag to the scaler's coefficient set. Unspecified, reserved and RGB tags
// land on BT.709 through the default; for RGB-to-RGB conversion the matrix plays no part.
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
  // Picks the smallest layout that holds the given bits, so no precision is lost on the way. There
  // is no 9-bit or 14-bit case with alpha, so those move up: 9 bits with alpha become GBRAP10, and
  // 14 bits with alpha become GBRAP16.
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
ScalerKey Key(int w, int h, AVPixelFormat src, AVPixelFormat dst, int cs, int srcFull,
              int dstFull) {
  // MakeScaler reads these by position: 0 width, 1 height, 2 source format, 3 target format, 4
  // colour matrix, 5 source range, 6 target range. A change of order here must be made there too.
  return {w, h, src, dst, cs, srcFull, dstFull};
}

// The caller owns the returned context and frees it with sws_freeContext. Options must be set
// before sws_init_context, while the colour details can be set only on an initialised context.
// Source and target sizes are both taken from k[0] and k[1].
SwsContext* MakeScaler(const ScalerKey& k) {
  SwsContext* s = sws_alloc_context();
  if (!s) throw RunError("out of memory for the colour converter");
  av_opt_set_int(s, "srcw", k[0], 0);
  av_opt_set_int(s, "srch", k[1], 0);
  av_opt_set_int(s, "src_format", k[2], 0);
  av_opt_set_int(s, "dstw", k[0], 0);
  av_opt_set_int(s, "dsth", k[1], 0);
  av_opt_set_int(s, "dst_format", k[3], 0);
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
  // The same matrix table serves both directions; the side that is RGB makes no use of it.
  // Brightness 0 and contrast and saturation of 1 << 16, which is 1.0 in 16.16 fixed point, leave
  // the values unadjusted.
  const int* table = sws_getCoefficients(k[4]);
  sws_setColorspaceDetails(s, table, k[5], table, k[6], 0, 1 << 16, 1 << 16);
  return s;
}

// Returns the cached context while the key is equal, so a clip of constant size and format builds
// it once. The context still belongs to the cache, so callers must not free it.
SwsContext* Scaler(SwsContext*& cache, ScalerKey& cachedKey, const ScalerKey& k) {
  if (!cache || cachedKey != k) {
    sws_freeContext(cache);
    // Cleared before the rebuild because MakeScaler can throw: a stale pointer would be freed
    // again by the next call or by the Converter's destructor. The key is stored last, after
    // success.
    cache = nullptr;
    cache = MakeScaler(k);
    cachedKey = k;
  }
  return cache;
}

// Rows are found through linesize, not width, because FFmpeg pads rows for alignment and allows a
// negative stride for pictures stored bottom-up. The cast to ptrdiff_t keeps the product from
// overflowing int on large frames.
template <class T>
const T* PlaneRow(const AVFrame* f, int plane, int y) {
  return reinterpret_cast<const T*>(f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane]);
}
template <class T>
T* PlaneRow(AVFrame* f, int plane, int y) {
  return reinterpret_cast<T*>(f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane]);
}

// Sample scaling between a planar frame of B bits (or float) and an Image.
struct Scale {
  // Maps 0..from onto 0..to, rounding to nearest by adding half the divisor. The ends map exactly.
  // From 10 to 8 bits, 512 gives (512 * 255 + 511) / 1023 = 128; from 8 to 16 bits, 128 gives
  // 32896, which is 128 * 257.
  std::uint32_t from, to;  // maxima
  std::uint32_t operator()(std::uint32_t v) const {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(v) * to + from / 2) / from);
  }
};

// Meaningful for the integer depths alone; callers handle F32 before they ask for a maximum.
std::uint32_t ImageMax(Depth d) { return d == Depth::U8 ? 255u : 65535u; }

// Clamps to 0..max and rounds to nearest: 0.5 with max 255 gives 127.5 + 0.5 = 128. Both range
// tests come before the cast, since converting an out-of-range float to an integer is undefined.
// Infinity gives max, and negatives give 0.
std::uint32_t FloatToInt(float x, std::uint32_t max) {
  if (!(x > 0.0f)) return 0;  // NaNs become 0
  if (x >= 1.0f) return max;
  return static_cast<std::uint32_t>(x * static_cast<float>(max) + 0.5f);
}

// Planar G, B, R (, A) into the Image's R, G, B, A.
void PlanarToImage(const AVFrame* p, Image& img) {
  // The frame must already be in one of PlanarFor's formats, because the plane order and sample
  // width below are assumed from that. ToImage converts anything else first.
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(p->format));
  const bool isFloat = d->flags & AV_PIX_FMT_FLAG_FLOAT;
  const bool alpha = d->flags & AV_PIX_FMT_FLAG_ALPHA;
  const int bits = d->comp[0].depth;
  const int w = img.width;
  // Indexed by Image channel: red is read from plane 2, green from plane 0, blue from plane 1.
  static constexpr int kPlane[4] = {2, 0, 1, 3};  // R, G, B, A in planar GBRA
  for (int y = 0; y < img.height; ++y) {
    // Index of the row's first sample in tightly packed RGBA, with no padding: row 2 at width 1920
    // starts at 15360. The cast comes first so that the whole product is computed in size_t.
    const size_t row = static_cast<size_t>(y) * w * 4;
    for (int c = 0; c < 4; ++c) {
      const int plane = kPlane[c];
      // A source without alpha has no fourth plane to read, so the channel is filled with the
      // opaque value of the Image's depth.
      if (c == 3 && !alpha) {
        for (int x = 0; x < w; ++x) {
          if (img.depth == Depth::U8) img.Samples<std::uint8_t>()[row + 4 * x + 3] = 255;
          if (img.depth == Depth::U16) img.Samples<std::uint16_t>()[row + 4 * x + 3] = 65535;
          if (img.depth == Depth::F32) img.Samples<float>()[row + 4 * x + 3] = 1.0f;
        }
        continue;
      }
      if (isFloat) {
        const float* src = PlaneRow<float>(p, plane, y);
        for (int x = 0; x < w; ++x) {
          // Float to float is copied as is, so values below 0 and above 1 survive; the integer
          // depths clamp them in FloatToInt.
          if (img.depth == Depth::F32)
            img.Samples<float>()[row + 4 * x + c] = src[x];
          else if (img.depth == Depth::U16)
            img.Samples<std::uint16_t>()[row + 4 * x + c] =
                static_cast<std::uint16_t>(FloatToInt(src[x], 65535));
          else
            img.Samples<std::uint8_t>()[row + 4 * x + c] =
                static_cast<std::uint8_t>(FloatToInt(src[x], 255));
        }
        continue;
      }
      // Largest code at this depth, for example 1023 for 10 bits. Samples above 8 bits are stored
      // in the low bits of 16-bit words, so the value is scaled by this maximum and not by 65535.
      const std::uint32_t max = (1u << bits) - 1;
      const auto sample = [&](int x) -> std::uint32_t {
        return bits <= 8 ? PlaneRow<std::uint8_t>(p, plane, y)[x]
                         : PlaneRow<std::uint16_t>(p, plane, y)[x];
      };
      if (img.depth == Depth::F32) {
        for (int x = 0; x < w; ++x)
          img.Samples<float>()[row + 4 * x + c] =
              static_cast<float>(sample(x)) / static_cast<float>(max);
      } else {
        const Scale s{max, ImageMax(img.depth)};
        for (int x = 0; x < w; ++x) {
          if (img.depth == Depth::U16)
            img.Samples<std::uint16_t>()[row + 4 * x + c] = static_cast<std::uint16_t>(s(sample(x)));
          else
            img.Samples<std::uint8_t>()[row + 4 * x + c] = static_cast<std::uint8_t>(s(sample(x)));
        }
      }
    }
  }
}

// The reverse of PlanarToImage. The frame must already be allocated in a planar RGB format at the
// Image's size; its format decides the sample width and whether an alpha plane is written.
void ImageToPlanar(const Image& img, AVFrame* p) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(p->format));
  const bool isFloat = d->flags & AV_PIX_FMT_FLAG_FLOAT;
  const bool alpha = d->flags & AV_PIX_FMT_FLAG_ALPHA;
  const int bits = d->comp[0].depth;
  const int w = img.width;
  static constexpr int kChannel[4] = {1, 2, 0, 3};  // planar G, B, R, A from the Image's RGBA
  const int planes = alpha ? 4 : 3;
  for (int y = 0; y < img.height; ++y) {
    const size_t row = static_cast<size_t>(y) * w * 4;
    for (int plane = 0; plane < planes; ++plane) {
      const int c = kChannel[plane];
      // The format wants alpha but the Image has none, so the plane is filled with full opacity
      // and whatever the Image's fourth channel holds is ignored.
      const bool opaque = c == 3 && !img.hasAlpha;
      const auto intSample = [&](int x) -> std::uint32_t {
        return img.depth == Depth::U8 ? img.Samples<std::uint8_t>()[row + 4 * x + c]
                                      : img.Samples<std::uint16_t>()[row + 4 * x + c];
      };
      // Float values go out unclamped. Integer ones are divided by their own maximum, so 255 or
      // 65535 becomes exactly 1.0.
      if (isFloat) {
        float* dst = PlaneRow<float>(p, plane, y);
        for (int x = 0; x < w; ++x)
          dst[x] = opaque ? 1.0f
                   : img.depth == Depth::F32
                       ? img.Samples<float>()[row + 4 * x + c]
                       : static_cast<float>(intSample(x)) / static_cast<float>(ImageMax(img.depth));
        continue;
      }
      const std::uint32_t max = (1u << bits) - 1;
      const Scale s{ImageMax(img.depth), max};
      // One rule for each integer target: opaque fill first, then clamped float, then integer
      // rescaling. The result is at most max, so the narrowing casts below lose nothing.
      const auto value = [&](int x) -> std::uint32_t {
        if (opaque) return max;
        if (img.depth == Depth::F32) return FloatToInt(img.Samples<float>()[row + 4 * x + c], max);
        return s(intSample(x));
      };
      if (bits <= 8) {
        std::uint8_t* dst = PlaneRow<std::uint8_t>(p, plane, y);
        for (int x = 0; x < w; ++x) dst[x] = static_cast<std::uint8_t>(value(x));
      } else {
        std::uint16_t* dst = PlaneRow<std::uint16_t>(p, plane, y);
        for (int x = 0; x < w; ++x) dst[x] = static_cast<std::uint16_t>(value(x));
      }
    }
  }
}

// Drops what the frame held and attaches a new buffer, so an encoder still holding a reference to
// the previous picture is not overwritten. The unref also resets timestamps and colour fields, so
// these must be set after this call.
void AllocFrame(AVFrame* f, AVPixelFormat fmt, int w, int h) {
  av_frame_unref(f);
  f->format = fmt;
  f->width = w;
  f->height = h;
  if (av_frame_get_buffer(f, 0) < 0) throw RunError("out of memory for a video frame");
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Includes the dot and is lower case: "Clip.MOV" gives ".mov", and a name without an extension
// gives an empty string. IsVideoPath and the encoder defaults compare against this form.
std::string Extension(const std::string& path) {
  return Lower(fs::path(path).extension().string());
}

// "audio stream #1 (aac, 48000 Hz, stereo, eng)"
std::string StreamDescription(const AVStream* st) {
  // The text goes into user messages: the Reader stores it for kept and dropped streams, and rate
  // and channel layout are added for audio only.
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

// An unknown code still yields text, as av_strerror then writes a generic message with the number
// into the buffer.
std::string AvError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = "";
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Judges by extension alone and does not touch the disk, so it works for outputs that don't exist
// yet. Whether an input really is a video is found out in Reader::Open.
bool IsVideoPath(const std::string& path) {
  static const std::set<std::string> kVideo = {
      ".mov", ".mp4", ".m4v", ".mkv", ".mxf", ".avi", ".webm", ".mpg", ".mpeg", ".ts",
      ".m2ts", ".mts", ".nut", ".y4m", ".flv", ".ogv", ".3gp", ".wmv", ".dv", ".mk3d"};
  return kVideo.count(Extension(path)) > 0;
}

std::string DescribeTags(const ColorTags& t) {
  // Unspecified is tested apart from the lookup, because FFmpeg has a name of its own for that
  // value. A value it has no name for prints as "unspecified" as well, through Name.
  const auto name = [](const char* n, bool unspecified) {
    return unspecified ? std::string("unspecified") : std::string(Name(n));
  };
  std::string s =
      "primaries " + name(av_color_primaries_name(t.primaries), t.primaries == AVCOL_PRI_UNSPECIFIED) +
      ", transfer " + name(av_color_transfer_name(t.transfer), t.transfer == AVCOL_TRC_UNSPECIFIED) +
      ", matrix " + name(av_color_space_name(t.matrix), t.matrix == AVCOL_SPC_UNSPECIFIED) + ", ";
  s += t.range == AVCOL_RANGE_JPEG   ? "full range"
       : t.range == AVCOL_RANGE_MPEG ? "limited range"
                                     : "range unspecified";
  return s;
}

PixelLayout LayoutOf(AVPixelFormat fmt) {
  PixelLayout l;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
  // AV_PIX_FMT_NONE and unknown values have no descriptor, so callers get the default PixelLayout
  // instead of a null dereference.
  if (!d) return l;
  l.bits = d->comp[0].depth;
  l.isFloat = d->flags & AV_PIX_FMT_FLAG_FLOAT;
  l.isRgb = d->flags & AV_PIX_FMT_FLAG_RGB;
  // One component is grey and two are grey with alpha, so hasAlpha can be true alongside isGray.
  // What is neither RGB nor grey is treated as YUV by the callers.
  l.isGray = !l.isRgb && d->nb_components <= 2;
  l.hasAlpha = d->flags & AV_PIX_FMT_FLAG_ALPHA;
  l.log2ChromaW = d->log2_chroma_w;
  l.log2ChromaH = d->log2_chroma_h;
  return l;
}

// The smallest Image depth that keeps the samples: 8 bits stay U8, while 9 to 16 bits go to U16.
Depth DepthOfLayout(const PixelLayout& l) {
  if (l.isFloat) return Depth::F32;
  return l.bits <= 8 ? Depth::U8 : Depth::U16;
}

std::string DescribeLayout(AVPixelFormat fmt) {
  const PixelLayout l = LayoutOf(fmt);
  std::string s;
  if (!l.isRgb && !l.isGray) {
    // Indexed by the log2 of the horizontal, then the vertical chroma reduction. Halving both
    // gives [1][1], "4:2:0"; yuv420p10le is described as "4:2:0 10-bit YUV (yuv420p10le)". The min
    // calls below keep larger reductions inside the table.
    static const char* const kChroma[3][3] = {
        {"4:4:4", "4:4:0", "?"}, {"4:2:2", "4:2:0", "?"}, {"4:1:1", "?", "4:1:0"}};
    s = std::string(kChroma[std::min(l.log2ChromaW, 2)][std::min(l.log2ChromaH, 2)]) + " ";
  }
  s += l.isFloat ? std::to_string(l.bits) + "-bit float" : std::to_string(l.bits) + "-bit";
  s += l.isRgb ? " RGB" : l.isGray ? " grey" : " YUV";
  if (l.hasAlpha) s += " + alpha";
  return s + " (" + Name(av_get_pix_fmt_name(fmt)) + ")";
}

// ---- reading ------------------------------------------------------------------------------

Reader::Reader(const std::string& path, unsigned threads) : path_(path) {
  // A refusal below leaves through the constructor, which runs no destructor.
  try {
    Open(threads);
  } catch (...) {
    Close();
    throw;
  }
}

// Opens the container, picks the video stream, opens its decoder, then fills info_ and sorts the
// other streams into kept and dropped. Each failure throws with whatever was opened still held in
// the members, and the constructor's handler releases it.
void Reader::Open(unsigned threads) {
  const std::string& path = path_;
  QuietLog();
  std::error_code ec;
  if (!fs::exists(path, ec)) throw RunError("'" + path + "' does not exist: check the path");
  if (fs::is_directory(path, ec))
    throw RunError("'" + path + "' is a folder, not a video: give a video file");
  // Old log text and an early-end flag left by a previous file must be cleared before probing, as
  // probing itself may already report on this one.
  TakeLog();
  g_endedEarly = false;
  int rc = avformat_open_input(&fmt_, path.c_str(), nullptr, nullptr);
  if (rc >= 0) rc = avformat_find_stream_info(fmt_, nullptr);
  if (rc < 0)
    throw RunError("'" + path + "' cannot be read as a video (" + Why(rc) +
                   "): it is not a video file, or it is truncated (an interrupted copy or "
                   "export); give a complete .mov, .mp4 or .mkv file");
  info_.path = path;
  info_.container = fmt_->iformat->long_name ? fmt_->iformat->long_name : fmt_->iformat->name;

  // Takes the first real video stream. Cover art is also stored as a video stream, marked as an
  // attached picture, and would otherwise be taken for the clip.
  for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
    const AVStream* st = fmt_->streams[i];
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
  avcodec_parameters_to_context(dec_, par);
  // Gives the decoder the unit of the packet timestamps; without it, it cannot relate them to
  // time.
  dec_->pkt_timebase = vs->time_base;
  // The clamp turns 0 into 1, so FFmpeg's meaning of 0, choose automatically, doesn't apply here.
  // A request for 40 threads becomes 16.
  dec_->thread_count = static_cast<int>(std::clamp(threads, 1u, 16u));
  dec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  if ((rc = avcodec_open2(dec_, codec, nullptr)) < 0)
    throw RunError("'" + path + "': the " + codec->name + " decoder refused the stream (" +
                   Why(rc) + "): the file may be damaged; re-export it");
  pkt_ = av_packet_alloc();

  info_.codec = codec->long_name ? codec->long_name : codec->name;
  info_.pixFmt = static_cast<AVPixelFormat>(par->format);
  info_.width = par->width;
  info_.height = par->height;
  info_.sampleAspect = av_guess_sample_aspect_ratio(fmt_, vs, nullptr);
  info_.frameRate = av_guess_frame_rate(fmt_, vs, nullptr);
  info_.timeBase = vs->time_base;
  // Compares the base rate that fits the timestamps with the average rate. av_cmp_q compares
  // values, so 60/2 equals 30/1, while 30/1 against an average of 2997/100 counts as variable. If
  // either rate is unknown, the clip counts as constant.
  info_.variableRate = vs->r_frame_rate.num > 0 && vs->avg_frame_rate.num > 0 &&
                       av_cmp_q(vs->r_frame_rate, vs->avg_frame_rate) != 0;
  info_.startPts = vs->start_time;
  // The stream's own length comes first, in its time base; the container's, in AV_TIME_BASE units,
  // is the fallback.
  if (vs->duration != AV_NOPTS_VALUE && vs->duration > 0)
    info_.duration = static_cast<double>(vs->duration) * av_q2d(vs->time_base);
  else if (fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0)
    info_.duration = static_cast<double>(fmt_->duration) / AV_TIME_BASE;
  // A count stored in the file is marked as declared, and Next holds the decoder to it. Otherwise
  // the count is an estimate: 10.01 s at 24000/1001 gives 240. An estimate is not used to call a
  // file truncated.
  if (vs->nb_frames > 0) {
    info_.frames = vs->nb_frames;
    info_.framesDeclared = true;
  } else if (info_.duration > 0 && info_.frameRate.num > 0) {
    info_.frames = std::llround(info_.duration * av_q2d(info_.frameRate));
  }
  info_.tags.primaries = par->color_primaries;
  info_.tags.transfer = par->color_trc;
  info_.tags.matrix = par->color_space;
  info_.tags.range = par->color_range;
  info_.tags.chromaLocation = par->chroma_location;
  // Tags stay as declared, so that the output declares what the input did; the converter
  // reads an undeclared matrix as BT.709 and an undeclared range as limited.
  const PixelLayout layout = LayoutOf(info_.pixFmt);
  // Records that the converter's BT.709 reading is an assumption. RGB and grey sources are left
  // out, as the question of a YUV matrix doesn't arise for them.
  info_.matrixAssumed = !layout.isRgb && !layout.isGray &&
                        (info_.tags.matrix == AVCOL_SPC_UNSPECIFIED ||
                         info_.tags.matrix == AVCOL_SPC_RESERVED);

  // The timecode: on the video stream, the container, or a timecode track.
  const auto timecode = [](const AVDictionary* d) -> const char* {
    const AVDictionaryEntry* e = av_dict_get(d, "timecode", nullptr, 0);
    return e ? e->value : nullptr;
  };
  const char* tc = timecode(vs->metadata);
  if (!tc) tc = timecode(fmt_->metadata);
  for (unsigned i = 0; !tc && i < fmt_->nb_streams; ++i) tc = timecode(fmt_->streams[i]->metadata);
  if (tc) info_.timecode = tc;

  // Indexed by input stream number. Next passes on packets whose entry is true and discards the
  // rest; info_.kept and info_.dropped hold the same decision in words.
  keep_.assign(fmt_->nb_streams, false);
  for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
    const AVStream* st = fmt_->streams[i];
    if (static_cast<int>(i) == info_.videoIndex) continue;
    const AVMediaType type = st->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE) {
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
}

Reader::~Reader() { Close(); }

// Called from the destructor and from the constructor's error path, so any member may still be
// null here. FFmpeg's free calls accept that and reset the pointers.
void Reader::Close() {
  av_packet_free(&pkt_);
  avcodec_free_context(&dec_);
  avformat_close_input(&fmt_);
}

// Asks the decoder for one frame. False has two meanings: the decoder wants more packets, or, with
// done_ set, it has delivered everything.
bool Reader::Receive(AVFrame* frame) {
  const int rc = avcodec_receive_frame(dec_, frame);
  if (rc == AVERROR(EAGAIN)) return false;
  if (rc == AVERROR_EOF) {
    done_ = true;
    return false;
  }
  if (rc < 0)
    throw RunError("'" + path_ + "' is damaged: frame " + std::to_string(decoded_) +
                   " cannot be decoded (" + Why(rc) + "); re-export it");
  // Gives every frame a timestamp: the decoder's best estimate, or one tick after the previous
  // frame, or 0 for a first frame without one. After 1001, a frame lacking a time gets 1002, in
  // the stream's time base.
  frame->pts = frame->best_effort_timestamp;
  if (frame->pts == AV_NOPTS_VALUE) frame->pts = lastPts_ == AV_NOPTS_VALUE ? 0 : lastPts_ + 1;
  lastPts_ = frame->pts;
  ++decoded_;
  return true;
}

// Fills either the frame or the packet, as the return value tells, with kept packets coming in
// file order among the frames. The decoder is emptied before each new packet is read, so it has
// room for the packet sent next. End is returned only after the decoder's delayed frames have come
// out.
Reader::Got Reader::Next(AVFrame* frame, AVPacket* packet) {
  for (;;) {
    if (Receive(frame)) return Got::Frame;
    if (done_) {
      // Reading and clearing in one step keeps the notice from being raised again later. It is
      // tested first because it also covers files that declare no frame count.
      if (g_endedEarly.exchange(false))
        throw RunError("'" + path_ + "' is truncated: it ends after frame " +
                       std::to_string(decoded_) + " in the middle of its data; copy or export "
                       "it again");
      if (info_.framesDeclared && decoded_ < info_.frames)
        throw RunError("'" + path_ + "' is truncated: " + std::to_string(decoded_) + " of its " +
                       std::to_string(info_.frames) +
                       " frames could be read; copy or export it again");
      return Got::End;
    }
    if (flushing_) continue;
    const int rc = av_read_frame(fmt_, pkt_);
    if (rc == AVERROR_EOF) {
      // A null packet puts the decoder in draining mode, so that it gives up frames held back for
      // reordering or threading. Without it the last frames of many clips would be lost. flushing_
      // then stops further reads from the container.
      avcodec_send_packet(dec_, nullptr);
      flushing_ = true;
      continue;
    }
    if (rc < 0)
      throw RunError("'" + path_ + "' cannot be read after frame " + std::to_string(decoded_) +
                     " (" + Why(rc) + "): it is damaged or truncated; copy or export it again");
    const int index = pkt_->stream_index;
    if (index == info_.videoIndex) {
      // Refused before decoding, since a decoder may conceal the damage and return a plausible but
      // wrong picture.
      if (pkt_->flags & AV_PKT_FLAG_CORRUPT) {
        av_packet_unref(pkt_);
        throw RunError("'" + path_ + "' is damaged or truncated at frame " +
                       std::to_string(decoded_) + "; copy or export it again");
      }
      const int sent = avcodec_send_packet(dec_, pkt_);
      // The decoder keeps its own reference to the data, so ours is released at once, on success
      // and failure alike.
      av_packet_unref(pkt_);
      if (sent < 0 && sent != AVERROR(EAGAIN))
        throw RunError("'" + path_ + "' is damaged: frame " + std::to_string(decoded_) +
                       " cannot be decoded (" + Why(sent) + "); re-export it");
      continue;
    }
    if (index >= 0 && index < static_cast<int>(keep_.size()) && keep_[index]) {
      // The caller's packet may still hold earlier data, which is released before the reference is
      // moved over. pkt_ is left blank for the next read, so nothing is copied.
      av_packet_unref(packet);
      av_packet_move_ref(packet, pkt_);
      return Got::Packet;
    }
    // Packets of streams that are not carried must be released here, or each would leak.
    av_packet_unref(pkt_);
  }
}

// ---- choosing the encoder -----------------------------------------------------------------

namespace {

// The encoder used for an extension when none is named; profile is null where the encoder's own
// default serves, and label is the text shown to the user.
struct DefaultCodec {
  const char* ext;
  const char* encoder;
  const char* profile;
  const char* label;
};
constexpr DefaultCodec kDefaults[] = {
    {".mov", "prores_ks", "hq", "ProRes 422 HQ"},
    {".mp4", "libx264", nullptr, "H.264"},
    {".m4v", "libx264", nullptr, "H.264"},
    {".mkv", "ffv1", nullptr, "FFV1"},
};

// Rules out formats whose samples can't be written directly: hardware surfaces, palettes and
// packed bits. Grey is refused as it would lose colour, and the scaler must be able to produce the
// format.
bool Usable(AVPixelFormat f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  if (!d || (d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM)))
    return false;
  const PixelLayout l = LayoutOf(f);
  return !l.isGray && sws_isSupportedOutput(f);
}

}  // namespace

// Works in stages: container from the target's name, encoder from the name or the extension, then
// a pixel format that keeps the render's depth, then quality. Everything is checked before a file
// is created, so a refusal leaves nothing on disk.
EncoderChoice ChooseEncoder(const std::string& target, const std::string& codecName, int crf,
                            const VideoSpec& spec) {
  QuietLog();
  const std::string ext = Extension(target);
  const AVOutputFormat* ofmt = av_guess_format(nullptr, target.c_str(), nullptr);
  if (!ofmt)
    throw UsageError("cannot write '" + target + "': no video container for the extension '" +
                     ext + "'; use .mov, .mp4 or .mkv");
  EncoderChoice choice;
  const DefaultCodec* def = nullptr;
  std::string name = codecName;
  if (name.empty()) {
    // def is set only when no codec was named, so the default profile, the label and the 4:2:0
    // choice below apply to defaults alone. Naming libx264 explicitly keeps the general format
    // rules. Extensions outside the table use the container's preferred encoder.
    for (const DefaultCodec& d : kDefaults)
      if (ext == d.ext) def = &d;
    if (def) {
      name = def->encoder;
    } else if (const AVCodec* c = avcodec_find_encoder(ofmt->video_codec)) {
      name = c->name;
    }
  }
  const AVCodec* codec = name.empty() ? nullptr : avcodec_find_encoder_by_name(name.c_str());
  // Accepts a codec's name as well as an encoder's: "hevc" is looked up as a codec, and an encoder
  // for it is used if this FFmpeg has one.
  if (!codec && !name.empty())
    if (const AVCodecDescriptor* d = avcodec_descriptor_get_by_name(name.c_str()))
      codec = avcodec_find_encoder(d->id);
  if (!codec || codec->type != AVMEDIA_TYPE_VIDEO)
    throw UsageError("--codec " + (name.empty() ? std::string("(none)") : name) +
                     ": no such video encoder in this FFmpeg; 'ffmpeg -encoders' lists them, "
                     "e.g. prores_ks, libx264, ffv1, dnxhd");
  const std::string via = codecName.empty() ? " (the encoder for " + ext + ")" : "";
  // Only 0 means a definite no. A negative answer means the container can't tell, and is let
  // through; Begin reports a refusal later.
  if (avformat_query_codec(ofmt, codec->id, FF_COMPLIANCE_NORMAL) == 0)
    throw UsageError("cannot write '" + target + "': the " + ofmt->name +
                     " container cannot hold " + codec->name + " video" + via +
                     "; use .mkv or .mov, or another --codec");

  // The formats that keep the render's depth: 8 bits for an 8-bit render, 10 or more for
  // 16-bit and float renders (a float format where the encoder has one).
  const int needBits = spec.depth == Depth::U8 ? 8 : 10;
  std::vector<AVPixelFormat> candidates;
  std::string offered;
  if (codec->pix_fmts) {
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
      // Lists every format the encoder names, including those rejected below, for use in the error
      // message.
      offered += std::string(offered.empty() ? "" : " ") + av_get_pix_fmt_name(*f);
      if (Usable(*f) && LayoutOf(*f).bits >= needBits) candidates.push_back(*f);
    }
  }
  // The source's own format where it keeps the render's depth, so that a clip comes back in
  // the layout it came in.
  const PixelLayout src = LayoutOf(spec.sourceFormat);
  const int wantBits = spec.depth == Depth::U8 ? 8 : std::max(src.isFloat ? 16 : src.bits, 10);
  AVPixelFormat desired = spec.sourceFormat;
  // A 16-bit render of a yuv420p clip lands here: 8 bits are below the 10 needed, so GBRP10
  // becomes the target to match. For an encoder with a format list it is a wish, from which the
  // nearest candidate is chosen.
  if (src.isGray || src.bits < needBits || (spec.depth == Depth::F32 && !src.isFloat && src.bits < 10))
    desired = PlanarFor(wantBits, false, spec.hasAlpha);
  if (def && std::string(def->encoder) == "prores_ks") {
    // 422 HQ is 4:2:2 by definition.
    candidates = {AV_PIX_FMT_YUV422P10};
    // Assigned in this branch alone because the other defaults have a null profile, which must not
    // be turned into a std::string.
    choice.profile = def->profile;
  } else if (def && std::string(def->encoder) == "libx264" && (src.isRgb || src.isGray)) {
    // Pictures made from RGB go to 4:2:0, the H.264 that every player takes.
    desired = spec.depth == Depth::U8 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV420P10;
  }
  if (!codec->pix_fmts) {
    choice.pixFmt = desired;  // the encoder takes any format (rawvideo)
  } else {
    // Float formats win when the source was float too. A float render of an integer source can
    // still be stored in an integer format of 10 bits or more.
    if (spec.depth == Depth::F32) {
      std::vector<AVPixelFormat> floats;
      for (AVPixelFormat f : candidates)
        if (LayoutOf(f).isFloat) floats.push_back(f);
      if (!floats.empty() && src.isFloat) candidates = floats;
    }
    if (candidates.empty())
      throw UsageError("cannot write '" + target + "' with " + codec->name + via +
                       ": it cannot take a " + DepthName(spec.depth) +
                       (spec.depth == Depth::F32 ? "" : "-bit") + " render (it takes " + offered +
                       "); add --depth 8, or choose an encoder that keeps the depth, e.g. "
                       "--codec prores_ks (.mov) or --codec ffv1 (.mkv)");
    // FFmpeg's selection function expects a list ended by AV_PIX_FMT_NONE. The emptiness test must
    // come before this, as the terminator makes the list non-empty.
    candidates.push_back(AV_PIX_FMT_NONE);
    int loss = 0;
    // Finds the candidate that loses least against desired. Passing the alpha flag makes the loss
    // of transparency count, but only when the render has any.
    choice.pixFmt = avcodec_find_best_pix_fmt_of_list(candidates.data(), desired,
                                                      spec.hasAlpha ? 1 : 0, &loss);
  }
  // A negative crf means none was asked for. For other codecs an explicit value is refused, so the
  // user isn't left thinking it took effect.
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
  // Callbacks through which FFmpeg reaches the temporary file's descriptor; opaque is the Writer
  // given to avio_alloc_context. The first two store their error in ioError_, because the muxer
  // may report a failure later or in more general terms.
  static int Read(void* opaque, uint8_t* buf, int size) {
    auto* w = static_cast<Writer*>(opaque);
    for (;;) {
      const ssize_t n = ::read(w->fd_, buf, static_cast<size_t>(size));
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return w->ioError_ = AVERROR(errno);
    }
  }
  static int Write(void* opaque, uint8_t* buf, int size) {
    auto* w = static_cast<Writer*>(opaque);
    int left = size;
    while (left > 0) {
      // A write may take only part of the buffer, so the loop moves on by what was taken: 65536
      // bytes may go as 40000 and then 25536. An interrupted call is repeated, and a result of 0
      // becomes EIO so that the loop can't spin forever.
      const ssize_t n = ::write(w->fd_, buf, static_cast<size_t>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return w->ioError_ = AVERROR(n < 0 ? errno : EIO);
      buf += n;
      left -= static_cast<int>(n);
    }
    return size;
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* w = static_cast<Writer*>(opaque);
    // FFmpeg also uses seek to ask for the file size, which must be answered without moving the
    // position.
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      return ::fstat(w->fd_, &st) == 0 ? st.st_size : AVERROR(errno);
    }
    // AVSEEK_FORCE is FFmpeg's own flag and means nothing to lseek, so it is masked off.
    const off_t at = ::lseek(w->fd_, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }
};

Writer::Writer(const std::string& target, bool force, const VideoSpec& spec,
               const EncoderChoice& choice, unsigned threads)
    : target_(target), force_(force) {
  // A refusal below leaves through the constructor, which runs no destructor: the temporary
  // is removed here.
  try {
    Open(spec, choice, threads);
  } catch (...) {
    Close();
    throw;
  }
}

// Creates the temporary file, the muxer on top of it, the opened encoder and the video stream. The
// header is not written yet, so that copied streams and metadata can still be added before Begin.
void Writer::Open(const VideoSpec& spec, const EncoderChoice& choice, unsigned threads) {
  const std::string& target = target_;
  QuietLog();
  // The target is checked before any work is done, and again governed by force_ at the end, when
  // Commit puts the file in place.
  CheckTarget(target, force_);
  WithWriteErrors(target, [&] { file_ = std::make_unique<headless::TempFile>(target); });
  fd_ = file_->fd();

  if (avformat_alloc_output_context2(&fmt_, nullptr, nullptr, target.c_str()) < 0 || !fmt_)
    throw UsageError("cannot write '" + target + "': no video container for its extension");
  auto* buffer = static_cast<unsigned char*>(av_malloc(1 << 16));
  io_ = avio_alloc_context(buffer, 1 << 16, 1, this, WriterIo::Read, WriterIo::Write,
                           WriterIo::Seek);
  // Until the context exists, the buffer belongs to this function; afterwards it is released
  // through io_ in Close.
  if (!io_) {
    av_free(buffer);
    throw RunError("out of memory writing '" + target + "'");
  }
  io_->seekable = AVIO_SEEKABLE_NORMAL;
  fmt_->pb = io_;
  // Marks the I/O context as ours, so that libavformat leaves its closing to Close.
  fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;

  enc_ = avcodec_alloc_context3(choice.codec);
  enc_->width = spec.width;
  enc_->height = spec.height;
  enc_->pix_fmt = choice.pixFmt;
  // Timestamps on frames given to WriteFrame must be in this unit; Drain converts from it to the
  // stream's.
  enc_->time_base = spec.timeBase;
  enc_->framerate = spec.frameRate;
  enc_->sample_aspect_ratio = spec.sampleAspect;
  enc_->field_order = spec.fieldOrder;
  const PixelLayout outLayout = LayoutOf(choice.pixFmt);
  enc_->color_primaries = spec.tags.primaries;
  enc_->color_trc = spec.tags.transfer;
  // RGB output has no YUV matrix, so the source's tag would be wrong there; the other tags are
  // passed on as they came.
  enc_->colorspace = outLayout.isRgb ? AVCOL_SPC_RGB : spec.tags.matrix;
  enc_->color_range = spec.tags.range;
  enc_->chroma_sample_location = spec.tags.chromaLocation;
  enc_->thread_count = static_cast<int>(std::clamp(threads, 1u, 16u));
  // Containers such as MP4 keep codec headers once in the file header and not in each keyframe.
  // The encoder must know this before it is opened.
  if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* opts = nullptr;
  if (!choice.profile.empty()) av_dict_set(&opts, "profile", choice.profile.c_str(), 0);
  if (choice.crf >= 0) av_dict_set_int(&opts, "crf", choice.crf, 0);
  if (choice.codec->id == AV_CODEC_ID_FFV1) {
    av_dict_set(&opts, "level", "3", 0);  // sliced, so that it encodes on several threads
    av_dict_set(&opts, "slicecrc", "1", 0);
  }
  TakeLog();
  const int rc = avcodec_open2(enc_, choice.codec, &opts);
  av_dict_free(&opts);
  if (rc < 0)
    throw RunError("cannot write '" + target + "': the " + choice.codec->name +
                   " encoder refused " + std::to_string(spec.width) + "x" +
                   std::to_string(spec.height) + " " + av_get_pix_fmt_name(choice.pixFmt) + " (" +
                   Why(rc) + "); try another --codec");
  videoOut_ = avformat_new_stream(fmt_, nullptr);
  // Copied after the encoder is opened, because opening it fills in data the container needs, such
  // as the codec headers.
  avcodec_parameters_from_context(videoOut_->codecpar, enc_);
  // A wish only: writing the header may replace it with a unit the container supports, which is
  // why Drain rescales each packet.
  videoOut_->time_base = enc_->time_base;
  videoOut_->avg_frame_rate = spec.frameRate;
  videoOut_->sample_aspect_ratio = spec.sampleAspect;
  if (!spec.timecode.empty()) av_dict_set(&videoOut_->metadata, "timecode", spec.timecode.c_str(), 0);
  pkt_ = av_packet_alloc();
}

Writer::~Writer() { Close(); }

// Serves the destructor and a failed Open, so it copes with members that were not yet created. The
// muxer goes before the I/O context it points to, and the temporary file goes last, since it owns
// the descriptor that the callbacks use.
void Writer::Close() {
  av_packet_free(&pkt_);
  avcodec_free_context(&enc_);
  if (fmt_) avformat_free_context(fmt_);
  fmt_ = nullptr;
  if (io_) {
    // Freed through io_ and not through the pointer from Open, as FFmpeg may have replaced the
    // buffer meanwhile. avio_context_free does not free it.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  fd_ = -1;
  file_.reset();  // an uncommitted temporary is removed with it
}

// Must be called before Begin, since the header fixes the set of streams. Packets are later
// matched by the input stream's index, recorded in copied_.
void Writer::AddCopiedStream(const AVStream* in, const std::string& description) {
  const int ok = avformat_query_codec(fmt_->oformat, in->codecpar->codec_id, FF_COMPLIANCE_NORMAL);
  if (ok == 0)
    throw UsageError("cannot write '" + target_ + "': the " + fmt_->oformat->name +
                     " container cannot hold the " + description +
                     " of the input, which is copied untouched; choose a container that holds "
                     "it (.mkv holds most, .mov many)");
  AVStream* out = avformat_new_stream(fmt_, nullptr);
  avcodec_parameters_copy(out->codecpar, in->codecpar);
  // A codec tag belongs to the container it came from; 0 lets the new container choose its own.
  out->codecpar->codec_tag = 0;
  out->time_base = in->time_base;
  out->disposition = in->disposition;
  av_dict_copy(&out->metadata, in->metadata, 0);
  // A null value removes the entry: the length noted for the old file need not hold for this one.
  av_dict_set(&out->metadata, "DURATION", nullptr, 0);
  copied_.push_back({in->index, out});
}

// Must run before Begin, which writes the metadata out. Container entries replace existing ones,
// while the video stream's are added without overwriting, so a timecode set in Open wins over the
// input's.
void Writer::CopyMetadata(const AVDictionary* container, const AVDictionary* video) {
  av_dict_copy(&fmt_->metadata, container, 0);
  av_dict_copy(&videoOut_->metadata, video, AV_DICT_DONT_OVERWRITE);
  // What describes the old encoding does not describe this one.
  for (AVDictionary** d : {&fmt_->metadata, &videoOut_->metadata})
    for (const char* key : {"encoder", "DURATION", "duration", "major_brand", "minor_version",
                            "compatible_brands", "creation_time"})
      av_dict_set(d, key, nullptr, 0);
}

// Writes the header. From here on the streams are fixed and their time bases final, so packets may
// be rescaled.
void Writer::Begin() {
  TakeLog();
  const int rc = avformat_write_header(fmt_, nullptr);
  if (rc < 0) {
    const std::string why = Why(rc);
    // A disk error and a refused stream both arrive as a failed header. The stored ioError_ tells
    // them apart, so the user is sent to the disk or to the codec choice.
    if (ioError_)
      throw RunError("writing '" + target_ + "' failed (" + AvError(ioError_) +
                     "): check the free space and permissions of its folder");
    throw UsageError("cannot write '" + target_ + "': the " + fmt_->oformat->name +
                     " container refused the streams (" + why +
                     "); choose another container or --codec");
  }
  begun_ = true;
}

// The muxer takes over the packet's data and leaves the packet blank, so callers can reuse it
// without an unref. It may hold packets back to interleave the streams by time, so an error here
// can stem from an earlier packet.
void Writer::Write(AVPacket* pkt) {
  const int rc = av_interleaved_write_frame(fmt_, pkt);
  if (rc < 0)
    throw RunError("writing '" + target_ + "' failed (" +
                   (ioError_ ? AvError(ioError_) : Why(rc)) +
                   "): check the free space and permissions of its folder");
}

// Writes out whatever packets the encoder has ready. EAGAIN means it wants more frames; the end of
// the stream is a normal finish only when flushing, and otherwise counts as a failure.
void Writer::Drain(bool flush) {
  for (;;) {
    const int rc = avcodec_receive_packet(enc_, pkt_);
    if (rc == AVERROR(EAGAIN) || (flush && rc == AVERROR_EOF)) return;
    if (rc < 0) throw RunError("the " + std::string(enc_->codec->name) + " encoder failed (" +
                               Why(rc) + ") writing '" + target_ + "'");
    pkt_->stream_index = videoOut_->index;
    // Time 5 in units of 1/25 becomes 2560 in a stream that counts in 1/12800. Without this, the
    // video would play at the wrong speed and drift from the sound.
    av_packet_rescale_ts(pkt_, enc_->time_base, videoOut_->time_base);
    Write(pkt_);
  }
}

// One frame may yield no packet or several, because encoders look ahead and reorder. What is still
// inside at the end comes out in Commit.
void Writer::WriteFrame(AVFrame* frame) {
  const int rc = avcodec_send_frame(enc_, frame);
  if (rc < 0) throw RunError("the " + std::string(enc_->codec->name) + " encoder failed (" +
                             Why(rc) + ") writing '" + target_ + "'");
  Drain(false);
}

// The packet's times are in the input stream's unit, so the stream it came from must be passed
// along. On a match the data moves to the muxer; for a stream that was not added, nothing is
// written and the packet stays the caller's.
void Writer::WritePacket(AVPacket* packet, const AVStream* in) {
  for (const auto& [index, out] : copied_) {
    if (index != in->index) continue;
    packet->stream_index = out->index;
    av_packet_rescale_ts(packet, in->time_base, out->time_base);
    // The byte position refers to the input file; -1 marks it as unknown for the output.
    packet->pos = -1;
    Write(packet);
    return;
  }
}

// The order matters: flush the encoder, write its last packets, write the trailer, empty the I/O
// buffer, and only then put the file in place. A failure at any earlier step throws before the
// target is touched.
void Writer::Commit() {
  const int rc = avcodec_send_frame(enc_, nullptr);
  if (rc < 0 && rc != AVERROR_EOF)
    throw RunError("the encoder failed finishing '" + target_ + "' (" + Why(rc) + ")");
  Drain(true);
  // The comma expression flushes before ioError_ is read, since the last bytes may still sit in
  // the buffer and a full disk can show up only then.
  if (av_write_trailer(fmt_) < 0 || (avio_flush(io_), ioError_ != 0) || io_->error < 0)
    throw RunError("writing '" + target_ + "' failed (" +
                   AvError(ioError_ ? ioError_ : io_->error) +
                   "): check the free space and permissions of its folder");
  WithWriteErrors(target_, [&] { file_->Commit(force_); });
  committed_ = true;
}

// ---- conversion ---------------------------------------------------------------------------

Converter::Converter() : planar_(av_frame_alloc()) {}

Converter::~Converter() {
  sws_freeContext(in_);
  sws_freeContext(out_);
  av_frame_free(&planar_);
}

// Goes through planar RGB with at least the source's precision, then into the Image's depth. The
// input frame is left unchanged, and the Image has its own copy of the pixels.
Image Converter::ToImage(const AVFrame* frame, Depth depth, const ColorTags& tags) {
  const auto fmt = static_cast<AVPixelFormat>(frame->format);
  const PixelLayout l = LayoutOf(fmt);
  const AVPixelFormat planar = PlanarFor(l.bits, l.isFloat, l.hasAlpha);
  const AVFrame* src = frame;
  // A frame already in that layout skips the scaler and is read directly. Otherwise the frame's
  // own matrix and range come first, with the stream's tags as fallback.
  if (fmt != planar) {
    AVColorSpace matrix = frame->colorspace;
    if (matrix == AVCOL_SPC_UNSPECIFIED || matrix == AVCOL_SPC_RESERVED) matrix = tags.matrix;
    AVColorRange range = frame->color_range;
    if (range == AVCOL_RANGE_UNSPECIFIED) range = tags.range;
    // The scaler takes the range from the colourspace details set after it, also for the
    // full-range "yuvj" formats.
    if (std::strncmp(av_get_pix_fmt_name(fmt), "yuvj", 4) == 0) range = AVCOL_RANGE_JPEG;
    // The RGB side is full range, hence the 1. For limited 8-bit video, luma 16 and 235 become 0
    // and 255; a range still unspecified compares unequal to JPEG and so is read as limited.
    SwsContext* s = Scaler(in_, inKey_,
                           Key(frame->width, frame->height, fmt, planar, SwsColorspace(matrix),
                               range == AVCOL_RANGE_JPEG, 1));
    AllocFrame(planar_, planar, frame->width, frame->height);
    sws_scale(s, frame->data, frame->linesize, 0, frame->height, planar_->data, planar_->linesize);
    src = planar_;
  }
  Image img(frame->width, frame->height, depth);
  img.hasAlpha = l.hasAlpha;
  PlanarToImage(src, img);
  av_frame_unref(planar_);  // not kept between frames: a worker holds only what is in flight
  return img;
}

// The reverse path: Image to planar RGB at the target's precision, then to the encoder's format.
// The output frame is reallocated, so the caller must set its timestamp after this call.
void Converter::FromImage(const Image& img, AVPixelFormat fmt, const ColorTags& tags, AVFrame* out) {
  const PixelLayout l = LayoutOf(fmt);
  const AVPixelFormat planar = PlanarFor(l.bits, l.isFloat, l.hasAlpha);
  if (fmt == planar) {
    AllocFrame(out, fmt, img.width, img.height);
    ImageToPlanar(img, out);
  } else {
    AllocFrame(planar_, planar, img.width, img.height);
    ImageToPlanar(img, planar_);
    // A cache separate from ToImage's, so that alternating between the two directions for each
    // frame doesn't rebuild a scaler each time. Here the source is the full-range side and the
    // tags decide the target's range.
    SwsContext* s = Scaler(out_, outKey_,
                           Key(img.width, img.height, planar, fmt, SwsColorspace(tags.matrix), 1,
                               tags.range == AVCOL_RANGE_JPEG));
    AllocFrame(out, fmt, img.width, img.height);
    sws_scale(s, planar_->data, planar_->linesize, 0, img.height, out->data, out->linesize);
    av_frame_unref(planar_);
  }
  // Set last because AllocFrame resets these fields. They mirror what Writer::Open declares on the
  // encoder, including the RGB matrix for RGB formats.
  out->color_primaries = tags.primaries;
  out->color_trc = tags.transfer;
  out->colorspace = l.isRgb ? AVCOL_SPC_RGB : tags.matrix;
  out->color_range = tags.range;
  out->chroma_location = tags.chromaLocation;
}

}  // namespace ovalith::video
