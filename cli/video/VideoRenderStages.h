// The stages of a clip render (VideoRender.cpp plans it: Validate, Select, OpenSource,
// ChooseLayer, PlanSink, OpenWriter; VideoRun.cpp runs it: the producer, the workers, the writer
// side) and what passes between them.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/files/FramePattern.h"
#include "cli/module/Module.h"
#include "cli/render/FrameSpan.h"
#include "cli/video/VideoFile.h"
#include "cli/video/VideoRender.h"

namespace ovalith::cliprender {

using video::ClipInfo;
using video::ColorTags;

// The two ends as the job names them.
struct Ends {
  explicit Ends(const ClipJob& job)
      : inVideo(job.kind == InputKind::Clip),
        outVideo(video::IsVideoPath(job.out)),
        in(job.in),
        out(job.out) {}
  bool inVideo, outVideo;
  FramePattern in, out;
};

// Which frames and packets of the source are rendered, and how far their times shift.
struct Selection {
  std::int64_t first = 0, last = INT64_MAX;  // frame numbers, for --frames
  double start = 0, end = INFINITY;          // seconds from the clip's start
  bool byTime = false;
  bool trimmed = false;
};

struct Plan {
  Animation animation;
  RenderSetup setup;
  unsigned cores = 1, workers = 1, hostThreads = 1;
  unsigned decoderThreads = 1, encoderThreads = 1;
  size_t capacity = 4;  // frames in flight between the decoder and the encoder
};

// ---- source: the clip's reader, or the images of a sequence ------------------------------

struct Source {
  std::unique_ptr<video::Reader> reader;  // none for a sequence
  ClipInfo clip;
  ImageInfo first{};  // the first frame, which stands for them all
  AVRational rate{24, 1};
  unsigned readerThreads = 1;
  std::int64_t expected = 0;  // the frames the progress line counts on
  bool estimated = false;
};

// ---- sink: the writer, or the images of a sequence ---------------------------------------

struct Sink {
  int width = 0, height = 0;                // of the frames written
  std::optional<video::EncoderChoice> enc;  // none: images
  video::VideoSpec spec;
  ColorTags tags;
  std::int64_t ptsShift = 0;  // in the writer's time base
  std::unique_ptr<video::Writer> writer;
};

// A + B and A - B for timestamps, which a file may set to anything: RunError naming PATH where
// the result leaves 64 bits.
std::int64_t Plus(std::int64_t a, std::int64_t b, const std::string& path);
std::int64_t Minus(std::int64_t a, std::int64_t b, const std::string& path);
// "frame N of 'PATH'"
std::string FrameName(std::int64_t n, const std::string& path);
// TEXT on stderr as the command's note.
void Note(const std::string& text);
// Whether the frames go straight between the codecs' frames and the worlds: integer frames of
// a clip at full size, with no working space to convert to and from.
bool DirectPath(const Source& src, const Sink& sink, const RenderSetup& setup);

// Decodes (or lists) the frames, shades them on the workers and encodes (or writes) them in
// order, then commits the output and prints the summary. Returns the numbers of the frames
// rendered.
FrameSpan RunClip(const LoadedModule& module, const ClipJob& job, const Ends& e,
                  const Selection& sel, const Source& src, Sink& sink, const Plan& plan);

}  // namespace ovalith::cliprender
