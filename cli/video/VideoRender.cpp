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
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "cli/files/Errors.h"
#include "cli/files/Frames.h"
#include "cli/files/Paths.h"
#include "cli/module/Presets.h"
#include "cli/render/Runner.h"
#include "cli/video/VideoFile.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/timecode.h>
}

namespace ovalith {
namespace fs = std::filesystem;
using video::ClipInfo;
using video::ColorTags;

namespace {

using Clock = std::chrono::steady_clock;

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
    const std::string part = text.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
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
    if (whole(t.substr(0, slash), num) && whole(t.substr(slash + 1), den) && num > 0 &&
        den > 0 && num / den <= 1000 && num < 1000000 && den < 1000000)
      r = {static_cast<int>(num), static_cast<int>(den)};
  }
  if (r.num <= 0)
    throw UsageError("--fps " + text + ": expected a frame rate such as 24, 25, 29.97 or "
                                       "30000/1001");
  return r;
}

// ---- progress -----------------------------------------------------------------------------

// A bar redrawn in place on a terminal; elsewhere a plain line every few seconds.
class Progress {
 public:
  Progress(std::int64_t total, bool estimated)
      : total_(total), estimated_(estimated), tty_(::isatty(STDERR_FILENO)), start_(Clock::now()),
        last_(start_) {}

  void Update(std::int64_t done, bool final = false) {
    const auto now = Clock::now();
    const double since = std::chrono::duration<double>(now - last_).count();
    if (!final && since < (tty_ ? 0.1 : 5.0)) return;
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const std::int64_t total = std::max(total_, done);
    const std::string line = ProgressLine(static_cast<std::uint64_t>(done), 0,
                                          static_cast<std::uint64_t>(total), elapsed, estimated_);
    if (tty_) {
      std::fprintf(stderr, "\rrendering %s   ", line.c_str());
      drawn_ = true;
    } else if (!final) {
      std::fprintf(stderr, "ovalith: rendering %s\n", line.c_str());
    }
    std::fflush(stderr);
  }

  void Finish(std::int64_t done, const std::string& what) {
    if (drawn_) {
      Update(done, true);
      std::fputc('\n', stderr);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    std::fprintf(stderr, "ovalith: %s: %lld frame%s in %.2f s (%.1f fps)\n", what.c_str(),
                 static_cast<long long>(done), done == 1 ? "" : "s", elapsed,
                 elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0);
  }

  void Abandon() {
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  std::int64_t total_;
  bool estimated_;
  bool tty_;
  bool drawn_ = false;
  Clock::time_point start_, last_;
};

// ---- the pipeline -------------------------------------------------------------------------

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

FramePtr NewFrame() {
  FramePtr f(av_frame_alloc());
  if (!f) throw RunError("out of memory for a video frame");
  return f;
}

struct Item {
  enum Kind { Frame, Packet, End } kind = End;
  std::int64_t number = 0;  // frame number in the source
  std::int64_t pts = 0;     // output pts, in the writer's time base
  FramePtr frame;           // decoded, then (after shading) in the encoder's format
  PacketPtr packet;
  const AVStream* stream = nullptr;
};

// Which frames and packets of the source are rendered, and how far their times shift.
struct Selection {
  std::int64_t first = 0, last = INT64_MAX;  // frame numbers, for --frames
  double start = 0, end = INFINITY;         // seconds from the clip's start
  bool byTime = false;
  bool trimmed = false;
};

struct Plan {
  const RenderOptions* opts = nullptr;
  Settings settings;
  RenderSetup setup;
  unsigned cores = 1, workers = 1, hostThreads = 1;
  unsigned decoderThreads = 1, encoderThreads = 1;
  size_t capacity = 4;  // frames in flight between the decoder and the encoder
};

class Pipeline {
 public:
  Pipeline(const Plan& plan, const std::shared_ptr<headless::Module>& module) : plan_(plan) {
    for (unsigned i = 0; i < plan.workers; ++i) hosts_.push_back(NewHost(module, plan.setup.app));
  }

  // PRODUCE runs on its own thread and calls Emit for every item in order, then returns.
  // SHADE runs on the workers for every frame item. CONSUME runs on this thread for every item
  // in order.
  using Producer = std::function<void(Pipeline&)>;
  using Shader = std::function<void(headless::Host&, Item&, unsigned worker)>;
  using Consumer = std::function<void(Item&)>;

  void Run(const Producer& produce, const Shader& shade, const Consumer& consume) {
    // A failure of the source ends it as its end does: the frames it gave before are finished
    // (so a sequence holds all of them, whichever thread was quicker), then it is reported.
    std::thread producer([&] {
      try {
        produce(*this);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        sourceError_ = std::current_exception();
      }
      Item end;
      end.kind = Item::End;
      Emit(std::move(end));
    });
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < plan_.workers; ++w)
      workers.emplace_back([&, w] {
        for (;;) {
          std::optional<std::pair<std::int64_t, Item>> job;
          {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || !work_.empty() || producerDone_; });
            if (stop_ || (work_.empty() && producerDone_)) return;
            job = std::move(work_.front());
            work_.pop_front();
          }
          Guard([&] { shade(*hosts_[w], job->second, w); });
          std::lock_guard<std::mutex> lock(mutex_);
          ready_.emplace(job->first, std::move(job->second));
          wake_.notify_all();
        }
      });

