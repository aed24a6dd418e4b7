// The encoder and pixel format a clip is written with: by the target's extension or --codec,
// keeping the render's depth and the source's chroma where the encoder can.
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
#include "cli/video/ClipWriter.h"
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

namespace {

// The encoder a container gets when no --codec is given, where FFmpeg's own default is not one
// for quality (its .avi default, MPEG-4 at 200 kb/s, is visibly blocky at 1080p).
struct DefaultCodec {
  const char* ext;
  const char* encoder;
  const char* family;  // as --codec names it
};
constexpr DefaultCodec kDefaults[] = {
    {".mov", "prores_ks", "prores"}, {".mp4", "libx264", "h264"}, {".m4v", "libx264", "h264"},
    {".mkv", "ffv1", "ffv1"},        {".mxf", "dnxhd", "dnxhr"},  {".webm", "libvpx-vp9", "vp9"},
};

// The names editors exchange intermediate and delivery codecs by, and FFmpeg's encoder of each.
struct Family {
  const char* name;
  const char* encoder;
};
constexpr Family kFamilies[] = {
    {"prores", "prores_ks"}, {"dnxhr", "dnxhd"},  {"dnxhd", "dnxhd"},  {"h264", "libx264"},
    {"x264", "libx264"},     {"h265", "libx265"}, {"hevc", "libx265"}, {"x265", "libx265"},
    {"vp9", "libvpx-vp9"},   {"ffv1", "ffv1"},
};

struct Profile {
  const char* name;     // as --profile takes it
  const char* encoder;  // the encoder's own value
  const char* label;
  int bits;   // per sample of the layout it codes
  bool full;  // 4:4:4
};
constexpr Profile kProres[] = {
    {"proxy", "proxy", "ProRes 422 Proxy", 10, false},
    {"lt", "lt", "ProRes 422 LT", 10, false},
    {"standard", "standard", "ProRes 422", 10, false},
    {"hq", "hq", "ProRes 422 HQ", 10, false},
    {"4444", "4444", "ProRes 4444", 10, true},
    {"4444xq", "4444xq", "ProRes 4444 XQ", 10, true},
};
constexpr Profile kDnxhr[] = {
    {"lb", "dnxhr_lb", "DNxHR LB", 8, false},    {"sq", "dnxhr_sq", "DNxHR SQ", 8, false},
    {"hq", "dnxhr_hq", "DNxHR HQ", 8, false},    {"hqx", "dnxhr_hqx", "DNxHR HQX", 10, false},
    {"444", "dnxhr_444", "DNxHR 444", 10, true},
};

// x264's and x265's speed presets.
constexpr const char* kSpeeds[] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                                   "medium",    "slow",      "slower",   "veryslow", "placebo"};

// A quality that hides the coding at any size: x264's crf 18, and quantiser 2 for the encoders
// that code with a fixed quantiser rather than a crf.
constexpr int kQualityCrf = 18;
constexpr int kQualityQscale = 2;

bool Usable(AVPixelFormat f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  if (!d ||
      (d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM)))
    return false;
  const PixelLayout l = LayoutOf(f);
  return !l.isGray && sws_isSupportedOutput(f);
}

bool HasOption(const AVCodec* codec, const char* name) {
  // av_opt_find only reads through its object, which FFmpeg declares without const.
  const AVClass* cls = codec->priv_class;
  return cls && av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

bool TakesQscale(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_MSMPEG4V2:
    case AV_CODEC_ID_MSMPEG4V3:
    case AV_CODEC_ID_WMV1:
    case AV_CODEC_ID_WMV2:
    case AV_CODEC_ID_H263:
    case AV_CODEC_ID_H263P:
    case AV_CODEC_ID_FLV1:
    case AV_CODEC_ID_MJPEG:
      return true;
    default:
      return false;
  }
}

// Encoders whose rate follows from the picture alone (lossless ones) or from their profile.
bool TakesBitrate(const AVCodec* codec) {
  const AVCodecDescriptor* d = avcodec_descriptor_get(codec->id);
  const bool lossless =
      d && (d->props & AV_CODEC_PROP_LOSSLESS) && !(d->props & AV_CODEC_PROP_LOSSY);
  return !lossless && codec->id != AV_CODEC_ID_PRORES;
}

const AVCodec* FindEncoder(const std::string& name) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (!codec)
    if (const AVCodecDescriptor* d = avcodec_descriptor_get_by_name(name.c_str()))
      codec = avcodec_find_encoder(d->id);
  return codec && codec->type == AVMEDIA_TYPE_VIDEO ? codec : nullptr;
}

