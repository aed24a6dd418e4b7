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

bool Usable(AVPixelFormat f) {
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
  KeepFfmpegLog();
  const std::string ext = Extension(target);
  const AVOutputFormat* ofmt = av_guess_format(nullptr, target.c_str(), nullptr);
  if (!ofmt)
    throw UsageError("cannot write '" + target + "': no video container for the extension '" + ext +
                     "'; use .mov, .mp4 or .mkv");
  EncoderChoice choice;
  const DefaultCodec* def = nullptr;
  std::string name = codecName;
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
  if (!codec && !name.empty())
    if (const AVCodecDescriptor* d = avcodec_descriptor_get_by_name(name.c_str()))
      codec = avcodec_find_encoder(d->id);
  if (!codec || codec->type != AVMEDIA_TYPE_VIDEO)
    throw UsageError("--codec " + (name.empty() ? std::string("(none)") : name) +
                     ": no such video encoder in this FFmpeg; 'ffmpeg -encoders' lists them, "
                     "e.g. prores_ks, libx264, ffv1, dnxhd");
  const std::string via = codecName.empty() ? " (the encoder for " + ext + ")" : "";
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
      if (!floats.empty() && src.isFloat) candidates = floats;
    }
    if (candidates.empty())
      throw UsageError("cannot write '" + target + "' with " + codec->name + via +
                       ": it cannot take a " + DepthName(spec.depth) +
                       (spec.depth == Depth::F32 ? "" : "-bit") + " render (it takes " + offered +
                       "); add --depth 8, or choose an encoder that keeps the depth, e.g. "
                       "--codec prores_ks (.mov) or --codec ffv1 (.mkv)");
    candidates.push_back(AV_PIX_FMT_NONE);
    int loss = 0;
    choice.pixFmt =
        avcodec_find_best_pix_fmt_of_list(candidates.data(), desired, spec.hasAlpha ? 1 : 0, &loss);
  }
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

}  // namespace ovalith::video