    std::int64_t next = 0;
    for (;;) {
      Item item;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
          if (stop_ || ready_.count(next)) break;
          wake_.wait_for(lock, std::chrono::milliseconds(50));
        }
        if (stop_) break;
        item = std::move(ready_[next]);
        ready_.erase(next++);
      }
      if (item.kind == Item::End) break;
      const bool wasFrame = item.kind == Item::Frame;
      if (!Guard([&] { consume(item); })) break;
      if (wasFrame) {
        std::lock_guard<std::mutex> lock(mutex_);
        --inFlight_;
        wake_.notify_all();
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      wake_.notify_all();
    }
    producer.join();
    for (auto& t : workers) t.join();
    if (error_) std::rethrow_exception(error_);
    if (sourceError_) std::rethrow_exception(sourceError_);
  }


  // From the producer: waits while the frames in flight are at capacity. False once the run
  // stops (an error, Ctrl-C).
  bool Emit(Item item) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (item.kind == Item::Frame) {
      wake_.wait(lock, [&] { return stop_ || inFlight_ < plan_.capacity; });
      if (stop_) return false;
      ++inFlight_;
      work_.emplace_back(seq_++, std::move(item));
    } else {
      if (item.kind == Item::End) producerDone_ = true;
      ready_.emplace(seq_++, std::move(item));
    }
    wake_.notify_all();
    return !stop_;
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

 private:
  // Runs F; the first exception of the run is kept and stops everything.
  template <class F>
  bool Guard(F&& f) {
    try {
      f();
      return true;
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
      stop_ = true;
      wake_.notify_all();
      return false;
    }
  }

  const Plan& plan_;
  std::vector<std::unique_ptr<headless::Host>> hosts_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::int64_t, Item>> work_;
  std::map<std::int64_t, Item> ready_;
  std::int64_t seq_ = 0;
  size_t inFlight_ = 0;
  bool stop_ = false, producerDone_ = false;
  std::exception_ptr error_, sourceError_;
};

// The bytes one frame takes at each stage, from the real formats: SOURCE as decoded (or read
// from an image), IMAGE as an RGBA Image (and a world) at the render depth, OUTPUT in the
// encoder's format (or encoded as an image file, in memory before it is written).
struct FrameBytes {
  double source = 0, image = 0, output = 0;
};

double ImageBytes(int width, int height, Depth depth) {
  const double sample = depth == Depth::U8 ? 1 : depth == Depth::U16 ? 2 : 4;
  return static_cast<double>(width) * height * 4 * sample;
}

// Bytes of a frame of FMT; RGBA float where FFmpeg cannot say, as no format is larger.
double PictureBytes(AVPixelFormat fmt, int width, int height) {
  const int n = av_image_get_buffer_size(fmt, width, height, 1);
  return n > 0 ? n : static_cast<double>(width) * height * 16;
}

