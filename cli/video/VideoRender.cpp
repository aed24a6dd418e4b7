// Planning a clip render: what the input is (KindOfInput), the options checked (Validate), the
// part selected, the source opened, the layer chosen, the sink planned, the threads and frames in
// flight sized from the frame budget, and the writer opened; VideoRun.cpp runs the plan.
#include "cli/video/VideoRender.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "cli/files/Errors.h"
#include "cli/files/FramePattern.h"
#include "cli/files/Paths.h"
#include "cli/files/WritePlan.h"
#include "cli/module/Presets.h"
#include "cli/render/Budget.h"
#include "cli/render/KeptWorlds.h"
#include "cli/render/Progress.h"
#include "cli/render/Scheduler.h"
#include "cli/video/VideoFile.h"
#include "cli/video/VideoRenderStages.h"
#include "headless/FrameRgba.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/timecode.h>
}

namespace ovalith {
namespace fs = std::filesystem;
using video::ClipInfo;
using video::ColorTags;

namespace cliprender {

// ---- options ------------------------------------------------------------------------------

// Times and the frame numbers made from them stay far inside 64 bits (at any frame rate a
// codec offers, and in microseconds); no real clip runs this long.
constexpr double kMaxSeconds = 1000.0 * 3600;

// Seconds from "12.5", "1:02.5" or "01:00:02.5", at most kMaxSeconds.
double ParseTime(const char* option, const std::string& text) {
  double total = 0;
  size_t at = 0;
  int parts = 0;
  bool ok = !text.empty();
  while (ok && at <= text.size()) {
    const size_t colon = text.find(':', at);
    const std::string part =
        text.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    char* end = nullptr;
    const double v = std::strtod(part.c_str(), &end);
    ok = !part.empty() && end && *end == '\0' && v >= 0 && std::isfinite(v) && ++parts <= 3 &&
         part.find_first_not_of("0123456789.") == std::string::npos;
    total = total * 60 + v;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  if (!ok)
    throw UsageError(std::string(option) + " " + text +
                     ": expected seconds or [HH:]MM:SS[.frac], e.g. " + option + " 12.5 or " +
                     option + " 1:02.5");
  if (!(total <= kMaxSeconds))
    throw UsageError(std::string(option) + " " + text + ": out of range: a time is at most " +
                     std::to_string(static_cast<long>(kMaxSeconds / 3600)) + " hours (" +
                     std::to_string(static_cast<long>(kMaxSeconds / 3600)) + ":00:00)");
  return total;
}

// "25", "29.97" or "24000/1001", at most 1000 frames per second.
AVRational ParseRate(const std::string& text) {
  AVRational r{0, 1};
  const auto whole = [](std::string_view s, long& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  const size_t slash = text.find('/');
  if (slash == std::string::npos) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (!text.empty() && *end == '\0' && v > 0 && v <= 1000) r = av_d2q(v, 1001000);
  } else {
    const std::string_view t(text);
    long num = 0, den = 0;
    if (whole(t.substr(0, slash), num) && whole(t.substr(slash + 1), den) && num > 0 && den > 0 &&
        num / den <= 1000 && num < 1000000 && den < 1000000)
      r = {static_cast<int>(num), static_cast<int>(den)};
  }
  if (r.num <= 0)
    throw UsageError("--fps " + text +
                     ": expected a frame rate such as 24, 25, 29.97 or "
                     "30000/1001");
  return r;
}

// The bytes one frame takes at each stage, from the real formats: SOURCE as decoded (or read
// from an image), IMAGE as an RGBA Image (and a world) at the render depth, OUTPUT in the
// encoder's format (or encoded as an image file, in memory before it is written).
struct FrameBytes {
  double source = 0, image = 0, output = 0;
  double firstPass = 0;  // the effect's buffer while it shades an integer frame (none for float)
  double planar = 0;     // the planar frame between the scaler and a world
  bool direct = false;   // the frame goes straight into the worlds (no Image between)
  bool encodes = false;  // a video encoder takes the frames (else image files are written)
};

double ImageBytes(int width, int height, Depth depth) {
  const double sample = static_cast<double>(headless::BytesPerSample(depth));
  return static_cast<double>(width) * height * 4 * sample;
}

// Bytes of a frame of FMT; RGBA float where FFmpeg cannot say, as no format is larger.
double PictureBytes(AVPixelFormat fmt, int width, int height) {
  const int n = av_image_get_buffer_size(fmt, width, height, 1);
  return n > 0 ? n : static_cast<double>(width) * height * 16;
}

// Every frame the render holds at once stays within one budget: each decoder thread holds a
// frame of the source, each worker one frame through every stage at once (the decoded frame,
// the Image it becomes, the host's input and output worlds, the buffer the effect fills in a
// first pass while it shades an integer frame (its rows' levels or weights, no larger than a
// world), the shaded Image, the converted frame), each frame queued between the stages (and the one
// the reader decodes while it waits for room) the larger of its decoded and converted forms, and
// each encoder thread a converted frame. The decoder gets a share, enough for several threads at HD
// and at least one at any size (and no more threads than DecoderCores gives); the encoder the
// threads EncoderThreads gives, which may pass the budget as FFmpeg's own transcode does; the
// workers get the rest, at least one. A frame larger than the budget still renders, one at a time.
//
// A frame that goes straight into the worlds keeps only the planar frame, the two worlds and
// the effect's buffer in a worker's hands. Those workers get a share like the codecs', and each
// shades with the cores left to it: the host's threads share a frame as well as workers share a
// clip, with a fraction of the memory. Two at least, where there are two cores, whatever the
// frame's size, so that one converts while the other shades.
constexpr double kCodecShare = kFrameBudget / 8;
constexpr double kWorkerShare = kFrameBudget / 8;
constexpr size_t kQueued = 2;  // frames waiting beside those in the workers' hands

// The decoder is the cheap end of a render: the shading, the conversions and the encoder take
// most of the cores, and each of the decoder's frame threads holds a frame of its own. A quarter
// of the cores keeps it ahead of them (a 1080p ProRes clip on 15 cores renders as fast with 4
// decoder threads as with 15, holding some 100 MB less); the decoded frames are the same on any
// number of threads.
unsigned DecoderCores(unsigned cores) { return std::max(1u, (cores + 3) / 4); }

// The encoder is the slowest stage of nearly every clip job, and FFmpeg's own transcode gives
// it a thread a core. It gets as many here (FFmpeg's frame threading takes at most 16) for
// frames up to kEncoderFrame, each thread charged a frame: cut to the codec share by the size
// of a UHD frame, a 4K ProRes render ran on 3 encoder threads at a third of the transcode's
// pace with the cores idle. Larger frames get the threads the codec share holds, at least one.
constexpr double kEncoderFrame = 64.0 * 1024 * 1024;

unsigned EncoderThreads(unsigned cores, double frameBytes) {
  const unsigned all = std::min(cores, 16u);
  if (frameBytes <= kEncoderFrame) return std::max(1u, all);
  return static_cast<unsigned>(
      std::clamp(std::floor(kCodecShare / frameBytes), 1.0, static_cast<double>(all)));
}

void SizeThePlan(Plan& plan, const FrameBytes& b) {
  // FFmpeg's frame threading takes at most 16 threads.
  const unsigned codecCap = std::min(plan.cores, 16u);
  const auto threads = [&](double bytes) {
    return static_cast<unsigned>(
        std::clamp(std::floor(kCodecShare / bytes), 1.0, static_cast<double>(codecCap)));
  };
  plan.decoderThreads = std::min(threads(b.source), DecoderCores(plan.cores));
  // Without an encoder the share stands for the image files the workers encode in memory.
  plan.encoderThreads = b.encodes ? EncoderThreads(plan.cores, b.output) : threads(b.output);
  const double perWorker =
      b.firstPass + (b.direct ? b.planar + 2 * b.image : b.source + 4 * b.image + b.output);
  const double left = kFrameBudget - plan.decoderThreads * b.source -
                      plan.encoderThreads * b.output -
                      static_cast<double>(kQueued + 1) * std::max(b.source, b.output);
  double byMemory = std::floor(left / perWorker);
  if (b.direct)
    byMemory = std::max(std::min(byMemory, std::floor(kWorkerShare / perWorker)),
                        std::min(2.0, plan.cores * 1.0));
  plan.workers = static_cast<unsigned>(std::clamp(byMemory, 1.0, static_cast<double>(plan.cores)));
  plan.hostThreads = std::max(1u, plan.cores / plan.workers);
  plan.capacity = plan.workers + kQueued;
}

std::string Timecode(const std::string& tc, AVRational rate, std::int64_t offset) {
  // The timecode counts frames in an int; a part starting further in keeps the clip's own.
  if (tc.empty() || offset == 0 || offset > INT_MAX) return tc;
  AVTimecode t{};
  if (av_timecode_init_from_string(&t, rate, tc.c_str(), nullptr) < 0) return tc;
  char buf[AV_TIMECODE_STR_SIZE];
  return av_timecode_make_string(&t, buf, static_cast<int>(offset));
}

// Output colour tags: the source's where the output is of its kind; YUV made from RGB gets the
// BT.709 matrix and limited range, and says so. YUV whose source declared no matrix or range is
// written with BT.709 and limited range (as it was read), and tagged so.
ColorTags OutputTags(ColorTags tags, AVPixelFormat source, AVPixelFormat out) {
  const video::PixelLayout l = video::LayoutOf(out), from = video::LayoutOf(source);
  if (l.isRgb) return tags;
  if (from.isRgb || from.isGray || tags.matrix == AVCOL_SPC_RGB) {
    tags.matrix = AVCOL_SPC_BT709;
    tags.range = AVCOL_RANGE_MPEG;
  }
  if (tags.matrix == AVCOL_SPC_UNSPECIFIED || tags.matrix == AVCOL_SPC_RESERVED)
    tags.matrix = AVCOL_SPC_BT709;
  if (tags.range == AVCOL_RANGE_UNSPECIFIED) tags.range = AVCOL_RANGE_MPEG;
  if (video::FullRangeFormat(out)) tags.range = AVCOL_RANGE_JPEG;
  return tags;
}

// A + B and A - B for timestamps, which a file may set to anything: RunError naming PATH where
// the result leaves 64 bits.
std::int64_t Plus(std::int64_t a, std::int64_t b, const std::string& path) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    throw RunError(Quoted(path) + " holds timestamps out of range; re-export it");
  return sum;
}

std::int64_t Minus(std::int64_t a, std::int64_t b, const std::string& path) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference))
    throw RunError(Quoted(path) + " holds timestamps out of range; re-export it");
  return difference;
}

