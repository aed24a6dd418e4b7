// `ovalith render` where IN or OUT is a video clip: clip to clip, clip to image sequence (or a
// single still with --frames N), and image sequence to clip (--fps).
//
// Frames flow through three stages that overlap: one thread decodes (or lists the images),
// several workers each convert a frame to RGBA, shade it with a Host of their own and convert
// it to the encoder's format (or write it as an image), and the calling thread encodes and
// muxes in presentation order. At most a few frames per worker are in flight, so memory does
// not grow with the clip's length. Audio and subtitle packets pass through untouched, in
// order; video timestamps are those of the source (shifted to start at 0 when a range is
// selected), so variable frame rate survives.
//
// The clip's output appears only once complete: it is written to a temporary beside OUT and
// renamed into place. Ctrl-C or SIGTERM stops the render and leaves no OUT (a sequence keeps
// the frames written, each complete).
#pragma once

#include <functional>

#include "cli/Commands.h"
#include "cli/Effect.h"

namespace ovalith {

// Whether the render goes through the video pipeline: IN or OUT names a video file. UsageError
// when the video-only options are given to a render of images.
bool IsVideoRender(const RenderOptions& o);

// The host and depth for a source of this kind, by the same rules as for images.
using SetupChooser = std::function<RenderSetup(const ImageInfo&)>;

// Runs the render; throws UsageError or RunError like the image render does.
void RenderVideo(const RenderOptions& o, const Settings& settings, PF_RationalScale par,
                 const SetupChooser& choose);

}  // namespace ovalith
