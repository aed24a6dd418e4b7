#include "cli/track/Track.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/tracking.hpp>
#include <opencv2/video/tracking.hpp>
#include <thread>

#include "cli/files/Errors.h"
#include "cli/files/FramePattern.h"
#include "cli/module/Keys.h"
#include "cli/video/VideoFile.h"

extern "C" {
#include <libswscale/swscale.h>
}

#ifndef OVALITH_FACE_CASCADE
#define OVALITH_FACE_CASCADE "/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml"
#endif

namespace ovalith::track {
namespace {

// The side of the patches compared for similarity: small enough that noise averages out and
// a little blur does not count as a change.
constexpr int kPatchSide = 24;
// The longer side (square pixels) of the frames a clip is read at for tracking.
constexpr int kSourceSize = 1280;
// Frames of the working size kept at once on a backward run.
constexpr size_t kBackwardBytes = 256u << 20;

struct Scale {
  double fx = 1, fy = 1;  // layer pixels to working pixels
  int w = 0, h = 0;       // the working frame
};

Scale ScaleFor(const Layer& l, int workSize) {
  const double shownW = l.width * l.pixelAspect, shownH = l.height;
  const double s = std::min(1.0, workSize / std::max(shownW, shownH));
  Scale sc;
  sc.w = std::max(1, static_cast<int>(std::lround(shownW * s)));
  sc.h = std::max(1, static_cast<int>(std::lround(shownH * s)));
  sc.fx = static_cast<double>(sc.w) / l.width;
  sc.fy = static_cast<double>(sc.h) / l.height;
  return sc;
}

// FRAME as 8-bit BGR at the working size.
cv::Mat WorkFrame(const Image& frame, const Scale& sc) {
  int type = CV_8UC4;
  double toByte = 1;
  if (frame.depth == Depth::U16) type = CV_16UC4, toByte = 255.0 / 65535.0;
  if (frame.depth == Depth::F32) type = CV_32FC4, toByte = 255.0;
  const cv::Mat whole(frame.height, frame.width, type,
                      const_cast<unsigned char*>(frame.bytes.data()));
  cv::Mat small, bgr;
  cv::resize(whole, small, cv::Size(sc.w, sc.h), 0, 0, cv::INTER_AREA);
  if (type != CV_8UC4) small.convertTo(small, CV_8UC4, toByte);
  cv::cvtColor(small, bgr, cv::COLOR_RGBA2BGR);
  return bgr;
}

cv::Mat Patch(const cv::Mat& grey, const cv::Rect2d& r) {
  cv::Mat patch, out;
  const cv::Size size(std::max(2, static_cast<int>(std::lround(r.width))),
                      std::max(2, static_cast<int>(std::lround(r.height))));
  cv::getRectSubPix(
      grey, size,
      cv::Point2f(static_cast<float>(r.x + r.width / 2), static_cast<float>(r.y + r.height / 2)),
      patch);
  cv::resize(patch, out, cv::Size(kPatchSide, kPatchSide), 0, 0, cv::INTER_AREA);
  out.convertTo(out, CV_32F);
  return out;
}

// Normalised cross-correlation of two patches of one size; a flat patch against anything is 0.
double Similarity(const cv::Mat& a, const cv::Mat& b) {
  cv::Scalar ma, sa, mb, sb;
  cv::meanStdDev(a, ma, sa);
  cv::meanStdDev(b, mb, sb);
  if (sa[0] < 1e-3 || sb[0] < 1e-3) return 0;
  const double cov = cv::mean((a - ma[0]).mul(b - mb[0]))[0];
  return cov / (sa[0] * sb[0]);
}

cv::Ptr<cv::Tracker> MakeTracker(Method m) {
  if (m == Method::Kcf) return cv::TrackerKCF::create();
  return cv::TrackerCSRT::create();
}

}  // namespace

std::optional<Method> ParseMethod(const std::string& word) {
  const std::string w = Lower(word);
  if (w == "csrt") return Method::Csrt;
  if (w == "kcf") return Method::Kcf;
  return std::nullopt;
}

const char* MethodName(Method m) { return m == Method::Kcf ? "kcf" : "csrt"; }

struct Tracker::State {
  TrackOptions options;
  Layer layer;
  Scale sc;
  cv::Ptr<cv::Tracker> tracker;
  cv::Mat startPatch, lastPatch;
  double startW = 0, startH = 0;
  cv::Rect2d last;
  cv::Mat lastGrey;  // the last good frame