// The input's own codec, where the container holds it and FFmpeg has a software encoder.
const AVCodec* SourceEncoder(const AVOutputFormat* ofmt, AVCodecID id) {
  // Only where the muxer says it holds the codec: one that cannot say (mpegts) gets its own.
  if (id == AV_CODEC_ID_NONE || avformat_query_codec(ofmt, id, FF_COMPLIANCE_NORMAL) != 1)
    return nullptr;
  const AVCodec* c = avcodec_find_encoder(id);
  if (!c || (c->capabilities & (AV_CODEC_CAP_EXPERIMENTAL | AV_CODEC_CAP_HARDWARE))) return nullptr;
  return c;
}

const Profile* FindProfile(const Profile* begin, const Profile* end, const std::string& name) {
  for (const Profile* p = begin; p != end; ++p)
    if (name == p->name || name == p->encoder) return p;
  return nullptr;
}

template <std::size_t N>
std::string Names(const Profile (&table)[N]) {
  std::string s;
  for (const Profile& p : table) s += std::string(s.empty() ? "" : ", ") + p.name;
  return s;
}

// Whether the dnxhd encoder opens with this size, layout, profile and rate: its DNxHD profiles
// are fixed combinations of frame size, bit rate and depth that only the encoder holds in full.
bool Opens(const AVCodec* codec, const VideoSpec& spec, AVPixelFormat fmt, const char* profile,
           std::int64_t bitRate) {
  LogState quiet;
  quiet.quiet = true;
  const LogScope logging(&quiet);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) throw RunError("out of memory choosing the video encoder");
  c->width = spec.width;
  c->height = spec.height;
  c->pix_fmt = fmt;
  c->time_base = spec.timeBase;
  c->framerate = spec.frameRate;
  c->bit_rate = bitRate;
  AVDictionary* o = nullptr;
  av_dict_set(&o, "profile", profile, 0);
  const int rc = avcodec_open2(c, codec, &o);
  av_dict_free(&o);
  avcodec_free_context(&c);
  return rc >= 0;
}

// DNxHD's bit rate: the one GIVEN, or among the rates the encoder takes at this size and depth
// the one for the clip's frame rate. Its top profile codes the same bits per frame at every
// rate (175 Mb/s at 23.976 fps, 220 at 29.97, 440 at 59.94 for 1080p), so the rate is the
// smallest allowed one that gives at least that many bits per frame (within 2 %), else the
// largest.
std::int64_t DnxhdRate(const AVCodec* codec, const VideoSpec& spec, AVPixelFormat fmt,
                       std::int64_t given, const std::string& target) {
  constexpr int kRates[] = {36,  45,  60,  63,  75,  80,  84,  90,  100, 110, 115,
                            120, 145, 175, 180, 185, 220, 240, 290, 365, 440};
  std::vector<int> allowed;
  for (int r : kRates)
    if (Opens(codec, spec, fmt, "dnxhd", std::int64_t{r} * 1000000)) allowed.push_back(r);
  const std::string what = std::to_string(spec.width) + "x" + std::to_string(spec.height) + " " +
                           (LayoutOf(fmt).bits > 8 ? "10-bit" : "8-bit");
  if (allowed.empty())
    throw UsageError("cannot write " + Quoted(target) + " as DNxHD: it has no profile for " + what +
                     " (its frames are 1920x1080, 1440x1080 or 1280x720, 10-bit only at some "
                     "rates); use --codec dnxhr, which takes any size");
  std::string list;
  for (int r : allowed) list += (list.empty() ? "" : ", ") + std::to_string(r) + "M";
  if (given > 0) {
    if (std::find(allowed.begin(), allowed.end(), given / 1000000) == allowed.end() ||
        given % 1000000 != 0)
      throw UsageError("--bitrate " + std::to_string(given / 1000000) + "M: DNxHD at " + what +
                       " takes " + list);
    return given;
  }
  const double fps = spec.frameRate.num > 0 && spec.frameRate.den > 0 ? av_q2d(spec.frameRate) : 24;
  const double want = allowed.back() / (60000.0 / 1001) * fps * 0.98;
  for (int r : allowed)
    if (r >= want) return std::int64_t{r} * 1000000;
  return std::int64_t{allowed.back()} * 1000000;
}

std::string Megabits(std::int64_t bitRate) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g Mb/s", bitRate / 1e6);
  return buf;
}

}  // namespace

