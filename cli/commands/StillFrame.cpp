/*
 * Opens one frame of a still, a sequence or a clip behind a common face: its properties, a
 * function that reads its pixels and a name for messages. OpenStillFrame tries a frame pattern
 * first, then a clip, then a plain image, and refuses a missing frame before it returns.
 * SettingsAt takes the opened frame and evaluates an animation at it, using the clock that a clip
 * alone supplies.
 */
#include "cli/commands/StillFrame.h"

#include <filesystem>
#include <memory>
#include <thread>

#include "cli/files/Errors.h"
#include "cli/files/FramePattern.h"
#include "cli/preview/PreviewFrames.h"
#include "cli/render/FrameSpan.h"
#include "cli/video/VideoRender.h"

namespace ovalith {

std::string FrameFileOf(const std::string& in, long long frame) {
  return FramePattern(in).Path(frame);
}

StillFrame OpenStillFrame(const std::string& in, long long frame, std::uint64_t maxPixels) {
  StillFrame still;
  const FramePattern pattern(in);
  if (pattern.IsSequence()) {
    const std::string path = pattern.Path(frame);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      // The folder is listed only after a miss, so that the message can name the first and last
      // frames present.
      const std::vector<long long> onDisk = FramesOnDisk(pattern);
      throw RunError("frame " + std::to_string(frame) + " of '" + in + "' ('" + path +
                     "') does not exist" +
                     (onDisk.empty() ? std::string(": no file matches the sequence; check the path")
                                     : " (" + FramesText({onDisk.front(), onDisk.back()}) +
                                           " on disk): pick one with --frame N"));
    }
    auto file = std::make_shared<ImageFile>(path, maxPixels);
    still.info = file->Info();
    // The closure shares ownership of the open file, so the frame stays readable after this
    // function returns and when the closure is copied.
    still.read = [file](Depth depth) { return file->Read(depth); };
    still.what = "'" + path + "'";
    return still;
  }
  if (KindOfInput(in) == InputKind::Clip) {
    auto clip = std::make_shared<ClipFrames>(in, std::thread::hardware_concurrency(), maxPixels);
    still.info =
        ImageInfo::Of(clip->width(), clip->height(), clip->hasAlpha() ? 4 : 3, clip->depth());
    still.info.alpha = clip->hasAlpha();
    still.info.pixelAspect = clip->pixelAspect();
    still.info.colorSpace = clip->colorSpace();
    // Keys given in seconds need this rate and length. The other two branches leave the clock
    // empty.
    still.clock = ClipClock{clip->rateNum(), clip->rateDen(), clip->frames()};
    // Decoded now, so that a frame the clip does not hold is refused however the frame is used;
    // the clip keeps it, so reading it again decodes nothing.
    clip->Frame(frame, Depth::U8);
    still.read = [clip, frame](Depth depth) { return clip->Frame(frame, depth); };
    still.what = "frame " + std::to_string(frame) + " of '" + in + "'";
    return still;
  }
  auto file = std::make_shared<ImageFile>(in, maxPixels);
  still.info = file->Info();
  still.read = [file](Depth depth) { return file->Read(depth); };
  still.what = "'" + in + "'";
  return still;
}

// The animation is taken by value because resolving its times changes it. The caller's copy keeps
// its keys by time and can be resolved against another frame.
Settings SettingsAt(Animation animation, const StillFrame& still, int width, int height,
                    long long frame) {
  animation.ResolveTimes(still.clock, still.what);
  return animation.At(static_cast<double>(frame), width, height);
}

}  // namespace ovalith
