// The frames a tracker works on: a frame of the layer made smaller (its longer side at most a
// working size, in square pixels) as 8-bit BGR, and the scale between the two. Shared by the
// tracker (Track.cpp) and the frame sources that read clips and sequences (TrackSources.cpp).
#pragma once

#include <opencv2/core.hpp>

#include "cli/image/Images.h"
#include "cli/track/Track.h"

namespace ovalith::track {

// The longer side (square pixels) of the frames a clip is read at for tracking.
constexpr int kSourceSize = 1280;

struct Scale {
  double fx = 1, fy = 1;  // layer pixels to working pixels
  int w = 0, h = 0;       // the working frame
};

// The working size of layer L whose longer side, as shown, is at most WORKSIZE.
Scale ScaleFor(const Layer& l, int workSize);

// FRAME as 8-bit BGR at the working size.
cv::Mat WorkFrame(const Image& frame, const Scale& sc);

}  // namespace ovalith::track
