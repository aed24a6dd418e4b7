#include "cli/preview/PreviewFrames.h"

#include <algorithm>
#include <cmath>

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
  ~Impl() {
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

void ClipFrames::Reopen(long long n) {
  Impl& m = *impl_;
  m.reader.reset();
  m.at = -1;
  m.reader = std::make_unique<video::Reader>(m.path, m.threads, m.maxPixels);
  // A codec that holds frames back for reordering is sought a second early, so that the key
  // frame's own delay cannot land past the frame wanted (as a render of a part of a clip does).
  const double seconds = static_cast<double>(n) / av_q2d(m.rate) - (m.intraOnly ? 0.0 : 1.0);
  if (seconds > 0 && m.reader->Seek(seconds)) ++seeks_;
}

Image ClipFrames::Frame(long long n, Depth depth) {
  Impl& m = *impl_;
  if (n < 0) throw RunError("frame " + std::to_string(n) + " is before the clip's start");
  // Decoding on is cheaper than a seek while the frame is less than about a seek's own run of
  // frames ahead (a seek lands a second early).
  const long long ahead = static_cast<long long>(std::ceil(av_q2d(m.rate))) + 1;
  if (m.at < 0 || n < m.at || n - m.at > ahead) Reopen(n);
  bool first = m.at < 0;
  while (m.at != n) {
    av_frame_unref(m.frame);
    const video::Reader::Got got = m.reader->Next(m.frame, m.packet);
    if (got == video::Reader::Got::Packet) {
      av_packet_unref(m.packet);
      continue;
    }
    if (got == video::Reader::Got::End) {
      m.at = -1;
      throw RunError("frame " + std::to_string(n) + " is past the end of '" + m.path +
                     "', which holds " + std::to_string(m.reader->framesDecoded()) + " frames");
    }
    ++decodedTotal_;
    m.at = m.reader->framesDecoded() - 1;
    if (first && m.at > n) {
      // The seek landed past the frame: read from the start.
      m.reader->Rewind();
      m.at = -1;
      continue;
    }
    first = false;
  }
  return m.conv.ToImage(m.frame, depth, m.info.tags);
}

}  // namespace ovalith