std::string FrameName(std::int64_t n, const std::string& path) {
  return "frame " + std::to_string(n) + " of " + Quoted(path);
}

void Note(const std::string& text) { std::fprintf(stderr, "ovalith: %s\n", text.c_str()); }

// What libavformat makes of a file's content, without decoding anything: no frame of any size
// is allocated here, whatever the file declares.
class MediaProbe {
 public:
  explicit MediaProbe(const std::string& path) {
    const video::HeadProbe probe = video::ProbeHead(path, kHead);
    if (!probe.read) return;
    // A match on the name alone (or a weaker guess) says nothing about the content: text
    // named .txt would be a "tty" animation, any bytes may look like a few MP3 frames.
    format_ = probe.score > AVPROBE_SCORE_EXTENSION ? probe.format : nullptr;
    if (!format_ || IsPicture()) return;
    // FFmpeg's own complaints about a damaged file are the reader's to give, with the file named.
    video::LogState quiet;
    quiet.quiet = true;
    const video::LogScope logging(&quiet);
    if (video::OpenInputFile(&fmt_, path, format_) < 0) fmt_ = nullptr;
    // Streams of a container without a header appear with its first packets.
    AVPacket* pkt = fmt_ && (fmt_->ctx_flags & AVFMTCTX_NOHEADER) ? av_packet_alloc() : nullptr;
    for (int i = 0; pkt && i < kPackets && !HasVideo() && av_read_frame(fmt_, pkt) >= 0; ++i)
      av_packet_unref(pkt);
    av_packet_free(&pkt);
  }
  ~MediaProbe() { avformat_close_input(&fmt_); }
  MediaProbe(const MediaProbe&) = delete;
  MediaProbe& operator=(const MediaProbe&) = delete;