// Every frame the render holds at once stays within one budget: each decoder thread holds a
// frame of the source, each worker one frame through every stage at once (the decoded frame,
// the Image it becomes, the host's input and output worlds, the shaded Image, the converted
// frame), each frame queued between the stages (and the one the reader decodes while it waits
// for room) the larger of its decoded and converted forms, and each encoder thread a converted
// frame. The codecs get a share each, enough for several threads at HD and at least one at
// any size; the workers get the rest, at least one. A frame larger than the budget still
// renders, one at a time.
constexpr double kFrameBudget = 1024.0 * 1024 * 1024;
constexpr double kCodecShare = kFrameBudget / 8;
constexpr size_t kQueued = 2;  // frames waiting beside those in the workers' hands

void SizeThePlan(Plan& plan, const FrameBytes& b) {
  // FFmpeg's frame threading takes at most 16 threads.
  const unsigned codecCap = std::min(plan.cores, 16u);
  const auto threads = [&](double bytes) {
    return static_cast<unsigned>(std::clamp(std::floor(kCodecShare / bytes), 1.0,
                                            static_cast<double>(codecCap)));
  };
  plan.decoderThreads = threads(b.source);
  plan.encoderThreads = threads(b.output);
  const double perWorker = b.source + 4 * b.image + b.output;
  const double left = kFrameBudget - plan.decoderThreads * b.source -
                      plan.encoderThreads * b.output -
                      static_cast<double>(kQueued + 1) * std::max(b.source, b.output);
  const double byMemory = std::floor(left / perWorker);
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

// Output colour tags: the source's (declared or not) where the output is of its kind; YUV made
// from RGB gets the BT.709 matrix and limited range, and says so.
ColorTags OutputTags(ColorTags tags, AVPixelFormat source, AVPixelFormat out) {
  const video::PixelLayout l = video::LayoutOf(out), from = video::LayoutOf(source);
  if (l.isRgb) return tags;
  if (from.isRgb || from.isGray || tags.matrix == AVCOL_SPC_RGB) {
    tags.matrix = AVCOL_SPC_BT709;
    tags.range = AVCOL_RANGE_MPEG;
  }
  const char* name = av_get_pix_fmt_name(out);
  if (name && std::string(name).rfind("yuvj", 0) == 0) tags.range = AVCOL_RANGE_JPEG;
  return tags;
}

// A + B and A - B for timestamps, which a file may set to anything: RunError naming PATH where
// the result leaves 64 bits.
std::int64_t Plus(std::int64_t a, std::int64_t b, const std::string& path) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    throw RunError("'" + path + "' holds timestamps out of range; re-export it");
  return sum;
}

std::int64_t Minus(std::int64_t a, std::int64_t b, const std::string& path) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference))
    throw RunError("'" + path + "' holds timestamps out of range; re-export it");
  return difference;
}

std::string FrameName(std::int64_t n, const std::string& path) {
  return "frame " + std::to_string(n) + " of '" + path + "'";
}

void Note(const std::string& text) { std::fprintf(stderr, "ovalith: %s\n", text.c_str()); }

