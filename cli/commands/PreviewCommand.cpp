/*
 * Turns the preview command line into a running browser session. The input is settled first: a
 * clip, a numbered image sequence, a single image or the built-in chart, each with its layer setup
 * and a first decoded frame. That source then moves into a session together with either
 * time-resolved keys or the settings of one frame, and a server shows the session until Ctrl-C.
 * Bad input leaves as an exception before the server starts.
 */
#include "cli/commands/PreviewCommand.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "cli/commands/Options.h"
#include "cli/files/Errors.h"
#include "cli/files/FramePattern.h"
#include "cli/files/Interrupt.h"
#include "cli/image/Chart.h"
#include "cli/image/Images.h"
#include "cli/module/Module.h"
#include "cli/module/Presets.h"
#include "cli/preview/PreviewFrames.h"
#include "cli/preview/PreviewServer.h"
#include "cli/preview/PreviewSession.h"
#include "cli/video/VideoFile.h"

namespace ovalith {
namespace {

using headless::HostApp;

// The 8-bit chart at another depth: 16-bit files are 0..65535, float 1.0 white.
Image ChartAt(const Image& chart, Depth depth) {
  if (depth == Depth::U8) return chart;
  Image out(chart.width, chart.height, depth);
  // The chart holds one byte per sample, so its byte count is also the sample count of OUT and one
  // index serves both.
  const size_t n = chart.bytes.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned v = chart.bytes[i];
    // 257 is 65535 / 255, so the ends map exactly: 0 stays 0, 255 becomes 65535, and 128 becomes
    // 32896.
    if (depth == Depth::U16) out.Samples<std::uint16_t>()[i] = static_cast<std::uint16_t>(v * 257);
    if (depth == Depth::F32) out.Samples<float>()[i] = static_cast<float>(v) / 255.0f;
  }
  return out;
}

}  // namespace

PreviewSource PreviewSourceOf(const PreviewOptions& o) {
  // Read before any file is opened, so a bad --par is refused without waiting for a decode.
  const LayerChoice choice = LayerChoiceOf(o.values, o.host, o.depth, 1, o.threads);
  PreviewSource source;
  const bool sequence = !o.in.empty() && FramePattern(o.in).IsSequence();
  if (!o.frames.empty() && !sequence)
    throw UsageError(
        "--frames is for an image sequence, whose IN holds a frame-number pattern "
        "(shot.####.exr); a clip's timeline shows all of its frames");
  // Tested ahead of the sequence branch, so a video path is opened as a clip even when its name
  // holds a frame-number pattern.
  if (!o.in.empty() && video::IsVideoPath(o.in)) {
    // A thread count of 0 means --threads was not given. hardware_concurrency may itself return 0
    // when the count is unknown, hence the floor of 1.
    auto clip = std::make_shared<ClipFrames>(
        o.in, o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency()),
        o.values.maxPixels);
    // ResolveLayer wants an ImageInfo, so one is put together from the clip. Colour space and
    // pixel aspect must be filled in before the call, because the colour pipeline and the aspect
    // are decided from them.
    ImageInfo info =
        ImageInfo::Of(clip->width(), clip->height(), clip->hasAlpha() ? 4 : 3, clip->depth());
    info.colorSpace = clip->colorSpace();
    info.pixelAspect = clip->pixelAspect();
    source.setup = ResolveLayer(choice, &info);
    source.clip = true;
    source.first = 0;
    // LAST is inclusive: 48 frames give 0-47. A count of 0 gives 0 rather than -1, so the range is
    // never reversed.
    source.last = std::max<long long>(0, clip->frames() - 1);
    source.rateNum = clip->rateNum();
    source.rateDen = clip->rateDen();
    // Needs the depth ResolveLayer has just chosen, and must come before the move below, which
    // leaves CLIP null.
    source.image = clip->Frame(0, source.setup.depth);
    source.frames = std::move(clip);
    source.name = std::filesystem::path(o.in).filename().string();
  } else if (sequence) {
    if (o.frames.empty())
      throw UsageError("IN '" + o.in +
                       "' holds a frame-number pattern: add --frames FIRST-LAST, e.g. --frames "
                       "1-24");
    const FrameRange range = ParseFrameRange(o.frames);
    const FramePattern pattern(o.in);
    // Both ends are included, so 1001-1100 looks for 100 files. Every frame is looked up before
    // the first is decoded, so a gap is reported at once and not in the middle of playback.
    for (long long f = range.first; f <= range.last; ++f) {
      // With the error_code overload a failed lookup does not throw filesystem_error; it counts as
      // a missing frame and gets the message below.
      std::error_code ec;
      if (!std::filesystem::exists(pattern.Path(f), ec))
        throw RunError("IN '" + pattern.Path(f) + "' does not exist (frame " + std::to_string(f) +
                       "): check the path and --frames");
    }
    const std::string firstPath = pattern.Path(range.first);
    // The first frame decides for the whole sequence: its info sets the layer, and its decoded
    // size is what SequenceFrames is given.
    ImageFile file(firstPath, o.values.maxPixels);
    source.setup = ResolveLayer(choice, &file.Info());
    source.image = file.Read(source.setup.depth);
    source.first = range.first;
    source.last = range.last;
    source.frames = std::make_shared<SequenceFrames>(o.in, source.image.width, source.image.height,
                                                     o.values.maxPixels);
    source.name = std::filesystem::path(o.in).filename().string();
  } else if (o.in.empty()) {
    int w = 0, h = 0;
    ParseSize(o.size, w, h);
    // Each side is raised on its own, so --size 8x200 gives a 16x200 chart.
    w = std::max(w, 16), h = std::max(h, 16);  // room for the chart's patches
    source.setup = ResolveLayer(choice, nullptr);
    source.image = ChartAt(MakeTestChart(w, h), source.setup.depth);
    source.name = "test chart";
  } else {
    ImageFile file(o.in, o.values.maxPixels);
    source.setup = ResolveLayer(choice, &file.Info());
    source.image = file.Read(source.setup.depth);
    source.name = std::filesystem::path(o.in).filename().string();
  }
  source.start = source.first;
  return source;
}

