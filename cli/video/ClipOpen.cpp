// Opening a clip: the header's sizes checked against the pixel limit, the first video stream
// and its decoder, what the clip declares (rate, frames, colour, timecode, rotation), and the
// audio and subtitle streams kept for copying.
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
#include "cli/video/ClipReader.h"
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

// "audio stream #1 (aac, 48000 Hz, stereo, eng)"
std::string StreamDescription(const AVStream* st) {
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

Reader::Reader(const std::string& path, unsigned threads, std::uint64_t maxPixels) : path_(path) {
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
  CheckPixelCount(path, "clip", true, p->width, p->height, maxPixels);
}

// Decoders refuse a frame above their max_pixels when they allocate it, with the row rounded
// up to their alignment; the margin keeps a frame within our own limit from being refused.
std::int64_t DecoderPixelLimit(std::uint64_t maxPixels) {
  const std::uint64_t withMargin = maxPixels + maxPixels / 4 + 65536;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(withMargin, INT_MAX));
}

// What is presented: an edit list (a trimmed MP4 or MOV) keeps the frames it cuts away in the
// index, marked as discarded, because later frames need them to decode.
std::int64_t PresentedFrames(AVStream* st) {
  const int entries = avformat_index_get_entries_count(st);
  if (entries <= 0 || entries != st->nb_frames) return st->nb_frames;
  std::int64_t shown = 0;
  for (int i = 0; i < entries; ++i)
    if (!(avformat_index_get_entry(st, i)->flags & AVINDEX_DISCARD_FRAME)) ++shown;
  return shown;
}

}  // namespace

void Reader::Open(unsigned threads, std::uint64_t maxPixels) {
  OpenContainer(maxPixels);
  const AVCodec* codec = OpenDecoder(threads, maxPixels);
  Describe(codec);
  KeepStreams();
}

// The container, its streams probed within the pixel limit, and its first video stream.
void Reader::OpenContainer(std::uint64_t maxPixels) {
  const std::string& path = path_;
  CheckRegularFile(path, "video");
  fmt_ = avformat_alloc_context();
  if (!fmt_) throw RunError("out of memory opening " + Quoted(path));
  fmt_->opaque = &log_;
  int rc = OpenInputFile(&fmt_, path);
  // The sizes the header declares are refused before stream probing decodes a frame of them;
  // probing decoders get the limit too, for containers that declare no size.
  std::vector<AVDictionary*> probeOptions;
  if (rc >= 0) {
    for (unsigned i = 0; i < fmt_->nb_streams; ++i)
      if (fmt_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
        CheckPixels(path, fmt_->streams[i]->codecpar, maxPixels);
    probeOptions.assign(fmt_->nb_streams, nullptr);
    for (AVDictionary*& d : probeOptions)
      av_dict_set_int(&d, "max_pixels", DecoderPixelLimit(maxPixels), 0);
    rc = avformat_find_stream_info(fmt_, probeOptions.data());
    for (AVDictionary*& d : probeOptions) av_dict_free(&d);
  }
  if (rc < 0)
    throw RunError(Quoted(path) + " cannot be read as a video (" + Why(rc) +
                   "): it is not a video file, or it is truncated (an interrupted copy or "
                   "export); give a complete .mov, .mp4 or .mkv file");
  info_.path = path;
  info_.container = fmt_->iformat->long_name ? fmt_->iformat->long_name : fmt_->iformat->name;

  for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
    const AVStream* st = fmt_->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      info_.videoIndex = static_cast<int>(i);
      break;
    }
  }
  if (info_.videoIndex < 0)
    throw RunError(Quoted(path) + " holds no video stream (" + info_.container +
                   "): give a video file");
}

