// `ovalith render` where IN or OUT is a video clip: clip to clip, clip to image sequence (or a
// single still with --frames N), and image sequence to clip (--fps).
//
// The render goes in stages (VideoRender.cpp): validate what is asked, refusing it before any
// work; select the part (--frames, --start/--duration); open the source (a reader, or the
// images of a sequence) and plan the sink (an encoder, or images); size the threads and the
// frames in flight from the frame budget; run.
//
// Frames flow through three stages that overlap, on the frame scheduler that sequences use too
// (render/Scheduler.h): one thread decodes (or lists the images), several workers each convert
// a frame into a world (integer frames straight from the decoder's frame, others through an
// RGBA Image), shade it with a Host of their own and convert it to the encoder's format (or
// write it as an image), and the calling thread encodes and muxes in presentation order. A
// part of a clip is read from the key frame at or before it. The frames held at once, those in the
// codecs' threads included, stay within a budget in bytes reckoned from the frame's real size and
// formats, so memory grows neither with the clip's length nor with the number of cores. Audio and
// subtitle packets pass through untouched, in order; video timestamps are those of the source
// (shifted to start at 0 when a range is selected), so variable frame rate survives.
//
// The clip's output appears only once complete: it is written to a temporary beside OUT and
// renamed into place. Ctrl-C or SIGTERM stops the render and leaves no OUT. A sequence keeps
// the frames written, each complete; each frame's name is checked as the frame comes, and a
// source that fails still has the frames decoded before the failure written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/image/Images.h"
#include "cli/module/Animation.h"
#include "cli/module/Module.h"
#include "cli/video/VideoOptions.h"

namespace ovalith {

class WritePlan;

// What a render's IN holds, decided from its content where it is a regular file (a clip may
// carry any name, an image too), else from its name, so that the reader of that kind refuses
// it with its own message. A frame-number pattern names images.
enum class InputKind { Images, Clip };
// RunError naming IN when it is media that holds no video stream (sound only, say).
InputKind KindOfInput(const std::string& in);

// Whether the render goes through the video pipeline: IN is a clip or OUT names a video file.
// UsageError when the video-only options are given to a render of images.
bool IsVideoRender(InputKind in, const std::string& out, const VideoOptions& video);

// The layer (host, depth, downsampling) for a source of this kind, by the same rules as for
// images; its pixel aspect is the clip's own unless ClipJob::par says otherwise.
using SetupChooser = std::function<RenderSetup(const ImageInfo&)>;

// Everything a clip render is asked to do, as the command line gave it.
struct ClipJob {
  std::string in, out;
  InputKind kind = InputKind::Clip;
  std::string frames;  // --frames: FIRST-LAST, or one frame N
  VideoOptions video;
  Animation animation;  // keys by a sequence's frame numbers or a clip's frame indices or times
  bool relativePreset = false;  // savePreset's geometry as percentages of the frame
  SetupChooser layer;
  std::optional<PF_RationalScale> par;  // --par; none: the clip's own, square for a sequence
  unsigned threads = 0;                 // 0: one per hardware thread
  bool force = false;
  std::uint64_t maxPixels = kDefaultMaxPixels;
  std::string savePreset;  // written once the clip is complete
  // Where IN, OUT (a frame of a sequence as it comes) and the preset are planned and checked
  // against every other file the command reads and writes; the preset is written through it.
  WritePlan* writes = nullptr;
};

// Runs the render with MODULE; throws UsageError or RunError like the image render does.
void RenderVideo(const LoadedModule& module, const ClipJob& job);

}  // namespace ovalith