  // Whether the content is media at all (not only by its name), and opened.
  bool opened() const { return fmt_ != nullptr; }
  // A single picture (PNG, EXR, JPEG, ...): FFmpeg's demuxers of those are "image2" and
  // "<format>_pipe".
  bool IsPicture() const {
    if (!format_) return false;
    const std::string_view name = format_->name;
    constexpr std::string_view pipe = "_pipe";
    return name == "image2" || name == "image2pipe" ||
           (name.size() > pipe.size() && name.substr(name.size() - pipe.size()) == pipe);
  }
  bool HasVideo() const {
    for (unsigned i = 0; i < fmt_->nb_streams; ++i)
      if (IsMoving(fmt_->streams[i])) return true;
    return false;
  }
  // "audio only", "audio and subtitles", "no stream at all".
  std::string Holdings() const {
    std::vector<std::string> kinds;
    const auto add = [&](const std::string& k) {
      if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
    };
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
      const AVStream* st = fmt_->streams[i];
      switch (st->codecpar->codec_type) {
        case AVMEDIA_TYPE_AUDIO:
          add("audio");
          break;
        case AVMEDIA_TYPE_SUBTITLE:
          add("subtitles");
          break;
        case AVMEDIA_TYPE_ATTACHMENT:
          add("attachments");
          break;
        case AVMEDIA_TYPE_VIDEO:
          add("a cover picture");
          break;  // not IsMoving
        default:
          add("data");
          break;
      }
    }
    if (kinds.empty()) return "no stream at all";
    if (kinds.size() == 1) return kinds[0] + " only";
    std::string s;
    for (size_t i = 0; i < kinds.size(); ++i)
      s += (i == 0 ? "" : i + 1 == kinds.size() ? " and " : ", ") + kinds[i];
    return s;
  }

 private:
  static bool IsMoving(const AVStream* st) {
    return st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
           !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
  }
  static constexpr size_t kHead = 1 << 20;  // the start, where every container shows itself
  static constexpr int kPackets = 256;
  const AVInputFormat* format_ = nullptr;
  AVFormatContext* fmt_ = nullptr;
};

}  // namespace cliprender