  void Begin(const cv::Mat& work, const Box& b) {
    const cv::Rect2d r((b.x - b.w / 2) * sc.fx, (b.y - b.h / 2) * sc.fy, b.w * sc.fx, b.h * sc.fy);
    const cv::Rect ri(static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
                      static_cast<int>(std::lround(r.width)),
                      static_cast<int>(std::lround(r.height)));
    if (ri.width < kMinBoxSide || ri.height < kMinBoxSide) {
      // The smallest box that rounds to the minimum, whole layer pixels.
      const double minW = std::ceil((kMinBoxSide - 0.5) / sc.fx);
      const double minH = std::ceil((kMinBoxSide - 0.5) / sc.fy);
      const std::string least = FormatNumber(minW) + "x" + FormatNumber(minH);
      if (minW > layer.width || minH > layer.height)
        throw BoxTooSmall(
            "the layer (" + std::to_string(layer.width) + "x" + std::to_string(layer.height) +
                " pixels) is too small to track: a patch followed needs " + least + " layer pixels",
            minW, minH);
      throw BoxTooSmall("the box " + FormatNumber(b.w) + "x" + FormatNumber(b.h) +
                            " is too small to follow: it takes at least " + least + " layer pixels",
                        minW, minH);
    }
    tracker = MakeTracker(options.method);
    tracker->init(work, ri);
    cv::Mat grey;
    cv::cvtColor(work, grey, cv::COLOR_BGR2GRAY);
    startPatch = lastPatch = Patch(grey, r);
    startW = r.width, startH = r.height;
    last = r;
    lastGrey = grey;
  }

  // OpenCV's KCF reports the box where the subject was a frame before (on a subject that moves
  // steadily it trails by one frame's motion): the last good frame's patch, matched around
  // that box, puts it where the subject is now.
  cv::Rect Refine(const cv::Mat& grey, const cv::Rect& r) const {
    const cv::Rect frame(0, 0, grey.cols, grey.rows);
    const cv::Rect prev = cv::Rect(last) & frame;
    if (prev.width < 8 || prev.height < 8) return r;
    const int dx = prev.x - cvRound(last.x), dy = prev.y - cvRound(last.y);
    // A frame's motion is well within a quarter of the box on anything a tracker can follow.
    const int mx = r.width / 4, my = r.height / 4;
    const cv::Rect window =
        cv::Rect(r.x + dx - mx, r.y + dy - my, prev.width + 2 * mx, prev.height + 2 * my) & frame;
    if (window.width < prev.width || window.height < prev.height) return r;
    cv::Mat score;
    cv::matchTemplate(grey(window), lastGrey(prev), score, cv::TM_CCOEFF_NORMED);
    cv::Point best;
    cv::minMaxLoc(score, nullptr, nullptr, nullptr, &best);
    return cv::Rect(window.x + best.x - dx, window.y + best.y - dy, r.width, r.height);
  }