// What libavformat makes of a file's content, without decoding anything: no frame of any size
// is allocated here, whatever the file declares.
class MediaProbe {
 public:
  explicit MediaProbe(const std::string& path) {
    std::vector<unsigned char> head(kHead + AVPROBE_PADDING_SIZE, 0);
    {
      std::FILE* f = std::fopen(path.c_str(), "rb");
      if (!f) return;
      const size_t n = std::fread(head.data(), 1, kHead, f);
      std::fclose(f);
      AVProbeData pd{};
      pd.filename = path.c_str();
      pd.buf = head.data();
      pd.buf_size = static_cast<int>(n);
      int score = 0;
      format_ = av_probe_input_format3(&pd, 1, &score);
      // A match on the name alone (or a weaker guess) says nothing about the content: text
      // named .txt would be a "tty" animation, any bytes may look like a few MP3 frames.
      if (score <= AVPROBE_SCORE_EXTENSION) format_ = nullptr;
    }
    if (!format_ || IsPicture()) return;
    // FFmpeg's own complaints about a damaged file are the reader's to give, with the file named.
    const int level = av_log_get_level();
    if (!std::getenv("OVALITH_FFMPEG_LOG")) av_log_set_level(AV_LOG_QUIET);
    if (video::OpenInputFile(&fmt_, path, format_) < 0) fmt_ = nullptr;
    // Streams of a container without a header appear with its first packets.
    AVPacket* pkt = fmt_ && (fmt_->ctx_flags & AVFMTCTX_NOHEADER) ? av_packet_alloc() : nullptr;
    for (int i = 0; pkt && i < kPackets && !HasVideo() && av_read_frame(fmt_, pkt) >= 0; ++i)
      av_packet_unref(pkt);
    av_packet_free(&pkt);
    av_log_set_level(level);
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
        case AVMEDIA_TYPE_AUDIO: add("audio"); break;
        case AVMEDIA_TYPE_SUBTITLE: add("subtitles"); break;
        case AVMEDIA_TYPE_ATTACHMENT: add("attachments"); break;
        case AVMEDIA_TYPE_VIDEO: add("a cover picture"); break;  // not IsMoving
        default: add("data"); break;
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

}  // namespace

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
  throw RunError("'" + in + "' has no video stream (it holds " + probe.Holdings() +
                 "): give a clip or an image");
}

bool IsVideoRender(const RenderOptions& o, InputKind in) {
  const bool video = in == InputKind::Clip || video::IsVideoPath(o.out);
  if (!video && o.video.Given())
    throw UsageError(
        "--codec, --crf, --fps, --start and --duration are for video: IN or OUT must be a "
        "video file (.mov, .mp4, .mkv, ...)");
  return video;
}

