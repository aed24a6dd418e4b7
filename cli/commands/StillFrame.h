// One frame of IN for the commands that show or measure one (mask, overlay): a still image, or
// frame N of an image sequence (IN a frame pattern) or of a clip, with what keys need to be
// evaluated at it. A frame that is not there is a RunError naming it and what IN holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli/image/Images.h"
#include "cli/module/Animation.h"

namespace ovalith {

struct StillFrame {
  ImageInfo info;                    // the frame's size, channels, pixel aspect
  std::function<Image(Depth)> read;  // its pixels, read once
  std::optional<ClipClock> clock;    // a clip's, against which keys by time resolve
  std::string what;                  // "'plate.exr'", "frame 12 of 'shot.mov'"
};

// The file FRAME of IN is read from: the frame's for a frame pattern, else IN.
std::string FrameFileOf(const std::string& in, long long frame);

// FRAME of IN (ignored for a still image, which is every frame).
StillFrame OpenStillFrame(const std::string& in, long long frame, std::uint64_t maxPixels);

// The values of ANIMATION at FRAME for a layer of WIDTH x HEIGHT, keys by time resolved
// against STILL's clock (a UsageError without one).
Settings SettingsAt(Animation animation, const StillFrame& still, int width, int height,
                    long long frame);

}  // namespace ovalith