  std::optional<Position> Step(const cv::Mat& work, std::string& why) {
    cv::Rect r;
    if (!tracker->update(work, r)) {
      why = std::string("the ") + MethodName(options.method) + " tracker lost the patch";
      return std::nullopt;
    }
    cv::Mat grey;
    cv::cvtColor(work, grey, cv::COLOR_BGR2GRAY);
    if (options.method == Method::Kcf) r = Refine(grey, r);
    const double cx = r.x + r.width / 2.0, cy = r.y + r.height / 2.0;
    if (cx < 0 || cy < 0 || cx >= sc.w || cy >= sc.h) {
      why = "the patch left the picture";
      return std::nullopt;
    }
    const cv::Mat patch = Patch(grey, r);
    // Against the last good frame a sudden change shows; against the first a slow one does,
    // with more room, as light and size drift over a shot.
    const double sinceLast = Similarity(patch, lastPatch);
    const double sinceStart = Similarity(patch, startPatch);
    if (sinceLast < options.minSimilarity || sinceStart < options.minSimilarity / 2) {
      const double sim = std::min(sinceLast, sinceStart);
      why = "the patch under the box no longer looks like the one followed (similarity " +
            FormatNumber(std::round(sim * 100) / 100) + ")";
      return std::nullopt;
    }
    lastPatch = patch;
    last = r;
    lastGrey = grey;
    Position p;
    p.x = cx / sc.fx, p.y = cy / sc.fy;
    p.scale = std::sqrt((r.width * r.height) / (startW * startH));
    p.similarity = sinceLast;
    return p;
  }
};

Tracker::Tracker(const TrackOptions& options, const Layer& layer) : s_(std::make_unique<State>()) {
  s_->options = options;
  s_->layer = layer;
  s_->sc = ScaleFor(layer, options.workSize);
}
Tracker::~Tracker() = default;

void Tracker::Start(const Image& frame, const Box& box) {
  why_.clear();
  s_->Begin(WorkFrame(frame, s_->sc), box);
}

std::optional<Position> Tracker::Next(const Image& frame) {
  if (!s_->tracker) throw std::logic_error("Tracker::Next before Start");
  return s_->Step(WorkFrame(frame, s_->sc), why_);
}

std::optional<Box> FindLargestFace(const Image& frame, const Layer& layer) {
  static const std::string path = OVALITH_FACE_CASCADE;
  cv::CascadeClassifier cascade;
  if (!cascade.load(path))
    throw RunError("cannot load the face detector '" + path +
                   "': install Debian's opencv-data (scripts/install-deps.sh)");
  // Faces are small in a wide shot: the detector gets more pixels than the tracker.
  const Scale sc = ScaleFor(layer, 1280);
  cv::Mat grey;
  cv::cvtColor(WorkFrame(frame, sc), grey, cv::COLOR_BGR2GRAY);
  cv::equalizeHist(grey, grey);
  std::vector<cv::Rect> found;
  std::vector<int> votes;  // neighbouring detections merged into each
  cascade.detectMultiScale(grey, found, votes, 1.1, 3, 0, cv::Size(20, 20));
  if (found.empty()) return std::nullopt;
  // A large patch of crowd or texture can pass as a face with a few votes; a real face gathers
  // many. The largest of the faces with at least half the votes of the surest one is taken.
  const int surest = *std::max_element(votes.begin(), votes.end());
  std::optional<cv::Rect> largest;
  for (size_t i = 0; i < found.size(); ++i)
    if (votes[i] * 2 >= surest && (!largest || found[i].area() > largest->area()))
      largest = found[i];
  const cv::Rect f = *largest;
  Box b;
  b.x = (f.x + f.width / 2.0) / sc.fx, b.y = (f.y + f.height / 2.0) / sc.fy;
  b.w = f.width / sc.fx, b.h = f.height / sc.fy;
  return b;
}

Box DefaultBox(const Layer& layer, double x, double y) {
  const double side =
      std::min(layer.width * layer.pixelAspect, static_cast<double>(layer.height)) / 6;
  return Box{x, y, side / layer.pixelAspect, side};
}

namespace {

class ClipSource : public FrameSource {
 public:
  ClipSource(const std::string& path, unsigned threads, double par)
      : path_(path), threads_(threads) {
    video::Reader probe(path, threads);
    const video::ClipInfo& i = probe.info();
    layer_.width = i.width, layer_.height = i.height;
    layer_.pixelAspect = par > 0 ? par
                         : i.sampleAspect.num > 0
                             ? static_cast<double>(i.sampleAspect.num) / i.sampleAspect.den
                             : 1.0;
    last_ = i.frames > 0 ? i.frames - 1 : 0;
    // After a seek the reader numbers frames from their time; a clip whose first frame comes
    // a frame or more after the stream's start (an AVI of MPEG-4 with B-frames starts at 1)
    // would be numbered one late there, past its last frame at its end. The first frame's own
    // time tells by how much.
    if (i.frameRate.num > 0 && i.frameRate.den > 0 && !i.variableRate) {
      AVFrame* frame = av_frame_alloc();
      AVPacket* packet = av_packet_alloc();
      try {
        for (int n = 0; frame && packet && n < 4096; ++n) {
          const video::Reader::Got got = probe.Next(frame, packet);
          if (got == video::Reader::Got::End) break;
          if (got == video::Reader::Got::Packet) {
            av_packet_unref(packet);
            continue;
          }
          const std::int64_t origin = i.startPts == AV_NOPTS_VALUE ? 0 : i.startPts;
          const double at = static_cast<double>(frame->pts - origin) *
                            av_q2d(probe.stream(i.videoIndex)->time_base);
          if (std::isfinite(at) && at > 0)
            firstAt_ = std::min<long long>(1 << 20, std::llround(at * av_q2d(i.frameRate)));
          break;
        }
      } catch (const RunError&) {
        // The reading proper says what is wrong with the clip.
      }
      av_frame_free(&frame);
      av_packet_free(&packet);
    }
  }
  Layer layer() const override { return layer_; }
  long long first() const override { return 0; }
  long long last() const override { return last_; }
  // The decoder runs on a thread of its own a few frames ahead, so that decoding and tracking
  // overlap; the frames in between are all that is held.
  long long Read(long long from, long long to,
                 const std::function<bool(long long, const Image&)>& each) override {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<long long, Image>> queue;
    bool finished = false, stop = false;
    std::exception_ptr failure;
    std::thread decoder([&] {
      try {
        Decode(from, to, [&](long long f, const Image& img) {
          std::unique_lock<std::mutex> lock(m);
          cv.wait(lock, [&] { return stop || queue.size() < kAhead; });
          if (stop) return false;
          queue.emplace_back(f, img);
          cv.notify_all();
          return true;
        });
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(m);
      finished = true;
      cv.notify_all();
    });
    long long handed = from - 1;
    try {
      for (;;) {
        std::pair<long long, Image> next;
        {
          std::unique_lock<std::mutex> lock(m);
          cv.wait(lock, [&] { return finished || !queue.empty(); });
          if (queue.empty()) break;
          next = std::move(queue.front());
          queue.pop_front();
          cv.notify_all();
        }
        handed = next.first;
        if (!each(next.first, next.second)) break;
      }
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
        cv.notify_all();
      }
      decoder.join();
      throw;
    }
    {
      std::lock_guard<std::mutex> lock(m);
      stop = true;
      cv.notify_all();
    }
    decoder.join();
    if (failure) std::rethrow_exception(failure);
    return handed;
  }