void RenderVideo(const RenderOptions& o, InputKind in, const Settings& settings,
                 PF_RationalScale par, const SetupChooser& choose) {
  const bool inVideo = in == InputKind::Clip, outVideo = video::IsVideoPath(o.out);
  const FramePattern inPattern(o.in), outPattern(o.out);
  const VideoOptions& v = o.video;

  // ---- what is asked, refused before any work ----
  if (!inVideo && !inPattern.IsSequence()) {
    // What IN is can only be told of a file that is there.
    CheckRegularFile(o.in, "image");
    throw UsageError("IN '" + o.in +
                     "' is a single image: a video is written from a video or from an image "
                     "sequence (shot.####.png with --frames FIRST-LAST and --fps)");
  }
  if (inVideo && !outVideo && !outPattern.IsSequence() && o.frames.find('-') != std::string::npos)
    throw UsageError("OUT '" + o.out +
                     "' is a single image: write the frames as a sequence (out.####.png), or "
                     "pick one frame with --frames N");
  if (inVideo && !outVideo && !outPattern.IsSequence() && o.frames.empty())
    throw UsageError("OUT '" + o.out +
                     "' is a single image: write the frames as a sequence (out.####.png), or "
                     "pick one frame with --frames N");
  if (!inVideo && (!v.start.empty() || !v.duration.empty()))
    throw UsageError("--start and --duration select a part of a video IN; for a sequence, use "
                     "--frames FIRST-LAST");
  if (inVideo && !v.fps.empty())
    throw UsageError("--fps sets the rate of an image sequence written as video; a video IN "
                     "keeps its own frame rate and timestamps");
  if (!o.frames.empty() && (!v.start.empty() || !v.duration.empty()))
    throw UsageError("--frames and --start/--duration both select frames: give one of them");
  if (!inVideo && o.frames.empty())
    throw UsageError("'" + o.in +
                     "' holds a frame-number pattern: add --frames FIRST-LAST, e.g. --frames 1-24");
  // -1 is "not given"; the command line refuses it too.
  if (v.crf < -1 || v.crf > kMaxCrf)
    throw UsageError("--crf " + std::to_string(v.crf) + ": out of range: expected " +
                     std::to_string(kMinCrf) + " (lossless) to " + std::to_string(kMaxCrf));
  if (SameFile(o.in, o.out))
    throw UsageError("OUT '" + o.out +
                     "' is the input file: ovalith never overwrites its input; choose another OUT");
  if (outVideo) CheckTarget(o.out, o.force);
  if (!o.savePreset.empty()) {
    CheckTarget(o.savePreset, o.force);
    if (SameFile(o.savePreset, o.in) || SameFile(o.savePreset, o.out))
      throw UsageError("--save-preset '" + o.savePreset +
                       "' names a file of this render: choose a .json file");
  }

  Selection sel;
  if (!o.frames.empty()) {
    const FrameRange r = ParseFrameRange(o.frames);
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

  // Frames are large and short-lived, allocated on one thread and freed on another. A fixed
  // threshold hands each back to the system when freed, instead of letting every thread's
  // arena keep the largest it has seen (glibc raises the threshold as big blocks are freed).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  Plan plan;
  plan.opts = &o;
  plan.settings = settings;
  plan.cores = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());

  // ---- the source ----
  std::unique_ptr<video::Reader> reader;
  ClipInfo clip;
  ImageInfo first{};
  AVRational rate{24, 1};
  // FFmpeg's frame threading takes at most 16 threads; the plan may give the decoder fewer.
  const unsigned readerThreads = std::min(plan.cores, 16u);
  if (inVideo) {
    reader = std::make_unique<video::Reader>(o.in, readerThreads, o.values.maxPixels);
    clip = reader->info();
    const video::PixelLayout l = video::LayoutOf(clip.pixFmt);
    first = ImageInfo::Of(clip.width, clip.height, l.hasAlpha ? 4 : 3, video::DepthOfLayout(l));
    rate = clip.frameRate.num > 0 && clip.frameRate.den > 0 ? clip.frameRate : AVRational{24, 1};
    if (clip.matrixAssumed)
      Note("'" + o.in + "' declares no colour matrix: reading its YUV as BT.709");
    if (sel.trimmed && !sel.byTime) {
      sel.start = static_cast<double>(sel.first) / av_q2d(rate);
      sel.end = static_cast<double>(sel.last + 1) / av_q2d(rate);
      // At a rate of a frame an hour, say, frame numbers reach times no clip holds.
      if (!(sel.start <= kMaxSeconds))
        throw UsageError("--frames " + o.frames + ": out of range: at the rate of '" + o.in +
                         "' (" + std::to_string(rate.num) + "/" + std::to_string(rate.den) +
                         " frames per second), frame " + std::to_string(sel.first) +
                         " lies past " + std::to_string(static_cast<long>(kMaxSeconds / 3600)) +
                         " hours");
    }
  } else {
    rate = v.fps.empty() ? AVRational{24, 1} : ParseRate(v.fps);
    for (std::int64_t f = sel.first; f <= sel.last; ++f) {
      std::error_code ec;
      const std::string p = inPattern.Path(f);
      if (!fs::exists(p, ec))
        throw RunError("IN '" + p + "' does not exist (frame " + std::to_string(f) +
                       "): check the path and --frames");
    }
    first = ProbeImage(inPattern.Path(sel.first), o.values.maxPixels);
  }
  plan.setup = choose(first);
  plan.setup.downsample = o.downsample;
  // The layer's pixel aspect follows the clip's, as a host interprets footage, unless --par
  // says otherwise.
  plan.setup.par = par;
  if (inVideo && o.values.par.empty() && clip.sampleAspect.num > 0 &&
      av_cmp_q(clip.sampleAspect, AVRational{1, 1}) != 0)
    plan.setup.par = {clip.sampleAspect.num, static_cast<A_u_long>(clip.sampleAspect.den)};
  plan.setup.fullWidth = first.width;
  plan.setup.fullHeight = first.height;
  const int n = std::max(1, o.downsample);
  const int outW = (first.width + n - 1) / n, outH = (first.height + n - 1) / n;

  std::int64_t expected = inVideo ? clip.frames : sel.last - sel.first + 1;
  bool estimated = inVideo && !clip.framesDeclared;
  if (inVideo && sel.trimmed) {
    const double fps = av_q2d(rate);
    const std::int64_t firstFrame = sel.byTime ? std::llround(sel.start * fps) : sel.first;
    std::int64_t lastFrame = sel.byTime ? (std::isfinite(sel.end) ? std::llround(sel.end * fps) - 1
                                                                  : clip.frames - 1)
                                        : sel.last;
    if (clip.frames > 0) lastFrame = std::min(lastFrame, clip.frames - 1);
    expected = std::max<std::int64_t>(0, lastFrame - firstFrame + 1);
    estimated = estimated || sel.byTime;
  }
  // The frames' names are checked as each comes (a clip may declare far more frames than it
  // holds); the first is checked here, so that the usual refusal comes before any work.
  if (inVideo && !outVideo) {
    const std::string firstOut =
        outPattern.Path(outPattern.IsSequence() && sel.trimmed && !sel.byTime ? sel.first : 0);
    if (!outPattern.IsSequence() || !sel.byTime) {
      RefuseInputAsOutput(o.in, firstOut, "OUT");
      CheckTarget(firstOut, o.force);
    }
    CheckImageFormat(firstOut);
  }

  // ---- the encoder ----
  ColorTags outTags;
  AVRational timeBase = inVideo ? clip.timeBase : AVRational{rate.den, rate.num};
  std::int64_t ptsShift = 0;  // in timeBase
  if (inVideo && sel.trimmed)
    ptsShift = Plus(av_rescale_q(std::llround(sel.start * 1e6), {1, 1000000}, timeBase),
                    clip.startPts == AV_NOPTS_VALUE ? 0 : clip.startPts, o.in);
  video::VideoSpec spec;
  std::optional<video::EncoderChoice> enc;
  if (outVideo) {
    spec.width = outW;
    spec.height = outH;
    spec.frameRate = rate;
    spec.timeBase = timeBase;
    spec.depth = plan.setup.depth;
    if (inVideo) {
      spec.sampleAspect = clip.sampleAspect;
      spec.sourceFormat = clip.pixFmt;
      spec.hasAlpha = video::LayoutOf(clip.pixFmt).hasAlpha;
      spec.tags = clip.tags;
      spec.fieldOrder = static_cast<AVFieldOrder>(reader->stream(clip.videoIndex)->codecpar->field_order);
      const std::int64_t offset =
          sel.trimmed ? (sel.byTime ? std::llround(sel.start * av_q2d(rate)) : sel.first) : 0;
      spec.timecode = Timecode(clip.timecode, rate, offset);
      spec.displayMatrix = clip.displayMatrix;
    } else {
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
    enc = video::ChooseEncoder(o.out, v.codec, v.crf, spec);
    spec.tags = outTags = OutputTags(spec.tags, spec.sourceFormat, enc->pixFmt);
  }

  // ---- the plan: threads and frames in flight, from the bytes of a frame ----
  FrameBytes bytes;
  bytes.image = ImageBytes(first.width, first.height, plan.setup.depth);
  bytes.source = inVideo ? PictureBytes(clip.pixFmt, clip.width, clip.height) : bytes.image;
  // Without an encoder each worker encodes its frame as an image file in memory.
  bytes.output = enc ? PictureBytes(enc->pixFmt, outW, outH) : bytes.image;
  SizeThePlan(plan, bytes);
  plan.setup.threads = plan.hostThreads;
  // The decoder's threads are fixed when it opens, before the frame's size is known.
  if (reader && plan.decoderThreads < readerThreads)
    reader = std::make_unique<video::Reader>(o.in, plan.decoderThreads, o.values.maxPixels);

  // ---- the sink ----
  std::unique_ptr<video::Writer> writer;
  if (enc) {
    writer = std::make_unique<video::Writer>(o.out, o.force, spec, *enc, plan.encoderThreads);
    if (inVideo) {
      for (const video::KeptStream& k : clip.kept)
        writer->AddCopiedStream(reader->stream(k.index), k.description);
      writer->CopyMetadata(reader->format()->metadata,
                           reader->stream(clip.videoIndex)->metadata);
    }
  }

  const auto module = LoadModule(ModulePath(o.values.module));
  if (writer) writer->Begin();

  Note("rendering " + std::string(inVideo ? "'" + o.in + "'" : "the sequence '" + o.in + "'") +
       " as " + SetupName(plan.setup) + " on " + std::to_string(plan.workers) + " frame" +
       (plan.workers == 1 ? "" : "s") + " at once" +
       (enc ? "; writing " + enc->description : std::string()));

  // ---- the run ----
  Pipeline pipeline(plan, module);
  std::vector<std::unique_ptr<video::Converter>> converters;
  for (unsigned w = 0; w < plan.workers; ++w)
    converters.push_back(std::make_unique<video::Converter>());

  const auto produceVideo = [&](Pipeline& p) {
    const AVStream* vs = reader->stream(clip.videoIndex);
    const std::int64_t startPts = clip.startPts == AV_NOPTS_VALUE ? 0 : clip.startPts;
    // Packets of the kept streams within the selection; once the video is past it, reading
    // goes on until every kept stream is past it too.
    std::map<int, bool> pastEnd;
    for (const video::KeptStream& k : clip.kept) pastEnd[k.index] = false;
    bool videoDone = false;
    std::int64_t number = 0;
    for (;;) {
      if (p.Stopping()) return;
      Item item;
      item.frame = NewFrame();
      item.packet.reset(av_packet_alloc());
      const video::Reader::Got got = reader->Next(item.frame.get(), item.packet.get());
      if (got == video::Reader::Got::End) return;
      if (got == video::Reader::Got::Packet) {
        item.frame.reset();
        item.kind = Item::Packet;
        item.stream = reader->stream(item.packet->stream_index);
        if (sel.trimmed) {
          const AVStream* st = item.stream;
          const std::int64_t t = item.packet->pts != AV_NOPTS_VALUE ? item.packet->pts
                                                                     : item.packet->dts;
          const double seconds =
              t == AV_NOPTS_VALUE ? 0
                                  : static_cast<double>(t) * av_q2d(st->time_base) -
                                        static_cast<double>(startPts) * av_q2d(vs->time_base);
          if (seconds >= sel.end - 1e-9) pastEnd[st->index] = true;
          if (seconds < sel.start - 1e-9 || seconds >= sel.end - 1e-9) {
            if (videoDone && std::all_of(pastEnd.begin(), pastEnd.end(),
                                         [](const auto& e) { return e.second; }))
              return;
            continue;
          }
          const std::int64_t shift =
              Plus(av_rescale_q(std::llround(sel.start * 1e6), {1, 1000000}, st->time_base),
                   av_rescale_q(startPts, vs->time_base, st->time_base), o.in);
          if (item.packet->pts != AV_NOPTS_VALUE)
            item.packet->pts = Minus(item.packet->pts, shift, o.in);
          if (item.packet->dts != AV_NOPTS_VALUE)
            item.packet->dts = Minus(item.packet->dts, shift, o.in);
        }
        if (!p.Emit(std::move(item))) return;
        continue;
      }
      const std::int64_t at = number++;
      item.packet.reset();
      if (videoDone) {
        if (std::all_of(pastEnd.begin(), pastEnd.end(), [](const auto& e) { return e.second; }))
          return;
        continue;
      }
      bool take = true;
      if (sel.byTime) {
        const double seconds =
            (static_cast<double>(item.frame->pts) - static_cast<double>(startPts)) *
            av_q2d(vs->time_base);
        take = seconds >= sel.start - 1e-9 && seconds < sel.end - 1e-9;
        if (seconds >= sel.end - 1e-9) videoDone = true;
      } else if (sel.trimmed) {
        take = at >= sel.first && at <= sel.last;
        if (at >= sel.last) videoDone = true;
      }
      if (videoDone && clip.kept.empty() && !take) return;
      if (!take) continue;
      item.kind = Item::Frame;
      item.number = at;
      item.pts = Minus(item.frame->pts, ptsShift, o.in);
      if (!p.Emit(std::move(item))) return;
      if (videoDone && clip.kept.empty()) return;
    }
  };

  const auto produceSequence = [&](Pipeline& p) {
    for (std::int64_t f = sel.first; f <= sel.last; ++f) {
      Item item;
      item.kind = Item::Frame;
      item.number = f;
      item.pts = f - sel.first;
      if (!p.Emit(std::move(item))) return;
    }
  };

  std::atomic<std::int64_t> imagesWritten{0};
  const auto shade = [&](headless::Host& host, Item& item, unsigned w) {
    video::Converter& conv = *converters[w];
    const std::string outPath = outPattern.Path(outPattern.IsSequence() ? item.number : 0);
    if (!outVideo) {
      RefuseInputAsOutput(o.in, outPath, "OUT");
      CheckTarget(outPath, o.force);
    }
    Image input;
    std::string what;
    if (inVideo) {
      what = FrameName(item.number, o.in);
      input = conv.ToImage(item.frame.get(), plan.setup.depth, clip.tags);
      item.frame.reset();
    } else {
      const std::string path = inPattern.Path(item.number);
      what = "'" + path + "'";
      input = ReadImage(path, plan.setup.depth, o.values.maxPixels);
      if (input.width != first.width || input.height != first.height)
        throw RunError(what + " is " + std::to_string(input.width) + "x" +
                       std::to_string(input.height) + ", the sequence's first frame " +
                       std::to_string(first.width) + "x" + std::to_string(first.height) +
                       ": a video holds frames of one size");
    }
    if (plan.setup.downsample > 1) input = Downsample(input, plan.setup.downsample);
    const Image shaded = RenderImage(host, input, plan.settings, plan.setup, what);
    if (outVideo) {
      item.frame = NewFrame();
      conv.FromImage(shaded, writer->pixFmt(), outTags, item.frame.get());
      item.frame->pts = item.pts;
    } else {
      WriteImage(shaded, outPath, o.force);
      ++imagesWritten;
    }
  };

  Progress progress(expected, estimated);
  std::int64_t encoded = 0, lastPts = INT64_MIN;
  const auto consume = [&](Item& item) {
    if (item.kind == Item::Packet) {
      if (writer) writer->WritePacket(item.packet.get(), item.stream);
      return;
    }
    if (writer) {
      // Encoders want rising timestamps; a source that repeats one gets the next tick.
      if (item.frame->pts <= lastPts) item.frame->pts = Plus(lastPts, 1, o.in);
      lastPts = item.frame->pts;
      writer->WriteFrame(item.frame.get());
    }
    progress.Update(++encoded);
  };

  try {
    if (inVideo)
      pipeline.Run(produceVideo, shade, consume);
    else
      pipeline.Run(produceSequence, shade, consume);
  } catch (...) {
    progress.Abandon();
    if (!outVideo && imagesWritten > 0) {
      const std::int64_t n = imagesWritten.load();
      const std::string written = " (" + std::to_string(n) + (n == 1 ? " frame" : " frames") +
                                  " written, each complete)";
      try {
        throw;
      } catch (const UsageError& e) {
        throw UsageError(e.what() + written);
      } catch (const RunError& e) {
        throw RunError(e.what() + written);
      }
    }
    throw;
  }
  if (encoded == 0) {
    // Only a selection that lies beside the frames that decode is the command line's fault;
    // with none decoding, or lost ones where it lies, the file is.
    const std::int64_t decoded = reader ? reader->framesDecoded() : 0;
    const std::int64_t lost = reader ? reader->framesLost() : 0;
    const bool beyondLost = !sel.byTime && sel.first >= decoded + lost;
    if (sel.trimmed && decoded > 0 && (lost == 0 || beyondLost))
      throw UsageError("no frame of '" + o.in + "' lies in the selection (" +
                       (o.frames.empty() ? "--start/--duration" : "--frames " + o.frames) +
                       "): 'ovalith info " + o.in + "' shows its frames and duration");
    throw RunError("'" + o.in + "' is damaged: " +
                   (decoded > 0 ? "no frame of the selection decodes"
                                : std::string("none of its frames decodes")) +
                   "; re-export it");
  }
  if (writer) writer->Commit();
  progress.Finish(encoded, "wrote '" + o.out + "'");
  // Only a render that succeeded leaves its preset behind, as for images.
  if (!o.savePreset.empty()) WriteText(PresetText(settings), o.savePreset, o.force);
}

}  // namespace ovalith
