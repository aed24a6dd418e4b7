// `ovalith info IN` for a video file: what a render of it would do (size, depth and the host it
// renders as, frames, rate and timestamps, colour tags, and which streams are carried).
#pragma once

#include <cstdint>
#include <string>

#include "cli/image/Images.h"
#include "cli/video/VideoRender.h"

namespace ovalith {

// Prints to stdout, as text or JSON. RunError for a file that is not a readable video, or
// that declares frames of more than MAXPIXELS.
void PrintVideoInfo(const std::string& path, bool json, const SetupChooser& choose,
                    std::uint64_t maxPixels = kDefaultMaxPixels);

}  // namespace ovalith
