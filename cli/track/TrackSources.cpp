// The frames a track reads: a clip through the command's clip reader, or a numbered sequence of
// images, each frame converted for the tracker at the working size it asks for.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "cli/files/Errors.h"
#include "cli/files/FramePattern.h"
#include "cli/track/Track.h"
#include "cli/track/WorkFrame.h"
#include "cli/video/VideoFile.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace ovalith::track {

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
    bool fresh = false;  // the next frame is the first after a seek
    int tries = 0;
    const auto seekBefore = [&](double early) {
      ++tries;
      const double seconds = static_cast<double>(from) / fps - early;
      fresh = seconds > 0 && reader->Seek(seconds);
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
          fresh = false, tries = 2;
          continue;
        }
        if (got == video::Reader::Got::End) break;
        if (got == video::Reader::Got::Packet) {
          av_packet_unref(packet);
          continue;
        }
        index = reader->framesDecoded() - 1;
        if (fresh && index > from) {
          av_frame_unref(frame);
          if (tries < 2) {
            seekBefore(1);
          } else {
            reader->Rewind();
            fresh = false;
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

}  // namespace ovalith::track
