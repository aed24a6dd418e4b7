// The frames of a PreviewSession: each frame's picture fetched and kept by scale, the render
// through the module on the render host, the frame after fetched (and rendered) ahead, and the
// untouched frame. The values a render reads are a copy taken under the state lock.
#include <algorithm>
#include <chrono>
#include <thread>

#include "cli/preview/PreviewSession.h"
#include "headless/FrameRgba.h"

namespace ovalith {
namespace {

// The page shows 8 bits as the overlay pictures are made: 16-bit levels rounded, float
// clipped to 0..1 (no display transform).
std::shared_ptr<DisplayFrame> ToDisplay(Image img, int scale) {
  auto f = std::make_shared<DisplayFrame>();
  f->width = img.width;
  f->height = img.height;
  f->scale = scale;
  if (img.depth == Depth::U8) {
    f->rgba = std::move(img.bytes);
    return f;
  }
  const headless::SampleType type =
      img.depth == Depth::U16 ? headless::SampleType::U16 : headless::SampleType::F32;
  f->rgba = headless::PictureOf(img.bytes.data(), type, img.width, img.height).pixels;
  return f;
}

bool SameSettings(const Settings& a, const Settings& b) {
  return a.value == b.value && a.origin == b.origin;
}

}  // namespace

int PreviewSession::DragScale() const {
  constexpr double kDragPixels = 600000;
  const double pixels = static_cast<double>(source_.image.width) * source_.image.height;
  int n = 1;
  while (n < 4 && pixels / (n * n) > kDragPixels) n *= 2;
  return n;
}

std::shared_ptr<const Image> PreviewSession::InputAt(long long n, int scale, double* decodeMs) {
  std::lock_guard<std::mutex> lock(inputMutex_);
  if (decodeMs) *decodeMs = 0;
  if (n != inputFrame_) {
    inputs_.clear();
    before_.clear();
    inputFrame_ = n;
  }
  auto& full = inputs_[1];
  if (!full) {
    const auto start = std::chrono::steady_clock::now();
    const auto seen =
        std::find_if(recent_.begin(), recent_.end(), [n](const auto& r) { return r.first == n; });
    if (seen != recent_.end())
      full = seen->second;
    else if (source_.frames && n != source_.start)
      full = std::make_shared<const Image>(source_.frames->Frame(n, source_.setup.depth));
    else
      full = std::make_shared<const Image>(source_.image);
    if (seen == recent_.end() && source_.frames) {
      recent_.emplace_back(n, full);
      if (recent_.size() > kRecentFrames) recent_.erase(recent_.begin());
    }
    if (decodeMs)
      *decodeMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
  }
  auto& slot = inputs_[scale];
  if (!slot) slot = std::make_shared<const Image>(Downsample(*full, scale));
  return slot;
}

std::shared_ptr<const DisplayFrame> PreviewSession::Render(int scale, long onlyVersion,
                                                           bool fetchAhead) {
  // A render ahead gives way: it stops at the module's next check for cancellation. Counted
  // as waiting before the flag is read, so that a render ahead starting at the same moment
  // either sees this one waiting or is seen and stopped.
  ++rendersWaiting_;
  if (aheadRendering_) {
    aheadCancelled_ = true;
    renderHost_->RequestCancel();
  }
  std::unique_lock<std::mutex> lock(renderMutex_, std::defer_lock);
  try {
    lock.lock();
  } catch (...) {
    --rendersWaiting_;
    throw;
  }
  --rendersWaiting_;
  if (aheadCancelled_.exchange(false)) renderHost_->ClearCancel();
  Settings s;
  long version;
  long long n;
  {
    std::lock_guard<std::mutex> state(stateMutex_);
    s = settings_;
    version = version_;
    n = frame_;
  }
  if (onlyVersion && version != onlyVersion) return nullptr;
  if (lastFrame_ && lastFrame_->version == version && lastFrame_->scale == scale) return lastFrame_;
  std::shared_ptr<DisplayFrame> frame;
  if (renderedAhead_ && renderedAhead_->frame == n && renderedAhead_->scale == scale &&
      SameSettings(renderedAhead_->settings, s)) {
    frame = std::move(renderedAhead_->display);
    renderedAhead_.reset();
    ++aheadUsed_;
  } else {
    double decodeMs = 0;
    const std::shared_ptr<const Image> input = InputAt(n, scale, &decodeMs);
    const auto start = std::chrono::steady_clock::now();
    Image out = RenderLocked(*input, s, scale);
    const auto end = std::chrono::steady_clock::now();
    frame = ToDisplay(std::move(out), scale);
    frame->frame = n;
    frame->decodeMs = decodeMs;
    frame->renderMs = std::chrono::duration<double, std::milli>(end - start).count();
  }
  ++renders_;
  frame->version = version;
  lastFrame_ = frame;
  // Only a step forward is likely to be followed by another; after a jump, a render of the
  // frame after would be a guess paid for while the page takes this one.
  const bool forward = n == lastNumber_ + 1;
  lastNumber_ = n;
  if (fetchAhead) FetchAhead(n + 1, scale, forward && renderAhead_);
  return frame;
}

Image PreviewSession::RenderLocked(const Image& input, const Settings& s, int scale) {
  RenderSetup setup = source_.setup;
  setup.downsample = scale;
  Image out;
  worlds_.RenderInto(*renderHost_, keys_, input, s, setup, "the frame", out);
  return out;
}

void PreviewSession::FetchAhead(long long n, int scale, bool render) {
  if (!source_.frames || n > source_.last) return;
  if (ahead_.valid() && ahead_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return;
  ahead_ = std::async(std::launch::async, [this, n, scale, render] {
    std::shared_ptr<const Image> picture;
    {
      std::lock_guard<std::mutex> lock(inputMutex_);
      for (const auto& r : recent_)
        if (r.first == n) picture = r.second;
      if (!picture) {
        try {
          picture = std::make_shared<const Image>(source_.frames->Frame(n, source_.setup.depth));
        } catch (const std::exception&) {
          return;  // the frame's own fetch, when it is asked for, says what is wrong with it
        }
        recent_.emplace_back(n, picture);
        if (recent_.size() > kRecentFrames) recent_.erase(recent_.begin());
      }
    }
    if (render) RenderAhead(n, scale, picture);
  });
}

void PreviewSession::RenderAhead(long long n, int scale,
                                 const std::shared_ptr<const Image>& picture) {
  // The render that started this fetch may still hold the host for a moment; a frame asked for
  // since goes first.
  std::unique_lock<std::mutex> lock(renderMutex_, std::defer_lock);
  while (!lock.try_lock()) {
    if (rendersWaiting_ > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (rendersWaiting_ > 0) return;
  Settings s;
  {
    std::lock_guard<std::mutex> state(stateMutex_);
    // Only from the frame just before, at rest: a drag or a move elsewhere asks for other frames.
    if (gesture_ || frame_ != n - 1) return;
    s = animation_.At(static_cast<double>(n), source_.image.width, source_.image.height);
  }
  if (renderedAhead_ && renderedAhead_->frame == n && renderedAhead_->scale == scale &&
      SameSettings(renderedAhead_->settings, s))
    return;
  aheadRendering_ = true;
  try {
    const Image reduced = scale == 1 ? Image() : Downsample(*picture, scale);
    const auto start = std::chrono::steady_clock::now();
    Image out = RenderLocked(scale == 1 ? *picture : reduced, s, scale);
    const auto end = std::chrono::steady_clock::now();
    auto made = std::make_unique<Rendered>();
    made->frame = n;
    made->scale = scale;
    made->settings = s;
    made->display = ToDisplay(std::move(out), scale);
    made->display->frame = n;
    made->display->renderMs = std::chrono::duration<double, std::milli>(end - start).count();
    renderedAhead_ = std::move(made);
  } catch (const std::exception&) {
    // Stopped for a frame asked for, or failed: that frame's own render says why.
  }
  aheadRendering_ = false;
  if (aheadCancelled_.exchange(false)) renderHost_->ClearCancel();
}

std::shared_ptr<const DisplayFrame> PreviewSession::Before(int scale) {
  const long long n = frame();
  const std::shared_ptr<const Image> input = InputAt(n, scale);
  std::lock_guard<std::mutex> lock(inputMutex_);
  auto& slot = before_[scale];
  if (slot && slot->frame == n) return slot;
  const ColorPipeline* color = source_.setup.color.get();
  if (color && color->Active()) {
    // The untouched picture in the output space, as the rendered one is shown.
    Image shown = *input;
    color->ToWorking(shown);
    color->ToOutput(shown);
    auto f = ToDisplay(std::move(shown), scale);
    f->frame = n;
    slot = f;
  } else {
    auto f = ToDisplay(*input, scale);
    f->frame = n;
    slot = f;
  }
  return slot;
}

int PreviewSession::RenderCount() const { return renders_.load(); }

}  // namespace ovalith
