#include "cli/preview/PreviewFrames.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>

#include "cli/files/Errors.h"
#include "cli/video/VideoFile.h"

namespace ovalith {

SequenceFrames::SequenceFrames(const std::string& pattern, int width, int height,
                               std::uint64_t maxPixels)
    : pattern_(pattern), width_(width), height_(height), maxPixels_(maxPixels) {}

Image SequenceFrames::Frame(long long n, Depth depth) {
  const std::string path = pattern_.Path(n);
  ImageFile file(path, maxPixels_);
  const ImageInfo& info = file.Info();
  if (info.width != width_ || info.height != height_)
    throw RunError("'" + path + "' is " + std::to_string(info.width) + "x" +
                   std::to_string(info.height) + ", the sequence's first frame " +
                   std::to_string(width_) + "x" + std::to_string(height_) +
                   ": the preview shows frames of one size");
  return file.Read(depth);
}

struct ClipFrames::Impl {
  std::string path;
  unsigned threads = 1;
  std::uint64_t maxPixels = 0;
  std::unique_ptr<video::Reader> reader;
  video::ClipInfo info;
  AVRational rate{24, 1};
  bool intraOnly = false;
  video::Converter conv;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  long long at = -1;  // the number of the frame in `frame`; -1 for none
  // Frames decoded lately, by number: going back a few frames, or to and fro while
  // scrubbing, costs no decoding.
  std::map<long long, AVFrame*> kept;
  size_t keep = 8;
  void Keep(long long n, const AVFrame* f) {
    if (kept.count(n)) return;
    if (AVFrame* c = av_frame_clone(f)) kept[n] = c;
    while (kept.size() > keep) {
      // The one farthest from the frame just decoded goes.
      auto far = std::abs(kept.begin()->first - n) > std::abs(std::prev(kept.end())->first - n)
                     ? kept.begin()
                     : std::prev(kept.end());
      av_frame_free(&far->second);
      kept.erase(far);
    }
  }
  ~Impl() {
    for (auto& [n, f] : kept) av_frame_free(&f);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

ClipFrames::ClipFrames(const std::string& path, unsigned threads, std::uint64_t maxPixels)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.path = path;
  m.threads = std::clamp(threads, 1u, 16u);  // FFmpeg's frame threading takes at most 16
  m.maxPixels = maxPixels;
  m.reader = std::make_unique<video::Reader>(path, m.threads, maxPixels);
  m.info = m.reader->info();
  if (m.info.frameRate.num > 0 && m.info.frameRate.den > 0) m.rate = m.info.frameRate;
  const AVCodecDescriptor* d =
      avcodec_descriptor_get(m.reader->stream(m.info.videoIndex)->codecpar->codec_id);
  m.intraOnly = d && (d->props & AV_CODEC_PROP_INTRA_ONLY);
  // About 256 MB of decoded frames, and no fewer than 8.
  const double frameBytes = std::max(1.0, 3.0 * m.info.width * m.info.height);
  m.keep = std::clamp<size_t>(static_cast<size_t>(256e6 / frameBytes), 8, 96);
  // The preview converts one frame at a time, on the threads the decoder has.
  m.conv.SetThreads(static_cast<int>(m.threads));
  m.frame = av_frame_alloc();
  m.packet = av_packet_alloc();
  if (!m.frame || !m.packet) throw RunError("out of memory for a video frame");
}

ClipFrames::~ClipFrames() = default;

int ClipFrames::width() const { return impl_->info.width; }
int ClipFrames::height() const { return impl_->info.height; }
long long ClipFrames::frames() const { return impl_->info.frames; }
int ClipFrames::rateNum() const { return impl_->rate.num; }
int ClipFrames::rateDen() const { return impl_->rate.den; }
bool ClipFrames::hasAlpha() const { return video::LayoutOf(impl_->info.pixFmt).hasAlpha; }
Depth ClipFrames::depth() const {
  return video::DepthOfLayout(video::LayoutOf(impl_->info.pixFmt));
}
double ClipFrames::pixelAspect() const {
  const AVRational a = impl_->info.sampleAspect;
  return a.num > 0 && a.den > 0 ? av_q2d(a) : 1.0;
}
std::string ClipFrames::colorSpace() const {
  return video::ColorSpaceOfTransfer(impl_->info.tags.transfer);
}

bool ClipFrames::SeekBefore(long long n, double early) {
  Impl& m = *impl_;
  m.at = -1;
  const double seconds = static_cast<double>(n) / av_q2d(m.rate) - early;
  if (seconds <= 0) {
    m.reader->Rewind();
    return true;
  }
  ++seeks_;
  if (m.reader->Seek(seconds)) return true;
  m.reader->Rewind();
  return false;
}

Image ClipFrames::Frame(long long n, Depth depth) {
  Impl& m = *impl_;
  if (n < 0) throw RunError("frame " + std::to_string(n) + " is before the clip's start");
  if (const auto hit = m.kept.find(n); hit != m.kept.end())
    return m.conv.ToImage(hit->second, depth, m.info.tags);
  // Decoding on is cheaper than a seek while the frame is less than about a group of
  // pictures ahead.
  const double fps = av_q2d(m.rate);
  const long long ahead = static_cast<long long>(std::ceil(fps)) + 1;
  // A seek lands on the key frame at or before the time asked. It asks a few frames early,
  // as a codec that reorders frames may hold the key frame's time back a little; should it
  // still land past the frame, a second earlier; then from the start.
  const double tries[] = {m.intraOnly ? 0.0 : 3.0 / fps, 1.0};
  int tried = 0;
  if (m.at < 0 || n < m.at || n - m.at > ahead) {
    if (!SeekBefore(n, tries[0])) tried = 2;
    tried = std::max(tried, 1);
  }
  bool fresh = m.at < 0;
  while (m.at != n) {
    av_frame_unref(m.frame);
    const video::Reader::Got got = m.reader->Next(m.frame, m.packet);
    if (got == video::Reader::Got::Packet) {
      av_packet_unref(m.packet);
      continue;
    }
    if (got == video::Reader::Got::End) {
      m.at = -1;
      throw RunError("frame " + std::to_string(n) + " is past the end of '" + m.path + "'");
    }
    ++decodedTotal_;
    m.at = m.reader->framesDecoded() - 1;
    if (fresh && m.at > n) {
      // Landed past the frame: earlier, or from the start.
      if (tried < 2) {
        if (!SeekBefore(n, tries[tried])) tried = 2;
        ++tried;
      } else {
        m.reader->Rewind();
        m.at = -1;
      }
      continue;
    }
    fresh = false;
    if (n - m.at <= static_cast<long long>(m.keep)) m.Keep(m.at, m.frame);
  }
  return m.conv.ToImage(m.frame, depth, m.info.tags);
}

}  // namespace ovalith