 private:
  static constexpr size_t kAhead = 3;

  long long Decode(long long from, long long to,
                   const std::function<bool(long long, const Image&)>& each) {
    auto reader = std::make_unique<video::Reader>(path_, threads_);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    SwsContext* sws = nullptr;
    long long index = -1, handed = from - 1;
    // A run that starts late in the clip (a chunk of a backward run) seeks to the key frame
    // before it rather than decoding the clip up to there. It asks a few frames early, as a codec
    // that reorders frames may hold the key frame's time back a little; one that still lands
    // past FROM asks a second early, then reads from the start. The reader numbers the frames
    // after a seek from their time, which only a constant rate makes exact.
    const video::ClipInfo info = reader->info();
    // A raw stream (H.264 without a container) has no index: FFmpeg's seek there lands on
    // bytes, usually past every key frame, so such a clip is read from its start.
    const bool timed = !(reader->format()->iformat->flags & AVFMT_GENERIC_INDEX);
    const double fps =
        timed && info.frameRate.num > 0 && info.frameRate.den > 0 && !info.variableRate
            ? av_q2d(info.frameRate)
            : 0;
    bool fresh = false;   // the next frame is the first after a seek
    long long shift = 0;  // what the reader's numbers after a seek are ahead by
    int tries = 0;
    const auto seekBefore = [&](double early) {
      ++tries;
      const double seconds = static_cast<double>(from) / fps - early;
      fresh = seconds > 0 && reader->Seek(seconds);
      shift = fresh ? firstAt_ : 0;
      if (!fresh && tries > 1) reader->Rewind();  // frames were read: back to the first
    };
    if (fps > 0 && from > 0) seekBefore(3 / fps);
    // Frames go straight from the decoder to RGBA at the size the trackers and the face finder
    // use at most, in square pixels: a full-size conversion would cost more than the tracking.
    const Scale sc = ScaleFor(layer_, kSourceSize);
    Image img(sc.w, sc.h, Depth::U8);
    AVFrame* rgba = av_frame_alloc();
    if (rgba) {
      rgba->format = AV_PIX_FMT_RGBA;
      rgba->width = sc.w, rgba->height = sc.h;
    }
    if (!rgba || av_frame_get_buffer(rgba, 0) < 0) {
      av_frame_free(&rgba);
      av_frame_free(&frame);
      av_packet_free(&packet);
      throw RunError("out of memory converting the frames of '" + path_ + "' for tracking");
    }
    try {
      for (;;) {
        video::Reader::Got got;
        try {
          got = reader->Next(frame, packet);
        } catch (const RunError&) {
          // A seek that lands where nothing decodes up to the end (a stream with key frames
          // far apart, its times made up) is no fault of the clip: read it afresh from the start.
          if (!fresh) throw;
          reader = std::make_unique<video::Reader>(path_, threads_);
          fresh = false, tries = 2, shift = 0;
          continue;
        }
        if (got == video::Reader::Got::End) break;
        if (got == video::Reader::Got::Packet) {
          av_packet_unref(packet);
          continue;
        }
        index = reader->framesDecoded() - 1 - shift;
        if (fresh && index > from) {
          av_frame_unref(frame);
          if (tries < 2) {
            seekBefore(1);
          } else {
            reader->Rewind();
            fresh = false, shift = 0;
          }
          continue;
        }
        fresh = false;
        if (index < from) {
          av_frame_unref(frame);
          continue;
        }
        if (to >= 0 && index > to) break;
        sws = sws_getCachedContext(sws, frame->width, frame->height,
                                   static_cast<AVPixelFormat>(frame->format), sc.w, sc.h,
                                   AV_PIX_FMT_RGBA, SWS_AREA, nullptr, nullptr, nullptr);
        if (!sws) throw RunError("cannot convert the frames of '" + path_ + "' for tracking");
        const AVColorSpace matrix =
            frame->colorspace != AVCOL_SPC_UNSPECIFIED ? frame->colorspace : info.tags.matrix;
        const bool full =
            (frame->color_range != AVCOL_RANGE_UNSPECIFIED ? frame->color_range
                                                           : info.tags.range) == AVCOL_RANGE_JPEG;
        const int* coefficients =
            sws_getCoefficients(matrix == AVCOL_SPC_UNSPECIFIED ? SWS_CS_ITU709 : matrix);
        sws_setColorspaceDetails(sws, coefficients, full ? 1 : 0, coefficients, 1, 0, 1 << 16,
                                 1 << 16);
        // swscale writes whole vectors at the end of a row: its destination is a frame FFmpeg
        // allocated, aligned and padded, copied into the Image after.
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, rgba->data, rgba->linesize);
        av_frame_unref(frame);
        const size_t row = static_cast<size_t>(sc.w) * 4;
        for (int y = 0; y < sc.h; ++y)
          std::memcpy(img.bytes.data() + row * static_cast<size_t>(y),
                      rgba->data[0] + static_cast<std::ptrdiff_t>(rgba->linesize[0]) * y, row);
        handed = index;
        if (!each(index, img)) break;
      }
    } catch (...) {
      sws_freeContext(sws);
      av_frame_free(&rgba);
      av_frame_free(&frame);
      av_packet_free(&packet);
      throw;
    }
    sws_freeContext(sws);
    av_frame_free(&rgba);
    av_frame_free(&frame);
    av_packet_free(&packet);
    last_ = std::max(last_, index);
    return handed;
  }

