// `ovalith render`: one image or a numbered sequence through the effect.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "cli/color/Cdl.h"
#include "cli/commands/Commands.h"
#include "cli/commands/Options.h"
#include "cli/files/Errors.h"
#include "cli/files/FramePattern.h"
#include "cli/files/Paths.h"
#include "cli/files/WritePlan.h"
#include "cli/module/Presets.h"
#include "cli/render/FrameSpan.h"
#include "cli/render/Sequence.h"
#include "cli/video/VideoRender.h"

namespace ovalith {
namespace fs = std::filesystem;

namespace {

// The CDL --save-cdl asks for: the file it names (without a "#side") and its text, in the form
// the file's extension names. A CDL is one correction: it cannot follow keys (UsageError).
struct SavedCdl {
  // An empty path means no --save-cdl was given. RunRender and RenderClip test the path, not the
  // text, before they plan or write the file.
  std::string path, text;
};
// Copies the animation's grading values onto a full set of defaults and turns that into text.
// Nothing is written here: the caller plans the path against the render's other files and writes
// the text at the end.
SavedCdl CdlToSave(const LoadedModule& module, const Animation& animation, const RenderOptions& o) {
  if (o.saveCdl.empty()) return {};
  const CdlTarget target = ParseCdlTarget(o.saveCdl, "--save-cdl");
  // Starting from the defaults leaves every key outside the grading range at its default, so a
  // window or falloff set for this render has no part in the CDL.
  Settings still = module.keys.Defaults();
  for (const KeySpec& k : module.keys) {
    // The grading keys are taken to lie side by side in the parameter list, from PARAM_IN_OFFSET
    // to PARAM_COLOR_MODEL with both ends included. A parameter added or moved inside that range
    // is treated as part of the correction.
    const bool grades = k.index >= PARAM_IN_OFFSET && k.index <= PARAM_COLOR_MODEL;
    // Keys on a parameter outside the range are no obstacle: a render with a moving origin can
    // still save its CDL, while one with a keyed gain is refused.
    if (grades && animation.IsKeyed(k))
      throw UsageError("--save-cdl writes one correction, but " + k.key +
                       " has keys: give it one value, or leave out --save-cdl");
    if (grades) still.value[k.index] = animation.ValueOf(k)->v[0];
  }
  return {target.path, SavedCdlText(still, module.keys, target, o.values.cdlIn, o.values.cdlOut)};
}

// A render from or to a clip. The clip's writer checks its own outputs and preset; the CDL is
// checked against them here, and written once the render has succeeded.
void RenderClip(const LoadedModule& module, const RenderOptions& o, const Animation& animation,
                const LayerChoice& layer, InputKind in, const SavedCdl& cdl) {
  // The render plans what it reads and writes (IN, OUT, the preset) beside the CDL.
  WritePlan writes;
  // The path is planned before RenderVideo adds its own files to the same plan, so a clash between
  // the CDL and the clip or preset can be noticed whichever of them is added later.
  if (!cdl.path.empty()) writes.File(cdl.path, "--save-cdl", o.force);
  ClipJob job;
  job.in = o.in;
  job.out = o.out;
  job.kind = in;
  job.frames = o.frames;
  job.video = o.video;
  job.animation = animation;
  job.relativePreset = o.relative;
  // The layer is resolved through a callback because the clip's size and depth are not known yet.
  // The choice is captured by value, so the job does not depend on the caller's variable.
  job.layer = [layer](const ImageInfo& i) { return ResolveLayer(layer, &i); };
  job.par = layer.par;
  job.threads = o.threads;
  job.force = o.force;
  job.maxPixels = o.values.maxPixels;
  job.savePreset = o.savePreset;
  // The job holds a pointer to the local plan, which therefore has to outlive the RenderVideo
  // call. The same plan then writes the CDL.
  job.writes = &writes;
  RenderVideo(module, job);
  if (!cdl.path.empty()) writes.Write(cdl.path, cdl.text);
}

// --frames as the render takes it: for a sequence IN written to a sequence or a clip, the range
// given within the files on disk, or every file there when none is given.
std::string FramesToRender(const RenderOptions& o, bool video) {
  // A still, a clip, or a sequence aimed at a single image passes through unchanged. In the last
  // case RunRender then refuses the mismatch with its own message about frame-number patterns.
  if (!FramePattern(o.in).IsSequence() || !(video || FramePattern(o.out).IsSequence()))
    return o.frames;
  // With files 1 to 40 on disk, --frames 1-48 comes back as 1-40, and so does an empty --frames.
  // The result is put back into text so that both the clip path and ParseFrameRange read it like a
  // typed range.
  const FrameRange r = SequenceRange(o.in, o.frames);
  const std::string text = std::to_string(r.first) + "-" + std::to_string(r.last);
  if (o.frames.empty())
    std::cerr << "ovalith: rendering " << FramesText({r.first, r.last}) << " of '" << o.in
              << "', as found on disk\n";
  return text;
}

}  // namespace

// Settles the values, the layer and the CDL first, then splits: a clip on either side goes to
// RenderClip, while images become a list of frame jobs that is checked as a whole before
// RenderFrames runs. The preset and the CDL are written last.
void RunRender(const RenderOptions& given) {
  RenderOptions o = given;  // --frames as resolved below
  const LoadedModule module = LoadModule(ModulePath(o.values.module));
  Animation animation = BuildAnimation(module.keys, o.values);
  if (o.relative && o.savePreset.empty())
    throw UsageError(
        "--relative goes with --save-preset: it writes the preset's geometry as "
        "percentages of the frame rendered");
  // This holds just what was asked for on the command line. ResolveLayer combines it with the
  // image's own properties later, once a frame or the clip has been opened.
  const LayerChoice layer = LayerChoiceOf(o.values, o.host, o.depth, o.downsample, o.threads);
  // Both options only refine --follow, so either one alone is refused. When both are given without
  // it, the message names --follow-method.
  if (o.follow.empty() && (!o.followMethod.empty() || !o.followBox.empty()))
    throw UsageError(std::string(o.followMethod.empty() ? "--follow-box" : "--follow-method") +
                     " goes with --follow, which names the subject tracked");
  // Tracking adds its origin keys to the animation, so it has to come before the CDL check and
  // before anything copies the animation into a job or plan. A pixel aspect of 10/11 is passed as
  // about 0.909, and 0 stands for none given.
  if (!o.follow.empty())
    FollowInRender(animation, o,
                   layer.par ? static_cast<double>(layer.par->num) / layer.par->den : 0.0);
  // The CDL is made before any work, so that a look it cannot hold is refused at once; it is
  // written only once the render has succeeded, as the preset is.
  const SavedCdl cdl = CdlToSave(module, animation, o);
  const InputKind in = KindOfInput(o.in);
  const bool video = IsVideoRender(in, o.out, o.video);
  // The resolved range replaces the one typed, and both paths below read it from o. This has to
  // follow the video test, since a sequence is resolved against the disk only when OUT is a
  // sequence or a clip.
  o.frames = FramesToRender(o, video);
  if (video) return RenderClip(module, o, animation, layer, in, cdl);
  const FramePattern inPattern(o.in), outPattern(o.out);

  // Jobs are computed on demand from an index instead of being stored, so a long range costs no
  // memory. Both forms of the function refer to locals of this method, so jobs must not be used
  // after it returns.
  FrameJobs jobs;
  if (o.frames.empty()) {
    if (inPattern.IsSequence() || outPattern.IsSequence())
      throw UsageError(
          Quoted(inPattern.IsSequence() ? o.in : o.out) +
          " holds a frame-number pattern: add --frames FIRST-LAST, e.g. --frames 1-24");
    jobs.count = 1;
    // A single image is rendered as frame 0, which is the frame its keys are tied to.
    jobs.at = [&o](std::uint64_t) { return FrameJob{0, o.in, o.out}; };
  } else {
    if (!inPattern.IsSequence() || !outPattern.IsSequence())
      throw UsageError(
          "--frames needs a frame-number pattern in both IN and OUT, e.g. "
          "shot.####.exr out.####.exr");
    const FrameRange range = ParseFrameRange(o.frames);
    // Both ends of the range count: 1-24 gives 24 jobs.
    jobs.count = static_cast<std::uint64_t>(range.Count());
    jobs.at = [range, &inPattern, &outPattern](std::uint64_t i) {
      // The index counts from 0 while the frame keeps the file's number: with 1001-1100, index 2
      // is frame 1003, and that number fills the pattern in both IN and OUT.
      const long long f = range.first + static_cast<long long>(i);
      return FrameJob{f, inPattern.Path(f), outPattern.Path(f)};
    };
  }
  // A range of one frame is handled like a single image: it shows no progress, and a missing IN is
  // refused even with --keep-going.
  const bool sequence = jobs.count > 1;

  // Everything that can be refused is refused before the first frame is written: every file
  // the render writes is planned against every file it reads and writes.
  WritePlan writes;
  for (std::uint64_t i = 0; i < jobs.count; ++i) {
    const FrameJob j = jobs.at(i);
    // Every input goes into the plan next to every output, so an OUT that would land on another
    // frame's IN can be caught, not just one that matches its own.
    writes.Input(j.in);
    // The overload with an error code does not throw: a path that cannot be examined counts as
    // missing and gets the message below.
    std::error_code ec;
    // With --keep-going a missing frame is one failure among the others.
    if (!(o.keepGoing && sequence) && !fs::exists(j.in, ec))
      throw RunError("IN " + Quoted(j.in) + " does not exist" +
                     (sequence ? " (frame " + std::to_string(j.frame) + ")" : "") +
                     ": check the path" + (sequence ? " and --frames" : ""));
    // --skip-existing brings every output up to date: older ones are replaced.
    writes.File(j.out, "OUT", o.force || o.skipExisting);
  }
  // The outputs differ only by the frame number in their path, so checking the first one's format
  // settles it for the whole sequence.
  CheckOutputChoice(jobs.at(0).out, o.output);
  if (o.output.quality < 0 || o.output.quality > 100)
    throw UsageError("--quality " + std::to_string(o.output.quality) + ": expected 1 to 100");
  if (!o.savePreset.empty()) writes.File(o.savePreset, "--save-preset", o.force);
  if (!cdl.path.empty()) writes.File(cdl.path, "--save-cdl", o.force);

  // The first frame that exists stands for the sequence (with --keep-going some may not).
  std::uint64_t sample = 0;
  // Steps past missing frames but stops at the last job even if that is missing too. With frames
  // 1-4 and files 1 and 2 absent, sample ends at 2, which is frame 3. If no frame exists, probing
  // the last one reports the failure.
  for (std::error_code ec; sample + 1 < jobs.count && !fs::exists(jobs.at(sample).in, ec);)
    ++sample;
  const ImageInfo first = ProbeImage(jobs.at(sample).in, o.values.maxPixels);
  // Images carry no frame rate, so there is no clock to pass. Keys given by time cannot be placed
  // on a frame and are refused here, before any rendering.
  animation.ResolveTimes(std::nullopt, (sequence ? "the sequence " : "") + Quoted(o.in));
  RunPlan plan;
  plan.animation = animation;
  plan.setup = ResolveLayer(layer, &first);
  plan.threads = o.threads;
  // A sequence shows progress when stderr is a terminal or --progress asks for it. Away from a
  // terminal it is printed as separate lines, since a bar that redraws itself would fill a log
  // file.
  plan.progress = sequence && (o.progress || ::isatty(STDERR_FILENO));
  plan.progressLines = !::isatty(STDERR_FILENO);
  plan.maxPixels = o.values.maxPixels;
  plan.output = o.output;
  // A grade that differs per channel turns grey into colour, which only RGB can hold.
  plan.output.greyAsRgb = !animation.SameOnEveryChannel();
  // A pixel aspect given by the user is put on the output. Otherwise the field is left as the
  // output options had it.
  if (layer.par) plan.output.pixelAspect = static_cast<double>(layer.par->num) / layer.par->den;
  if (plan.setup.color && plan.setup.color->Active())
    plan.output.colorSpace = plan.setup.color->Out();
  plan.skipExisting = o.skipExisting;
  plan.preset = o.values.preset.empty() ? "" : ResolvePreset(o.values.preset);
  plan.keepGoing = o.keepGoing;
  // The plan that checked the paths is also the one the frames are written through, so it has to
  // live until RenderFrames returns.
  plan.writes = &writes;
  const std::string out0 = jobs.at(sample).out;
  if (first.grey && plan.output.greyAsRgb)
    std::cerr << "ovalith: note: the grade differs between red, green and blue, so the "
                 "greyscale input is written as RGB to "
              << Quoted(out0) << (sequence ? " and the other frames" : "") << "\n";
  // Says what the output format cannot keep of the input's layout. It is judged from the sample
  // frame alone and printed once, not for every frame.
  if (const std::string loss = LayoutLoss(out0, first); !loss.empty())
    std::cerr << "ovalith: note: " << loss << "\n";

  if (sequence) {
    const FrameJob firstJob = jobs.at(0), lastJob = jobs.at(jobs.count - 1);
    // Keys outside the rendered span are worth a warning only for a sequence, where the frame
    // numbers of the first and last job give the span to compare with.
    WarnOfKeysOutside(animation, FrameSpan{firstJob.frame, lastJob.frame});
  }
  // A failed render leaves this method by an exception, so the preset and CDL below are reached
  // only after success.
  RenderFrames(module, jobs, plan);
  // Only a render that succeeded leaves its preset behind.
  if (!o.savePreset.empty())
    writes.Write(o.savePreset, PresetText(o.relative ? animation.Relative(first.width, first.height)
                                                     : animation));
  if (!cdl.path.empty()) writes.Write(cdl.path, cdl.text);
}

void AddRenderCommand(CLI::App& app) {
  // The parser keeps references to these fields and fills them after this function has returned.
  // The callback's copy of the shared pointer keeps them alive until then.
  auto o = std::make_shared<RenderOptions>();
  auto* cmd = app.add_subcommand("render", "Render IN into OUT with the effect");
  cmd->add_option("IN", o->in,
                  "Input image (EXR, TIFF, PNG, JPEG, DPX, WebP; grey, RGB or RGBA, extra "
                  "channels kept), a frame pattern, or a video clip (.mov, .mp4, .mkv, .mxf, "
                  ".avi, ...)")
      ->required();
  cmd->add_option("OUT", o->out,
                  "Output image, a frame pattern (shot.####.exr, shot.%04d.exr), or a video "
                  "clip (.mov ProRes 422 HQ, .mp4 H.264, .mkv FFV1, or --codec)")
      ->required();
  AddValueOptions(cmd, o->values);
  cmd->add_option("--save-preset", o->savePreset,
                  "Write the values in effect, keys and all, as a preset")
      ->type_name("FILE");
  cmd->add_flag("--relative", o->relative,
                "With --save-preset: origin, width, height and feather as percentages of the "
                "frame rendered, so that the preset gives the same look on any size (a value "
                "beyond 1000% of the frame stays in pixels)");
  cmd->add_option("--follow", o->follow,
                  "Key the origin on a subject tracked through the clip or sequence first: "
                  "'face' (the largest face on the first frame) or X,Y[@FRAME] as track --at")
      ->type_name("face|X,Y");
  cmd->add_option("--follow-method", o->followMethod,
                  "With --follow: csrt (accurate, default) or kcf (faster), as track --method")
      ->type_name("NAME");
  cmd->add_option("--follow-box", o->followBox,
                  "With --follow X,Y: size of the patch followed, in layer pixels, as track --box "
                  "(default a square of a sixth of the picture's height)")
      ->type_name("WxH");
  AddColorOptions(cmd, o->values);
  cmd->add_option("--save-cdl", o->saveCdl,
                  "Write the corrections as an ASC CDL file of the extension's form: .ccc (a "
                  "collection) or .cdl (a decision list) of both sides, .cc one side "
                  "(FILE.cc#inside or FILE.cc#outside); IDs inside and outside, or those of a "
                  "--cdl-in/--cdl-out correction left unchanged; CDL-compliant model only")
      ->type_name("FILE[#SIDE]");
  AddHostDepthOptions(cmd, o->host, o->depth);
  cmd->add_option("--downsample", o->downsample,
                  "Render at 1/N resolution, as a host's reduced resolution does")
      ->check(CLI::Range(1, 1024))
      ->type_name("N");
  cmd->add_option("--threads", o->threads, "Threads to use (default: all cores)")
      ->check(CLI::Range(1, 1024))
      ->type_name("N");
  cmd->add_option("--frames", o->frames,
                  "Frames to render, FIRST-LAST or one frame N: a sequence's file numbers, or a "
                  "clip's frames counted from 0. A sequence without --frames renders every file "
                  "on disk. Frames past the ends of IN (its first and last files, a clip's end; "
                  "--start and --duration likewise) are left out with a warning naming the frames "
                  "rendered; a range with none of IN's frames is refused")
      ->type_name("A-B");
  cmd->add_flag("-y,--force", o->force, "Replace OUT if it exists (IN is never replaced)");
  cmd->add_option("--data-type,-d", o->output.dataType,
                  "Sample type of OUT: uint8, uint16, half or float (default: IN's where OUT's "
                  "format holds it)")
      ->type_name("TYPE");
  cmd->add_option("--compression", o->output.compression,
                  "Compression of OUT, e.g. zip, piz, dwaa:45 (EXR), lzw, zip (TIFF); default: "
                  "IN's when the format is the same")
      ->type_name("NAME");
  cmd->add_option("--quality", o->output.quality, "JPEG and WebP quality, 1 to 100")
      ->check(CLI::Range(1, 100))
      ->type_name("Q");
  cmd->add_flag("--skip-existing", o->skipExisting,
                "Leave frames whose OUT is newer than IN and the preset; older ones are "
                "rendered again (resumes a sequence)");
  cmd->add_flag("--keep-going", o->keepGoing,
                "Render the other frames when one fails; list the failures at the end (exit 1). "
                "With --follow, a lost track holds the window at its last good position");
  cmd->add_flag(
      "--progress", o->progress,
      "Show progress also when stderr is not a terminal (a line every five seconds, and the "
      "last)");
  AddVideoOptions(cmd, o->video);
  cmd->footer(
      std::string("Examples:\n"
                  "  ovalith render in.png out.png --preset presets/vignette.json\n"
                  "  ovalith render in.exr out.exr --set width=800 --set height=600 "
                  "--set out_gain=0.5 --set falloff=gaussian\n"
                  "  ovalith render shot.####.exr graded.####.exr --frames 1-48\n"
                  "  ovalith render shot.####.exr graded.####.exr --frames 1-48 --skip-existing "
                  "--keep-going\n"
                  "  ovalith render shot.mov out.mov --set origin@0=40%,50%:smooth "
                  "--set origin@2.5s=60%,45% --set width=30%\n\n") +
      KeysHelp());

  cmd->callback([o] { RunRender(*o); });
}

}  // namespace ovalith