using namespace cliprender;

InputKind KindOfInput(const std::string& in) {
  const InputKind byName = video::IsVideoPath(in) ? InputKind::Clip : InputKind::Images;
  if (byName == InputKind::Images && FramePattern(in).IsSequence()) return InputKind::Images;
  // Only a regular file is opened here: a pipe would block, and its reader refuses the rest.
  std::error_code ec;
  if (!fs::is_regular_file(in, ec)) return byName;
  const MediaProbe probe(in);
  if (probe.IsPicture()) return InputKind::Images;
  if (!probe.opened()) return byName;
  if (probe.HasVideo()) return InputKind::Clip;
  throw RunError(Quoted(in) + " has no video stream (it holds " + probe.Holdings() +
                 "): give a clip or an image");
}

bool IsVideoRender(InputKind in, const std::string& out, const VideoOptions& v) {
  const bool video = in == InputKind::Clip || video::IsVideoPath(out);
  if (!video && v.Given())
    throw UsageError(
        "--codec, --crf, --bitrate, --profile, --encoder-preset, --pix-fmt, --fps, --start, "
        "--duration, --audio-codec and --audio-bitrate are for video: IN or OUT must be a video "
        "file (.mov, .mp4, .mkv, ...)");
  return video;
}

namespace cliprender {

// ---- validate: what is asked, refused before any work ------------------------------------

std::int64_t AudioBitrate(const std::string& text) {
  return video::BitsPerSecond(text, "--audio-bitrate", 8000, 2000000);
}

void Validate(const ClipJob& job, const Ends& e) {
  const VideoOptions& v = job.video;
  if (!e.inVideo && !e.in.IsSequence()) {
    // What IN is can only be told of a file that is there.
    CheckRegularFile(job.in, "image");
    throw UsageError("IN " + Quoted(job.in) +
                     " is a single image: a video is written from a video or from an image "
                     "sequence (shot.####.png with --frames FIRST-LAST and --fps)");
  }
  // One frame (--frames N) may go to a single image; a range or the whole clip may not.
  if (e.inVideo && !e.outVideo && !e.out.IsSequence() &&
      (job.frames.empty() || job.frames.find('-') != std::string::npos))
    throw UsageError("OUT " + Quoted(job.out) +
                     " is a single image: write the frames as a sequence (out.####.png), or "
                     "pick one frame with --frames N");
  if (!e.inVideo && (!v.start.empty() || !v.duration.empty()))
    throw UsageError(
        "--start and --duration select a part of a video IN; for a sequence, use "
        "--frames FIRST-LAST");
  if (e.inVideo && !v.fps.empty())
    throw UsageError(
        "--fps sets the rate of an image sequence written as video; a video IN "
        "keeps its own frame rate and timestamps");
  if (!job.frames.empty() && (!v.start.empty() || !v.duration.empty()))
    throw UsageError("--frames and --start/--duration both select frames: give one of them");
  if (!e.inVideo && job.frames.empty())
    throw UsageError(Quoted(job.in) +
                     " holds a frame-number pattern: add --frames FIRST-LAST, e.g. --frames 1-24");
  if ((!v.audioCodec.empty() || !v.audioBitrate.empty()) && !(e.inVideo && e.outVideo))
    throw UsageError(
        "--audio-codec and --audio-bitrate are for the sound of a video IN written to a video "
        "OUT");
  if (!v.audioBitrate.empty()) {
    if (v.audioCodec != "aac")
      throw UsageError("--audio-bitrate " + v.audioBitrate +
                       ": sound is copied untouched unless encoded: give --audio-codec aac too");
    AudioBitrate(v.audioBitrate);
  }
  // -1 is "not given"; the command line refuses it too.
  if (v.crf < -1 || v.crf > kMaxCrf)
    throw UsageError("--crf " + std::to_string(v.crf) + ": out of range: expected " +
                     std::to_string(kMinCrf) + " (lossless) to " + std::to_string(kMaxCrf));
  // What the render reads and writes, planned before any work; a sequence OUT's frames are
  // checked as they come (a clip may declare far more frames than it holds).
  WritePlan& writes = *job.writes;
  if (e.inVideo) {
    writes.Input(job.in);
  } else {
    const FrameRange r = ParseFrameRange(job.frames);
    for (long long f = r.first; f <= r.last; ++f) writes.Input(e.in.Path(f));
  }
  if (!e.out.IsSequence()) writes.File(job.out, "OUT", job.force);
  if (job.savePreset.empty()) return;
  // A preset named as a frame of OUT would be written over it, or the frame over the preset.
  if (const auto frame = e.out.FrameOf(job.savePreset); frame && e.out.IsSequence())
    writes.Reserve(e.out.Path(*frame), "OUT");
  writes.File(job.savePreset, "--save-preset", job.force);
}

// ---- select: the part of the source (--frames, or --start/--duration) --------------------

Selection Select(const ClipJob& job) {
  const VideoOptions& v = job.video;
  Selection sel;
  if (!job.frames.empty()) {
    const FrameRange r = ParseFrameRange(job.frames);
    sel.first = r.first;
    sel.last = r.last;
    sel.trimmed = true;
  }
  if (!v.start.empty() || !v.duration.empty()) {
    sel.byTime = sel.trimmed = true;
    sel.start = v.start.empty() ? 0 : ParseTime("--start", v.start);
    if (!v.duration.empty()) {
      const double d = ParseTime("--duration", v.duration);
      if (d <= 0) throw UsageError("--duration " + v.duration + ": give a length above 0");
      sel.end = sel.start + d;
    }
  }
  return sel;
}

// ---- source: the clip's reader, or the images of a sequence ------------------------------

// A clip's --frames become times at its rate, so SEL is completed here.
Source OpenSource(const ClipJob& job, const Ends& e, Selection& sel, unsigned cores) {
  Source src;
  // FFmpeg's frame threading takes at most 16 threads; the plan may give the decoder fewer.
  src.readerThreads = std::min(cores, 16u);
  if (e.inVideo) {
    src.reader = std::make_unique<video::Reader>(job.in, src.readerThreads, job.maxPixels);
    const ClipInfo& clip = src.clip = src.reader->info();
    const video::PixelLayout l = video::LayoutOf(clip.pixFmt);
    src.first = ImageInfo::Of(clip.width, clip.height, l.hasAlpha ? 4 : 3, video::DepthOfLayout(l));
    src.first.colorSpace = video::ColorSpaceOfTransfer(clip.tags.transfer);
    src.rate =
        clip.frameRate.num > 0 && clip.frameRate.den > 0 ? clip.frameRate : AVRational{24, 1};
    if (clip.matrixAssumed)
      Note(Quoted(job.in) + " declares no colour matrix: reading its YUV as BT.709");
    if (sel.trimmed && !sel.byTime) {
      sel.start = static_cast<double>(sel.first) / av_q2d(src.rate);
      sel.end = static_cast<double>(sel.last + 1) / av_q2d(src.rate);
      // At a rate of a frame an hour, say, frame numbers reach times no clip holds.
      if (!(sel.start <= kMaxSeconds))
        throw UsageError("--frames " + job.frames + ": out of range: at the rate of " +
                         Quoted(job.in) + " (" + std::to_string(src.rate.num) + "/" +
                         std::to_string(src.rate.den) + " frames per second), frame " +
                         std::to_string(sel.first) + " lies past " +
                         std::to_string(static_cast<long>(kMaxSeconds / 3600)) + " hours");
    }
  } else {
    src.rate = job.video.fps.empty() ? AVRational{24, 1} : ParseRate(job.video.fps);
    for (std::int64_t f = sel.first; f <= sel.last; ++f) {
      std::error_code ec;
      const std::string p = e.in.Path(f);
      if (!fs::exists(p, ec))
        throw RunError("IN " + Quoted(p) + " does not exist (frame " + std::to_string(f) +
                       "): check the path and --frames");
    }
    src.first = ProbeImage(e.in.Path(sel.first), job.maxPixels);
  }

  const ClipInfo& clip = src.clip;
  src.expected = e.inVideo ? clip.frames : sel.last - sel.first + 1;
  src.estimated = e.inVideo && !clip.framesDeclared;
  if (e.inVideo && sel.trimmed) {
    const double fps = av_q2d(src.rate);
    const std::int64_t firstFrame = sel.byTime ? std::llround(sel.start * fps) : sel.first;
    std::int64_t lastFrame =
        sel.byTime ? (std::isfinite(sel.end) ? std::llround(sel.end * fps) - 1 : clip.frames - 1)
                   : sel.last;
    if (clip.frames > 0) lastFrame = std::min(lastFrame, clip.frames - 1);
    src.expected = std::max<std::int64_t>(0, lastFrame - firstFrame + 1);
    src.estimated = src.estimated || sel.byTime;
  }
  return src;
}

// The layer: host, depth and downsampling as for images; the pixel aspect follows the clip's,
// as a host interprets footage, unless --par says otherwise.
RenderSetup ChooseLayer(const ClipJob& job, const Source& src) {
  RenderSetup setup = job.layer(src.first);
  const ClipInfo& clip = src.clip;
  setup.par = job.par.value_or(PF_RationalScale{1, 1});
  if (src.reader && !job.par && clip.sampleAspect.num > 0 &&
      av_cmp_q(clip.sampleAspect, AVRational{1, 1}) != 0)
    setup.par = {clip.sampleAspect.num, static_cast<A_u_long>(clip.sampleAspect.den)};
  setup.fullWidth = src.first.width;
  setup.fullHeight = src.first.height;
  return setup;
}

// ---- sink: the writer, or the images of a sequence ---------------------------------------

// Everything but the writer itself, which waits for the plan's encoder threads.
Sink PlanSink(const ClipJob& job, const Ends& e, const Selection& sel, const Source& src,
              const RenderSetup& setup) {
  Sink sink;
  const ClipInfo& clip = src.clip;
  const int n = std::max(1, setup.downsample);
  sink.width = (src.first.width + n - 1) / n;
  sink.height = (src.first.height + n - 1) / n;
  // The frames' names are checked as each comes (a clip may declare far more frames than it
  // holds); the first is checked here, so that the usual refusal comes before any work.
  if (e.inVideo && !e.outVideo) {
    const std::string firstOut =
        e.out.Path(e.out.IsSequence() && sel.trimmed && !sel.byTime ? sel.first : 0);
    if (e.out.IsSequence() && !sel.byTime) job.writes->Check(firstOut, "OUT", job.force);
    CheckImageFormat(firstOut);
  }

  const AVRational timeBase = e.inVideo ? clip.timeBase : AVRational{src.rate.den, src.rate.num};
  if (e.inVideo && sel.trimmed)
    sink.ptsShift = Plus(av_rescale_q(std::llround(sel.start * 1e6), {1, 1000000}, timeBase),
                         clip.startPts == AV_NOPTS_VALUE ? 0 : clip.startPts, job.in);
  if (!e.outVideo) return sink;
  video::VideoSpec& spec = sink.spec;
  spec.width = sink.width;
  spec.height = sink.height;
  spec.frameRate = src.rate;
  spec.timeBase = timeBase;
  spec.depth = setup.depth;
  if (e.inVideo) {
    spec.sampleAspect = clip.sampleAspect;
    spec.sourceFormat = clip.pixFmt;
    spec.sourceCodec = src.reader->stream(clip.videoIndex)->codecpar->codec_id;
    spec.hasAlpha = video::LayoutOf(clip.pixFmt).hasAlpha;
    spec.tags = clip.tags;
    spec.fieldOrder =
        static_cast<AVFieldOrder>(src.reader->stream(clip.videoIndex)->codecpar->field_order);
    const std::int64_t offset =
        sel.trimmed ? (sel.byTime ? std::llround(sel.start * av_q2d(src.rate)) : sel.first) : 0;
    spec.timecode = Timecode(clip.timecode, src.rate, offset);
    spec.displayMatrix = clip.displayMatrix;
  } else {
    const ImageInfo& first = src.first;
    spec.hasAlpha = first.channels == 4;
    const int bits = first.depth == Depth::U8 ? 8 : 16;
    spec.sourceFormat = first.depth == Depth::F32
                            ? (spec.hasAlpha ? AV_PIX_FMT_GBRAPF32 : AV_PIX_FMT_GBRPF32)
                        : bits == 8 ? (spec.hasAlpha ? AV_PIX_FMT_GBRAP : AV_PIX_FMT_GBRP)
                                    : (spec.hasAlpha ? AV_PIX_FMT_GBRAP16 : AV_PIX_FMT_GBRP16);
    spec.tags.primaries = AVCOL_PRI_BT709;
    spec.tags.transfer = AVCOL_TRC_BT709;
    spec.tags.matrix = AVCOL_SPC_BT709;
    spec.tags.range = AVCOL_RANGE_MPEG;
  }
  sink.enc = video::ChooseEncoder(job.out, job.video, spec);
  // Values in a space the user named (converted to it or not) are tagged as that space's, as
  // images are.
  if (setup.color && !setup.color->Out().empty())
    spec.tags = video::TagsOfColorSpace(setup.color->Out(), spec.tags);
  spec.tags = sink.tags = OutputTags(spec.tags, spec.sourceFormat, sink.enc->pixFmt);
  return sink;
}

void OpenWriter(const ClipJob& job, const Source& src, Sink& sink, const Plan& plan) {
  if (!sink.enc) return;
  sink.writer = std::make_unique<video::Writer>(job.out, job.force, *job.writes, sink.spec,
                                                *sink.enc, plan.encoderThreads);
  if (src.reader) {
    const ClipInfo& clip = src.clip;
    const VideoOptions& v = job.video;
    for (const video::KeptStream& k : clip.kept) {
      if (k.type == AVMEDIA_TYPE_AUDIO && v.audioCodec == "aac")
        sink.writer->AddEncodedAudio(src.reader->stream(k.index), "aac",
                                     v.audioBitrate.empty() ? 0 : AudioBitrate(v.audioBitrate),
                                     k.description);
      else
        sink.writer->AddCopiedStream(src.reader->stream(k.index), k.description);
    }
    sink.writer->CopyMetadata(src.reader->format()->metadata,
                              src.reader->stream(clip.videoIndex)->metadata);
  }
  sink.writer->Begin();
}

// Whether the frames go straight between the codecs' frames and the worlds: integer frames of
// a clip at full size, with no working space to convert to and from.
bool DirectPath(const Source& src, const Sink& sink, const RenderSetup& setup) {
  return src.reader && setup.downsample == 1 && !(setup.color && setup.color->Active()) &&
         video::WorldConverter::Handles(src.clip.pixFmt) &&
         (!sink.enc || video::WorldConverter::Handles(sink.enc->pixFmt));
}

// The threads and frames in flight, from the bytes of a frame at each stage.
void SizeFor(Plan& plan, const Source& src, const Sink& sink) {
  FrameBytes bytes;
  bytes.image = ImageBytes(src.first.width, src.first.height, plan.setup.depth);
  // Four samples a pixel of the render's depth at most, as large as a world.
  if (plan.setup.depth != Depth::F32) bytes.firstPass = bytes.image;
  bytes.source =
      src.reader ? PictureBytes(src.clip.pixFmt, src.clip.width, src.clip.height) : bytes.image;
  // Without an encoder each worker encodes its frame as an image file in memory.
  bytes.output = sink.enc ? PictureBytes(sink.enc->pixFmt, sink.width, sink.height) : bytes.image;
  bytes.direct = DirectPath(src, sink, plan.setup);
  bytes.encodes = sink.enc.has_value();
  if (bytes.direct) {
    const video::PixelLayout l = video::LayoutOf(src.clip.pixFmt);
    bytes.planar = static_cast<double>(src.clip.width) * src.clip.height * (l.hasAlpha ? 4 : 3) *
                   (l.bits <= 8 ? 1 : 2);
  }
  SizeThePlan(plan, bytes);
  plan.setup.threads = plan.hostThreads;
}

// A part of a clip that runs past its end renders the frames the clip holds, and says so.
void WarnOfSelectionPastEnd(const ClipJob& job, const Ends& e, const Selection& sel,
                            const Source& src, const FrameSpan& rendered) {
  if (!e.inVideo || !sel.trimmed || rendered.Empty()) return;
  const std::string end = " runs past the end of '" + job.in + "': rendered " +
                          FramesText(rendered) + ", the last it holds";
  if (!sel.byTime) {
    if (rendered.last < sel.last) Warn("--frames " + job.frames + end);
    return;
  }
  // By time where the clip's duration is known (frame numbers and times part on a clip of
  // variable rate), else by the frames the part would hold at the clip's rate.
  const double fps = av_q2d(src.rate), duration = src.clip.duration;
  if (!std::isfinite(sel.end) || (duration > 0 ? sel.end <= duration + 0.5 / fps
                                               : rendered.last >= std::llround(sel.end * fps) - 1))
    return;
  const VideoOptions& v = job.video;
  Warn((v.start.empty() ? "" : "--start " + v.start + " ") + "--duration " + v.duration + end);
}

}  // namespace cliprender