int RunPreview(const PreviewOptions& o) {
  const LoadedModule module = LoadModule(ModulePath(o.values.module));
  const Animation animation = BuildAnimation(module.keys, o.values);
  PreviewSource source = PreviewSourceOf(o);
  // Put together while SOURCE is still whole; both branches below move it into the session.
  std::string what = source.name + ", " + std::to_string(source.image.width) + "x" +
                     std::to_string(source.image.height) + ", " + SetupName(source.setup);
  std::unique_ptr<PreviewSession> session;
  if (source.frames) {
    // ResolveTimes works on a copy, as ANIMATION is const.
    Animation keyed = animation;
    // A clip has a rate to turn key times into frames, and its count is LAST + 1 because a clip
    // starts at 0. A sequence has no rate, so it passes no clock.
    if (source.clip)
      keyed.ResolveTimes(ClipClock{source.rateNum, source.rateDen, source.last + 1},
                         "the clip '" + o.in + "'");
    else
      keyed.ResolveTimes(std::nullopt, "the sequence '" + o.in + "'");
    what += ", frames " + std::to_string(source.first) + "-" + std::to_string(source.last);
    session = std::make_unique<PreviewSession>(module, std::move(source), std::move(keyed));
  } else {
    // With a single frame there is no timeline, so a --set with a key time ends here as a
    // UsageError naming the source. Runs before the move because it reads the image's size.
    const Settings settings =
        StillSettings(animation, source.image.width, source.image.height, 0, source.name);
    session = std::make_unique<PreviewSession>(module, std::move(source), settings);
  }

  // Declared before the handler that refers to it, so it is destroyed after it. The handler is in
  // place before the server starts, so an interrupt during Start is kept and the wait below
  // returns at once. The server, declared last, goes before the session it refers to.
  std::promise<void> stopped;
  StopOnInterrupt onCtrlC([&stopped] { stopped.set_value(); });
  PreviewServerOptions options;
  options.port = o.port;
  PreviewServer server(*session, options);
  server.Start();
  // Flushed because the thread blocks next; piped output could otherwise hold the address back
  // until the end.
  std::cout << "ovalith preview: " << what << "\n"
            << "Open " << server.Address() << " in a browser. Ctrl-C stops.\n"
            << std::flush;

  stopped.get_future().wait();
  server.Stop();
  std::cout << "ovalith preview: stopped\n" << std::flush;
  return kExitOk;
}

void AddPreviewCommand(CLI::App& app) {
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned, so the options live on the heap.
  auto o = std::make_shared<PreviewOptions>();
  auto* cmd = app.add_subcommand(
      "preview",
      "Open the effect in a browser: the frame with live on-screen controls and a "
      "controls panel");
  cmd->add_option("IN", o->in,
                  "Input image, clip (.mov .mp4 .mkv ...) or image sequence (shot.####.exr with "
                  "--frames); default: the built-in test chart");
  cmd->add_option("--frames", o->frames, "Frame range of a sequence, FIRST-LAST")->type_name("A-B");
  cmd->add_option("--size", o->size, "The test chart's size without IN (1920x1080)")
      ->type_name("WxH");
  AddValueOptions(cmd, o->values);
  AddColorOptions(cmd, o->values);
  AddHostDepthOptions(cmd, o->host, o->depth);
  cmd->add_option("--port", o->port, "Port on 127.0.0.1 (default: any free port)")
      ->check(CLI::Range(0, 65535));
  // The range starts at 1, which leaves 0 free to mean "not given".
  cmd->add_option("--threads", o->threads, "Render threads (default: all cores)")
      ->check(CLI::Range(1, 1024))
      ->type_name("N");
  cmd->footer(
      "Examples:\n  ovalith preview shot.png --preset presets/vignette.json\n"
      "  ovalith preview clip.mov --set width@0=600 --set width@48=900\n"
      "  ovalith preview shot.####.exr --frames 1001-1100\n"
      "A clip or a sequence gets a timeline under the viewer: drag along it, step by frame with\n"
      "Left/Right (Shift: ten) on the timeline, or anywhere while no handle is selected (a\n"
      "selected handle takes the arrow keys; click away from the handles to let it go); play\n"
      "and pause with P.\n"
      "The diamond beside a control puts a key on the frame shown or takes it away; a drag or\n"
      "an edit of a keyed control writes a key there. Save preset keeps the keys.\n"
      "Track from here (under Point of origin) follows the subject under the origin from the\n"
      "frame shown to the last frame (Back: to the first) and keys the origin on every frame\n"
      "tracked; Stop keeps the keys so far, Esc cancels the track. Box sets the box followed\n"
      "(W or WxH layer pixels); after a loss, Track on starts a new track beyond it.\n"
      "The ring at the origin is the origin's own control: drag it to move the origin (the\n"
      "module's handles win where they overlap); once clicked, the arrow keys nudge it.\n"
      "Prints the address to open (127.0.0.1 only, with a one-time token); Ctrl-C stops.");
  // The copy of the pointer in the callback keeps the options alive. The exit code can be dropped:
  // RunPreview returns only kExitOk, and failures travel as exceptions.
  cmd->callback([o] { RunPreview(*o); });
}

}  // namespace ovalith