std::int64_t BitsPerSecond(const std::string& text, const std::string& option, double min,
                           double max) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end && (*end == 'k' || *end == 'K')) v *= 1000, ++end;
  if (end && (*end == 'm' || *end == 'M')) v *= 1000000, ++end;
  if (text.empty() || !end || *end != '\0' || !(v >= min && v <= max)) {
    const auto rate = [](double r) {
      char b[32];
      std::snprintf(b, sizeof b, r >= 1e6 ? "%gM" : "%gk", r >= 1e6 ? r / 1e6 : r / 1e3);
      return std::string(b);
    };
    throw UsageError(option + " " + text + ": expected bits per second from " + rate(min) + " to " +
                     rate(max) + ", e.g. 192k, 50M or 128000");
  }
  return std::llround(v);
}

EncoderChoice ChooseEncoder(const std::string& target, const VideoOptions& options,
                            const VideoSpec& spec) {
  KeepFfmpegLog();
  const std::string ext = Extension(target);
  const AVOutputFormat* ofmt = av_guess_format(nullptr, target.c_str(), nullptr);
  if (!ofmt)
    throw UsageError("cannot write " + Quoted(target) + ": no video container for the extension '" +
                     ext + "'; use .mov, .mp4 or .mkv");
  EncoderChoice choice;

  // The encoder, and the family (prores, dnxhr, dnxhd) whose profiles it is run with.
  std::string family = options.codec;
  std::string name = options.codec;
  for (const Family& f : kFamilies)
    if (name == f.name) name = f.encoder;
  const AVCodec* codec = nullptr;
  if (name.empty()) {
    for (const DefaultCodec& d : kDefaults)
      if (ext == d.ext) name = d.encoder, family = d.family;
    if (!name.empty()) {
      codec = FindEncoder(name);
      // DNxHR codes no frame smaller than its blocks allow: .mxf then takes its muxer's own.
      const bool deep = spec.depth != Depth::U8;
      if (codec && family == "dnxhr" &&
          !Opens(codec, spec, deep ? AV_PIX_FMT_YUV422P10 : AV_PIX_FMT_YUV422P,
                 deep ? "dnxhr_hqx" : "dnxhr_hq", 0)) {
        codec = avcodec_find_encoder(ofmt->video_codec);
        name = codec ? codec->name : "";
        family.clear();
      }
    } else if ((codec = SourceEncoder(ofmt, spec.sourceCodec))) {
      name = codec->name;
    } else if ((codec = avcodec_find_encoder(ofmt->video_codec))) {
      name = codec->name;
    }
  } else {
    codec = FindEncoder(name);
  }
  if (!codec)
    throw UsageError("--codec " + (name.empty() ? std::string("(none)") : name) +
                     ": no such video encoder in this FFmpeg; 'ffmpeg -encoders' lists them, "
                     "e.g. prores, dnxhr, dnxhd, ffv1, libx264, libx265");
  if (codec->id == AV_CODEC_ID_PRORES) family = "prores";
  if (codec->id == AV_CODEC_ID_DNXHD && family != "dnxhd") family = "dnxhr";
  const std::string via = options.codec.empty() ? " (the encoder for " + ext + ")" : "";
  if (avformat_query_codec(ofmt, codec->id, FF_COMPLIANCE_NORMAL) == 0)
    throw UsageError("cannot write " + Quoted(target) + ": the " + ofmt->name +
                     " container cannot hold " + codec->name + " video" + via + "; use " +
                     (ext == ".mkv" ? ".mov" : ".mkv") + ", or another --codec");

  // The profile of the intermediate codecs, which fixes their layout.
  const bool deep = spec.depth != Depth::U8;
  const Profile* profile = nullptr;
  if (family == "prores" && std::string(codec->name) == "prores_ks") {
    const std::string want = !options.profile.empty() ? options.profile
                             : options.codec.empty()  ? "hq"
                                                      : "";
    if (!want.empty() && !(profile = FindProfile(std::begin(kProres), std::end(kProres), want)))
      throw UsageError("--profile " + want + ": ProRes profiles are " + Names(kProres));
  } else if (family == "dnxhr") {
    const std::string want = !options.profile.empty() ? options.profile : deep ? "hqx" : "hq";
    if (!(profile = FindProfile(std::begin(kDnxhr), std::end(kDnxhr), want)))
      throw UsageError("--profile " + want + ": DNxHR profiles are " + Names(kDnxhr));
    if (deep && profile->bits < 10)
      throw UsageError(std::string(profile->label) +
                       " codes 8 bits: add --depth 8 for it, or use "
                       "--profile hqx or 444 to keep the " +
                       DepthName(spec.depth) + (spec.depth == Depth::F32 ? "" : "-bit") +
                       " render's depth");
  } else if (!options.profile.empty() && family != "dnxhd") {
    if (!HasOption(codec, "profile"))
      throw UsageError(std::string("--profile: the ") + codec->name + " encoder has no profiles");
    choice.options.emplace_back("profile", options.profile);
  } else if (!options.profile.empty()) {
    throw UsageError(
        "--profile: DNxHD's profile follows from --bitrate; for DNxHR's profiles use "
        "--codec dnxhr");
  }

  // The formats that keep the render's depth: 8 bits for an 8-bit render, 10 or more for
  // 16-bit and float renders (a float format where the encoder has one).
  const int needBits = deep ? 10 : 8;
  std::vector<AVPixelFormat> candidates;
  std::string offered;
  if (codec->pix_fmts) {
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
      offered += std::string(offered.empty() ? "" : " ") + av_get_pix_fmt_name(*f);
      if (Usable(*f) && LayoutOf(*f).bits >= needBits) candidates.push_back(*f);
    }
  }
  // The source's own format where it keeps the render's depth, so that a clip comes back in
  // the layout it came in.
  const PixelLayout src = LayoutOf(spec.sourceFormat);
  const int wantBits = spec.depth == Depth::U8 ? 8 : std::max(src.isFloat ? 16 : src.bits, 10);
  AVPixelFormat desired = spec.sourceFormat;
  if (src.isGray || src.bits < needBits ||
      (spec.depth == Depth::F32 && !src.isFloat && src.bits < 10))
    desired = PlanarFor(wantBits, false, spec.hasAlpha);
  if (profile && family == "prores") {
    candidates = {profile->full ? (spec.hasAlpha ? AV_PIX_FMT_YUVA444P10 : AV_PIX_FMT_YUV444P10)
                                : AV_PIX_FMT_YUV422P10};
    choice.options.emplace_back("profile", profile->encoder);
  } else if (profile) {  // DNxHR
    candidates = {profile->full       ? AV_PIX_FMT_YUV444P10
                  : profile->bits > 8 ? AV_PIX_FMT_YUV422P10
                                      : AV_PIX_FMT_YUV422P};
    choice.options.emplace_back("profile", profile->encoder);
  } else if (family == "dnxhd") {
    candidates = {deep ? AV_PIX_FMT_YUV422P10 : AV_PIX_FMT_YUV422P};
    choice.options.emplace_back("profile", "dnxhd");
  } else if (options.codec.empty() && codec->id == AV_CODEC_ID_H264 && (src.isRgb || src.isGray)) {
    // Pictures made from RGB go to 4:2:0, the H.264 that every player takes.
    desired = spec.depth == Depth::U8 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV420P10;
  }
  if (!options.pixFmt.empty()) {
    const AVPixelFormat f = av_get_pix_fmt(options.pixFmt.c_str());
    if (f == AV_PIX_FMT_NONE)
      throw UsageError("--pix-fmt " + options.pixFmt +
                       ": no such pixel format; 'ffmpeg -pix_fmts' lists them, e.g. yuv422p10le");
    bool takes = !codec->pix_fmts;
    for (const AVPixelFormat* p = codec->pix_fmts; p && *p != AV_PIX_FMT_NONE; ++p)
      takes |= *p == f;
    if (!takes)
      throw UsageError("--pix-fmt " + options.pixFmt + ": " + codec->name +
                       " does not take it (it takes " + offered + ")");
    if (!Usable(f))
      throw UsageError("--pix-fmt " + options.pixFmt +
                       ": frames cannot be written in it (grey, paletted and hardware layouts are "
                       "not); choose a YUV or RGB layout");
    if (LayoutOf(f).bits < needBits)
      throw UsageError("--pix-fmt " + options.pixFmt +
                       " holds 8 bits: add --depth 8, or choose a "
                       "10-bit or deeper layout for the " +
                       DepthName(spec.depth) + (spec.depth == Depth::F32 ? "" : "-bit") +
                       " render");
    candidates = {f};
    desired = f;
  }
  if (!codec->pix_fmts) {
    choice.pixFmt = desired;  // the encoder takes any format (rawvideo)
  } else {
    if (spec.depth == Depth::F32) {
      std::vector<AVPixelFormat> floats;
      for (AVPixelFormat f : candidates)
        if (LayoutOf(f).isFloat) floats.push_back(f);
      if (!floats.empty() && src.isFloat) candidates = floats;
    }
    if (candidates.empty())
      throw UsageError("cannot write " + Quoted(target) + " with " + codec->name + via +
                       ": it cannot take a " + DepthName(spec.depth) +
                       (spec.depth == Depth::F32 ? "" : "-bit") + " render (it takes " + offered +
                       "); add --depth 8, or choose an encoder that keeps the depth, e.g. "
                       "--codec prores (.mov), --codec dnxhr (.mxf, .mov) or --codec ffv1 (.mkv)");
    candidates.push_back(AV_PIX_FMT_NONE);
    int loss = 0;
    choice.pixFmt =
        avcodec_find_best_pix_fmt_of_list(candidates.data(), desired, spec.hasAlpha ? 1 : 0, &loss);
  }

  // The rate or the quality.
  if (options.crf >= 0 && !options.bitrate.empty())
    throw UsageError("--crf and --bitrate both set the rate: give one of them");
  std::int64_t bitRate = 0;
  if (!options.bitrate.empty()) {
    bitRate = BitsPerSecond(options.bitrate, "--bitrate", 1e4, 4e9);
    if (family == "dnxhr" || family == "prores" || !TakesBitrate(codec))
      throw UsageError(std::string("--bitrate: ") +
                       (family == "dnxhr"    ? "DNxHR's rate follows from its --profile"
                        : family == "prores" ? "ProRes's rate follows from its --profile"
                                             : std::string(codec->name) + " codes without loss") +
                       "; leave --bitrate out");
  }
  const bool hasCrf = HasOption(codec, "crf");
  if (options.crf >= 0 && !hasCrf)
    throw UsageError(std::string("--crf sets the quality of encoders that have one (x264, x265, "
                                 "VP9, AV1); ") +
                     codec->name + " does not: leave --crf out" +
                     (TakesBitrate(codec) && family != "dnxhr" && family != "prores"
                          ? " or give --bitrate"
                          : ""));
  if (family == "dnxhd") {
    choice.bitRate = DnxhdRate(codec, spec, choice.pixFmt, bitRate, target);
  } else if (bitRate > 0) {
    choice.bitRate = bitRate;
  } else if (hasCrf) {
    const int crf = options.crf >= 0 ? options.crf : kQualityCrf;
    choice.options.emplace_back("crf", std::to_string(crf));
    // VP9 and AV1 take crf as a cap beside a bit rate unless the rate is 0.
    if (codec->id != AV_CODEC_ID_H264 && codec->id != AV_CODEC_ID_HEVC)
      choice.options.emplace_back("b", "0");
  } else if (TakesQscale(codec->id)) {
    choice.qscale = kQualityQscale;
  }
  if (!options.encoderPreset.empty()) {
    if (codec->id != AV_CODEC_ID_H264 && codec->id != AV_CODEC_ID_HEVC)
      throw UsageError(std::string("--encoder-preset sets the speed of libx264 and libx265; ") +
                       codec->name + " has none: leave it out");
    if (std::find_if(std::begin(kSpeeds), std::end(kSpeeds), [&](const char* s) {
          return options.encoderPreset == s;
        }) == std::end(kSpeeds)) {
      std::string list;
      for (const char* s : kSpeeds) list += std::string(list.empty() ? "" : ", ") + s;
      throw UsageError("--encoder-preset " + options.encoderPreset + ": expected one of " + list);
    }
    choice.options.emplace_back("preset", options.encoderPreset);
  }
  // x265 prints its own banner and settings on stderr unless told otherwise.
  if (std::string(codec->name) == "libx265")
    choice.options.emplace_back("x265-params", "log-level=error");
  if (codec->id == AV_CODEC_ID_FFV1) {
    choice.options.emplace_back("level", "3");  // sliced, so that it encodes on several threads
    choice.options.emplace_back("slicecrc", "1");
  }
  choice.codec = codec;

  std::string label = profile                         ? profile->label
                      : family == "dnxhd"             ? "DNxHD"
                      : codec->id == AV_CODEC_ID_H264 ? "H.264"
                      : codec->id == AV_CODEC_ID_HEVC ? "H.265"
                      : codec->id == AV_CODEC_ID_FFV1 ? "FFV1"
                      : codec->long_name              ? codec->long_name
                                                      : codec->name;
  choice.description = label + " (" + codec->name + "), " + DescribeLayout(choice.pixFmt);
  for (const auto& [key, value] : choice.options)
    if (key == "crf") choice.description += ", crf " + value;
  if (choice.qscale >= 0) choice.description += ", quantiser " + std::to_string(choice.qscale);
  if (choice.bitRate > 0) choice.description += ", " + Megabits(choice.bitRate);
  if (!options.encoderPreset.empty()) choice.description += ", preset " + options.encoderPreset;
  return choice;
}

}  // namespace ovalith::video