void RenderVideo(const LoadedModule& module, const ClipJob& job) {
  const Ends ends(job);
  Validate(job, ends);
  Selection sel = Select(job);

  // Frames are large and short-lived, allocated on one thread and freed on another. A fixed
  // threshold hands each back to the system when freed, instead of letting every thread's
  // arena keep the largest it has seen (glibc raises the threshold as big blocks are freed).
  // Keeping HD frames in the arenas (a threshold of 32 MB) saved 1-2 % of a 1080p ProRes
  // render's time and cost some 30 MB at its peak, which the memory it may take has no room for.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  Plan plan;
  plan.animation = job.animation;
  plan.cores = job.threads ? job.threads : std::max(1u, std::thread::hardware_concurrency());

  Source src = OpenSource(job, ends, sel, plan.cores);
  // Keys on times become frame indices of the clip, counted at its rate.
  if (ends.inVideo)
    plan.animation.ResolveTimes(ClipClock{src.rate.num, src.rate.den, src.clip.frames},
                                Quoted(job.in));
  else
    plan.animation.ResolveTimes(std::nullopt, "the sequence " + Quoted(job.in));
  plan.setup = ChooseLayer(job, src);
  Sink sink = PlanSink(job, ends, sel, src, plan.setup);
  SizeFor(plan, src, sink);
  // The decoder's threads are fixed when it opens, before the frame's size is known.
  if (src.reader && plan.decoderThreads < src.readerThreads)
    src.reader = std::make_unique<video::Reader>(job.in, plan.decoderThreads, job.maxPixels);
  OpenWriter(job, src, sink, plan);

  const FrameSpan rendered = RunClip(module, job, ends, sel, src, sink, plan);
  WarnOfSelectionPastEnd(job, ends, sel, src, rendered);
  WarnOfKeysOutside(plan.animation, rendered);
  // Only a render that succeeded leaves its preset behind, as for images.
  if (!job.savePreset.empty())
    job.writes->Write(
        job.savePreset,
        PresetText(job.relativePreset ? plan.animation.Relative(src.first.width, src.first.height)
                                      : plan.animation));
}

}  // namespace ovalith