  std::string path_;
  unsigned threads_;
  Layer layer_;
  long long last_ = 0;
  long long firstAt_ = 0;  // the first frame's number by its time
};

class SequenceSource : public FrameSource {
 public:
  SequenceSource(const std::string& pattern, long long first, long long last, double par)
      : pattern_(pattern), first_(first), last_(last) {
    const ImageInfo i = ProbeImage(pattern_.Path(first));
    layer_.width = i.width, layer_.height = i.height;
    layer_.pixelAspect = par > 0 ? par : i.pixelAspect > 0 ? i.pixelAspect : 1.0;
  }
  Layer layer() const override { return layer_; }
  long long first() const override { return first_; }
  long long last() const override { return last_; }
  long long Read(long long from, long long to,
                 const std::function<bool(long long, const Image&)>& each) override {
    long long handed = from - 1;
    for (long long f = std::max(from, first_); f <= std::min(to < 0 ? last_ : to, last_); ++f) {
      const Image img = ReadImage(pattern_.Path(f), Depth::U8);
      if (img.width != layer_.width || img.height != layer_.height)
        throw RunError("frame " + std::to_string(f) + " '" + pattern_.Path(f) + "' is " +
                       std::to_string(img.width) + "x" + std::to_string(img.height) +
                       ", the sequence's first frame " + std::to_string(layer_.width) + "x" +
                       std::to_string(layer_.height));
      handed = f;
      if (!each(f, img)) break;
    }
    return handed;
  }