// The video stream's decoder, on THREADS threads within the pixel limit.
const AVCodec* Reader::OpenDecoder(unsigned threads, std::uint64_t maxPixels) {
  const std::string& path = path_;
  int rc = 0;
  AVStream* vs = fmt_->streams[info_.videoIndex];
  const AVCodecParameters* par = vs->codecpar;
  CheckPixels(path, par, maxPixels);
  if (par->width <= 0 || par->height <= 0)
    throw RunError(Quoted(path) + ": its video stream #" + std::to_string(info_.videoIndex) +
                   " declares no picture size (" + std::to_string(par->width) + "x" +
                   std::to_string(par->height) + "): the file is damaged; re-export it");
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) {
    char tag[AV_FOURCC_MAX_STRING_SIZE] = "";
    av_fourcc_make_string(tag, par->codec_tag);
    throw RunError(Quoted(path) + ": this FFmpeg has no decoder for its video codec (" +
                   (par->codec_id == AV_CODEC_ID_NONE ? std::string("unknown")
                                                      : avcodec_get_name(par->codec_id)) +
                   (par->codec_tag ? std::string(", fourcc ") + tag : std::string()) +
                   "); convert it with a tool that reads it, e.g. to ProRes or FFV1");
  }
  dec_ = avcodec_alloc_context3(codec);
  if (!dec_) throw RunError("out of memory opening " + Quoted(path));
  avcodec_parameters_to_context(dec_, par);
  dec_->opaque = &log_;
  dec_->pkt_timebase = vs->time_base;
  dec_->thread_count = static_cast<int>(std::clamp(threads, 1u, 16u));
  dec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  dec_->max_pixels = DecoderPixelLimit(maxPixels);
  if ((rc = avcodec_open2(dec_, codec, nullptr)) < 0)
    throw RunError(Quoted(path) + ": the " + codec->name + " decoder refused the stream (" +
                   Why(rc) + "): the file may be damaged; re-export it");
  // Probing decodes frames until one tells the layout; a stream none of whose first frames
  // decodes is damaged where a render would start.
  if (par->format == AV_PIX_FMT_NONE)
    throw RunError(Quoted(path) + " is damaged: none of the first frames of its video stream #" +
                   std::to_string(info_.videoIndex) + " can be decoded; re-export it");
  pkt_ = av_packet_alloc();
  return codec;
}

// What the clip declares: size, rate, frames, duration, colour, timecode, rotation.
void Reader::Describe(const AVCodec* codec) {
  AVStream* vs = fmt_->streams[info_.videoIndex];
  const AVCodecParameters* par = vs->codecpar;
  info_.codec = codec->long_name ? codec->long_name : codec->name;
  info_.pixFmt = static_cast<AVPixelFormat>(par->format);
  info_.width = par->width;
  info_.height = par->height;
  info_.sampleAspect = av_guess_sample_aspect_ratio(fmt_, vs, nullptr);
  info_.frameRate = av_guess_frame_rate(fmt_, vs, nullptr);
  info_.timeBase = vs->time_base;
  info_.variableRate = vs->r_frame_rate.num > 0 && vs->avg_frame_rate.num > 0 &&
                       av_cmp_q(vs->r_frame_rate, vs->avg_frame_rate) != 0;
  info_.startPts = vs->start_time;
  if (vs->duration != AV_NOPTS_VALUE && vs->duration > 0)
    info_.duration = static_cast<double>(vs->duration) * av_q2d(vs->time_base);
  else if (fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0)
    info_.duration = static_cast<double>(fmt_->duration) / AV_TIME_BASE;
  if (vs->nb_frames > 0) {
    info_.frames = PresentedFrames(vs);
    info_.framesDeclared = true;
  } else if (info_.duration > 0 && info_.frameRate.num > 0) {
    info_.frames = std::llround(info_.duration * av_q2d(info_.frameRate));
  }
  KeepKnownTags(*vs->codecpar, vs->codecpar->color_space);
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
  const char* tc = timecode(vs->metadata);
  if (!tc) tc = timecode(fmt_->metadata);
  for (unsigned i = 0; !tc && i < fmt_->nb_streams; ++i) tc = timecode(fmt_->streams[i]->metadata);
  if (tc) info_.timecode = tc;
  info_.displayMatrix = DisplayMatrixOf(vs);
  if (info_.displayMatrix) {
    const double r = av_display_rotation_get(info_.displayMatrix->data());
    info_.rotation = std::isfinite(r) ? r : 0;
  }
}

// The audio and subtitle streams kept for copying, and the others left out with the reason.
void Reader::KeepStreams() {
  const std::string& path = path_;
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
        throw RunError(Quoted(path) + ": its " + StreamDescription(st) +
                       " is damaged: it declares no " +
                       (p->sample_rate <= 0 ? "sample rate" : "channels") +
                       " (none of its packets could be read); repair or re-export the file, "
                       "or leave the stream out (ffmpeg -i IN -map 0 -map -0:" +
                       std::to_string(i) + " -c copy OUT)");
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
  lastDts_.assign(fmt_->nb_streams, AV_NOPTS_VALUE);
  warnings_.assign(fmt_->nb_streams, 0);
  inDamage_.assign(fmt_->nb_streams, false);
}

Reader::~Reader() {
  const LogScope logging(&log_);
  Close();
}

void Reader::Close() {
  sws_freeContext(conform_);
  conform_ = nullptr;
  av_packet_free(&pkt_);
  avcodec_free_context(&dec_);
  avformat_close_input(&fmt_);
}

}  // namespace ovalith::video