 private:
  FramePattern pattern_;
  long long first_, last_;
  Layer layer_;
};

}  // namespace

std::unique_ptr<FrameSource> OpenClip(const std::string& path, unsigned threads, double par) {
  return std::make_unique<ClipSource>(path, threads, par);
}
std::unique_ptr<FrameSource> OpenSequence(const std::string& pattern, long long first,
                                          long long last, double par) {
  return std::make_unique<SequenceSource>(pattern, first, last, par);
}

struct Driver {
  static TrackResult Run(FrameSource& source, const TrackRequest& rq,
                         const std::function<void(long long, long long)>& progress) {
    const Layer layer = source.layer();
    const long long first = std::max(rq.first, source.first());
    const long long lastAsked = rq.last < 0 ? -1 : rq.last;
    if (rq.at < first || (lastAsked >= 0 && rq.at > lastAsked))
      throw UsageError("the starting frame " + std::to_string(rq.at) +
                       " lies outside the frames tracked");
    if (!rq.face) {
      if (rq.start.x < 0 || rq.start.y < 0 || rq.start.x >= layer.width ||
          rq.start.y >= layer.height)
        throw UsageError("--at " + FormatNumber(rq.start.x) + "," + FormatNumber(rq.start.y) +
                         " lies outside the layer (" + std::to_string(layer.width) + "x" +
                         std::to_string(layer.height) + " pixels)");
      if (rq.start.w > layer.width || rq.start.h > layer.height)
        throw UsageError("--box " + FormatNumber(rq.start.w) + "x" + FormatNumber(rq.start.h) +
                         " is larger than the layer (" + std::to_string(layer.width) + "x" +
                         std::to_string(layer.height) + " pixels)");
    }
    TrackResult result;
    const long long expectedLast = lastAsked >= 0 ? lastAsked : source.last();
    const long long total =
        std::max(1LL, expectedLast - rq.at + 1 + (rq.backward ? rq.at - first : 0));
    long long done = 0;
    const auto tick = [&] {
      ++done;
      if (progress) progress(done, std::max(total, done));
    };

    Tracker fwd(rq.options, layer);
    Box box = rq.start;
    std::vector<Position> ahead;
    bool started = false, lost = false;
    cv::Mat startWork;
    source.Read(rq.at, lastAsked, [&](long long f, const Image& img) {
      if (!started) {
        if (rq.face) {
          const std::optional<Box> face = FindLargestFace(img, layer);
          if (!face)
            throw RunError("no face found on frame " + std::to_string(f) +
                           ": give the subject's position instead, e.g. --follow X,Y");
          box = *face;
        } else if (box.w <= 0 || box.h <= 0) {
          box = DefaultBox(layer, box.x, box.y);
        }
        result.start = box;
        startWork = WorkFrame(img, fwd.s_->sc);
        fwd.s_->Begin(startWork, box);
        started = true;
        ahead.push_back(Position{f, box.x, box.y, 1, 1, false});
        tick();
        return true;
      }
      if (lost) {
        Position held = ahead.back();
        held.frame = f, held.held = true;
        ahead.push_back(held);
        tick();
        return true;
      }
      std::optional<Position> p = fwd.s_->Step(WorkFrame(img, fwd.s_->sc), fwd.why_);
      if (!p) {
        result.lostAt = f;
        result.why = fwd.why_;
        if (!rq.keepGoing) return false;
        lost = true;
        Position held = ahead.back();
        held.frame = f, held.held = true;
        ahead.push_back(held);
        tick();
        return true;
      }
      p->frame = f;
      ahead.push_back(*p);
      tick();
      return true;
    });
    if (!started)
      throw UsageError("the starting frame " + std::to_string(rq.at) +
                       " lies past the last frame " +
                       (source.last() >= first ? "(" + std::to_string(source.last()) + ")"
                                               : std::string("of the clip")) +
                       (first == 0 ? ": a clip's frames are numbered from 0" : ""));

    std::vector<Position> behind;  // from at-1 down to first
    if (rq.backward && rq.at > first) {
      Tracker back(rq.options, layer);
      back.s_->Begin(startWork, box);
      const size_t frameBytes = static_cast<size_t>(startWork.total() * startWork.elemSize());
      const long long chunk =
          std::max<long long>(8, static_cast<long long>(kBackwardBytes / frameBytes));
      bool backLost = false;
      for (long long hi = rq.at - 1; hi >= first; hi -= chunk) {
        const long long lo = std::max(first, hi - chunk + 1);
        std::deque<cv::Mat> frames;
        if (!backLost)
          source.Read(lo, hi, [&](long long, const Image& img) {
            frames.push_back(WorkFrame(img, back.s_->sc));
            return true;
          });
        for (long long f = hi; f >= lo; --f) {
          const Position prev = behind.empty() ? ahead.front() : behind.back();
          if (!backLost) {
            std::optional<Position> p = back.s_->Step(frames.back(), back.why_);
            frames.pop_back();
            if (p) {
              p->frame = f;
              behind.push_back(*p);
              tick();
              continue;
            }
            result.lostBackAt = f;
            if (result.why.empty()) result.why = back.why_;
            if (!rq.keepGoing) break;
            backLost = true;
          }
          Position held = prev;
          held.frame = f, held.held = true;
          behind.push_back(held);
          tick();
        }
        if (result.lostBackAt && !rq.keepGoing) break;
      }
    }
    result.path.assign(behind.rbegin(), behind.rend());
    result.path.insert(result.path.end(), ahead.begin(), ahead.end());
    return result;
  }
};

TrackResult TrackClip(FrameSource& source, const TrackRequest& request,
                      const std::function<void(long long, long long)>& progress) {
  return Driver::Run(source, request, progress);
}

}  // namespace ovalith::track
