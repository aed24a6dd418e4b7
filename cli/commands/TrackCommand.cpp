// `ovalith track`: follows a patch of a clip or a sequence and writes the window's origin as one
// key per frame into a preset; and the --follow of `ovalith render`, which does the same before
// the render and renders with those keys.
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <iostream>

#include "cli/commands/Commands.h"
#include "cli/files/Errors.h"
#include "cli/files/FramePattern.h"
#include "cli/files/Paths.h"
#include "cli/files/WritePlan.h"
#include "cli/module/Presets.h"
#include "cli/render/Progress.h"
#include "cli/track/TrackKeys.h"
#include "cli/video/VideoRender.h"

namespace ovalith {
namespace {

// The command line as typed. Text such as the start, box and method stays unparsed until RunTrack,
// so the errors can quote what the user wrote.
struct TrackCommandOptions {
  ValueOptions values;
  std::string in;
  std::string at;
  std::string box;
  std::string frames;
  std::string method = "csrt";
  bool backward = false;
  bool scale = false;
  bool keepGoing = false;
  bool force = false;
  bool progress = false;
  bool noForeground = false;
  unsigned threads = 0;
  std::string savePreset;
  track::TrackOptions search;  // the search after a loss and the cuts
};

// "X,Y", "X,Y@FRAME", or "face" / "face@FRAME" where FACE is allowed.
struct StartAt {
  // When this is set, x and y stay 0 and mean nothing: the tracker finds the position itself.
  bool face = false;
  double x = 0, y = 0;
  std::optional<long long> frame;
};

// Splits off the frame first, then reads what is left as a face or a point. For "960,540@24" the
// frame is 24 and the rest, "960,540", gives x 960 and y 540. For "face@12" the frame is 12 and no
// point is read. The option's name is passed in so that track and render each report their own.
StartAt ParseStart(const std::string& option, const std::string& text) {
  const std::string example = option + " 960,540 or " + option + " 960,540@24";
  StartAt s;
  std::string_view t = Trim(text);
  if (const size_t atSign = t.find('@'); atSign != std::string_view::npos) {
    const std::string_view f = t.substr(atSign + 1);
    long long frame = -1;
    const auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), frame);
    // The whole text after '@' has to be one number: "24x" stops early and is refused, as are an
    // empty frame, a negative one and one above the largest frame number.
    if (f.empty() || ec != std::errc() || p != f.data() + f.size() || frame < 0 ||
        frame > kMaxFrameNumber)
      throw UsageError(option + " " + text + ": the frame after '@' is not a frame number, e.g. " +
                       example);
    s.frame = frame;
    t = t.substr(0, atSign);
  }
  // Upper and lower case are treated alike, so "Face" works too.
  if (Lower(t) == "face") {
    s.face = true;
    return s;
  }
  const size_t comma = t.find(',');
  // Without a comma both values stay empty, so a missing comma and a malformed number end in the
  // same message.
  const std::optional<double> x =
      comma == std::string_view::npos ? std::nullopt : ParseNumber(t.substr(0, comma));
  const std::optional<double> y =
      comma == std::string_view::npos ? std::nullopt : ParseNumber(t.substr(comma + 1));
  if (!x || !y)
    throw UsageError(option + " " + text + ": expected X,Y in layer pixels, or face; e.g. " +
                     example);
  s.x = *x, s.y = *y;
  return s;
}

// Reads "240x300" as width 240 and height 300, with a capital X accepted as well. The two results
// are assigned only once both numbers are valid and above zero, so on an error the caller's values
// are unchanged.
void ParseBox(const std::string& text, double& w, double& h, const std::string& option = "--box") {
  const size_t x = Lower(text).find('x');
  const std::optional<double> a =
      x == std::string::npos ? std::nullopt : ParseNumber(std::string_view(text).substr(0, x));
  const std::optional<double> b =
      x == std::string::npos ? std::nullopt : ParseNumber(std::string_view(text).substr(x + 1));
  if (!a || !b || *a <= 0 || *b <= 0)
    throw UsageError(option + " " + text + ": expected WIDTHxHEIGHT in layer pixels, e.g. " +
                     option + " 200x240");
  w = *a, h = *b;
}

// What a tracking run is given, from either command.
struct FollowJob {
  // RunTrack and FollowInRender each fill one of these, and Follow does the rest. The two option
  // names exist so that a shared error names the option the user really typed.
  std::string in;
  std::string frames;
  std::string option;  // "--at", "--follow"
  std::string boxOption = "--box";
  StartAt start;
  // Zero means no box was given, which leaves the size to the tracker. ParseBox refuses zero, so a
  // typed box cannot be mistaken for this.
  double boxW = 0, boxH = 0;
  bool backward = false, keepGoing = false, progress = false;
  track::Method method = track::Method::Csrt;
  unsigned threads = 0;
  // Zero means no pixel aspect was given on the command line.
  double par = 0;
  track::TrackOptions options;  // the search and cut knobs (the method is set from `method`)
};

// The layer travels with the path because the callers need its width and height to turn positions
// into keys.
struct Followed {
  track::TrackResult result;
  track::Layer layer;
};

// Opens the source, checks the request against it, runs the tracker and reports progress and
// bridged gaps. A lost track is not an error here: it is returned in the result, and each caller
// decides whether to stop or to hold the last position.
Followed Follow(const FollowJob& j) {
  const FramePattern pattern(j.in);
  std::unique_ptr<track::FrameSource> source;
  if (pattern.IsSequence()) {
    if (j.frames.empty())
      throw UsageError("'" + j.in +
                       "' holds a frame-number pattern: add --frames FIRST-LAST, e.g. --frames "
                       "1-24");
    // A sequence needs its range before it can be opened, while a clip is opened whole and its
    // range applied further down.
    const FrameRange r = ParseFrameRange(j.frames);
    source = track::OpenSequence(j.in, r.first, r.last, j.par);
  } else {
    if (KindOfInput(j.in) != InputKind::Clip) {
      ProbeImage(j.in);  // a missing or unreadable file says so first
      throw UsageError("'" + j.in +
                       "' is a still image: tracking follows a subject through a clip or a "
                       "numbered sequence (shot.####.png with --frames)");
    }
    source = track::OpenClip(j.in, j.threads, j.par);
  }
  const track::Layer layer = source->layer();
  // The box is measured against the layer the source reports. A box of zero, meaning the default,
  // passes this test.
  if (j.boxW > layer.width || j.boxH > layer.height)
    throw UsageError(j.boxOption + " " + FormatNumber(j.boxW) + "x" + FormatNumber(j.boxH) +
                     " is larger than the layer (" + std::to_string(layer.width) + "x" +
                     std::to_string(layer.height) + " pixels)");
  track::TrackRequest rq;
  rq.face = j.start.face;
  rq.start = {j.start.x, j.start.y, j.boxW, j.boxH};
  rq.first = source->first();
  // For a clip without --frames the last frame is -1, meaning up to wherever the clip ends. The
  // range check below skips its upper bound in that case.
  rq.last = pattern.IsSequence() ? source->last() : -1;
  if (!pattern.IsSequence() && !j.frames.empty()) {
    const FrameRange r = ParseFrameRange(j.frames);
    rq.first = r.first, rq.last = r.last;
  }
  // Without '@FRAME' the subject is given on the first frame of the range, not on frame 0: with
  // --frames 100-200 tracking starts at 100.
  rq.at = j.start.frame.value_or(rq.first);
  rq.backward = j.backward;
  rq.keepGoing = j.keepGoing;
  rq.options = j.options;
  // This has to follow the copy of the options, which would otherwise overwrite the method chosen.
  rq.options.method = j.method;
  // With --frames 10-50, a start at frame 5 or 60 is refused before any tracking begins.
  if (rq.at < rq.first || (rq.last >= 0 && rq.at > rq.last))
    throw UsageError(j.option + ": frame " + std::to_string(rq.at) + " lies outside --frames " +
                     std::to_string(rq.first) + "-" + std::to_string(rq.last));

  const bool terminal = ::isatty(STDERR_FILENO);
  // The printer is made on the first progress call, because the total is known only then. A run
  // that fails earlier leaves this null, so each later use tests it first.
  std::unique_ptr<ProgressPrinter> bar;
  const auto progress = [&](long long done, long long total) {
    if (!bar) {
      // Separate progress lines are used only when --progress is given and stderr is not a
      // terminal. In the other cases the clip style is told whether there is a terminal and adapts
      // to it.
      ProgressStyle style = j.progress && !terminal ? ProgressStyle::Sequence(true, false)
                                                    : ProgressStyle::Clip(terminal);
      style.verb = "tracking";
      bar = std::make_unique<ProgressPrinter>(static_cast<std::uint64_t>(total),
                                              !pattern.IsSequence(), style);
    }
    bar->Update(static_cast<std::uint64_t>(done));
  };
  Followed f;
  f.layer = source->layer();
  try {
    // The progress function captures locals by reference, which is sound because it is called only
    // while TrackClip runs.
    f.result = track::TrackClip(*source, rq, progress);
  } catch (const track::BoxTooSmall& e) {
    // The bar is closed before any error leaves this function, so that the message does not land
    // in the middle of it.
    if (bar) bar->Abandon();
    const std::string least = FormatNumber(e.minW) + "x" + FormatNumber(e.minH);
    // When even the smallest workable box exceeds the layer, advising a larger one would be no
    // help, so the tracker's own error goes on as it is. The same holds for a face, whose box the
    // user did not choose.
    if (e.minW > layer.width || e.minH > layer.height) throw;
    if (j.start.face) throw;
    // A typed box is quoted back with the least size that works. The message after it covers the
    // default box, where there is nothing typed to quote.
    if (j.boxW > 0)
      throw UsageError(j.boxOption + " " + FormatNumber(j.boxW) + "x" + FormatNumber(j.boxH) +
                       " is too small to follow: give at least " + j.boxOption + " " + least);
    throw UsageError(std::string("the default box (a sixth of the picture's shorter side) is too "
                                 "small to follow here: give at least ") +
                     j.boxOption + " " + least);
  } catch (...) {
    if (bar) bar->Abandon();
    throw;
  }
  if (bar) {
    bar->EndBar(f.result.path.size());
    ProgressPrinter::Summary(
        ClipSummary(std::string("tracked (") + track::MethodName(j.method) + ")",
                    f.result.path.size(), bar->Elapsed()));
  }
  // A gap ahead of the start was crossed going forward, so the subject was found on the frame
  // after it. A gap before the start was crossed going back, so it was found on the frame before.
  // With a start at 48, a gap of 60-64 names frame 65 and a gap of 20-24 names frame 19.
  for (const auto& [from, to] : f.result.bridged)
    std::cerr << "ovalith: frames " << from << "-" << to
              << " bridged: the subject was lost there and found again on frame "
              << (rq.at <= from ? to + 1 : from - 1)
              << " (keys along its motion before, or held across a cut)\n";
  return f;
}

// Builds one sentence for a track lost forward, backward or both ways, joined by a semicolon.
// Where the keys end is mentioned only without keepGoing, since otherwise the last position is
// held beyond that frame.
std::string LostText(const track::TrackResult& r, bool keepGoing) {
  std::string text;
  const auto side = [&](long long at, bool back) {
    // The last good frame lies on the starting frame's side of the loss: lost on 120 going forward
    // gives 119, lost on 30 going back gives 31.
    const long long good = back ? at + 1 : at - 1;
    text += (text.empty() ? "" : "; ") + std::string("the track was lost on frame ") +
            std::to_string(at) + (back ? " (going back)" : "") + ": " + r.why;
    if (!keepGoing) text += "; the keys end at frame " + std::to_string(good);
  };
  if (r.lostAt) side(*r.lostAt, false);
  if (r.lostBackAt) side(*r.lostBackAt, true);
  return text;
}

// Checks the options and the output path, tracks, writes the preset and only then reports a loss.
// That order matters: the keys found up to the loss are saved even when the command ends with an
// error.
void RunTrack(const TrackCommandOptions& o) {
  if (o.savePreset.empty())
    throw UsageError("track writes its keys into a preset: add --save-preset OUT.json");
  // The preset may be none of the files the track reads: the clip, or each frame of a
  // sequence (a link to one of them too).
  WritePlan writes;
  // Each frame file is added by its real path, since the pattern itself names no file. A sequence
  // without --frames takes the other branch and is refused later by Follow.
  if (const FramePattern pattern(o.in); pattern.IsSequence() && !o.frames.empty()) {
    const FrameRange r = ParseFrameRange(o.frames);
    for (long long f = r.first; f <= r.last; ++f) writes.Input(pattern.Path(f));
  } else {
    writes.Input(o.in);
  }
  // The preset is planned before tracking starts, so an existing file without --force is refused
  // at once and not after a long run.
  writes.File(o.savePreset, "--save-preset", o.force);
  FollowJob j;
  j.in = o.in;
  j.frames = o.frames;
  j.option = "--at";
  j.start = ParseStart("--at", o.at);
  if (!o.box.empty()) ParseBox(o.box, j.boxW, j.boxH);
  const std::optional<track::Method> method = track::ParseMethod(o.method);
  if (!method) throw UsageError("--method " + o.method + ": expected csrt or kcf");
  j.method = *method;
  j.backward = o.backward, j.keepGoing = o.keepGoing, j.progress = o.progress;
  j.threads = o.threads;
  // The search settings are copied whole first. The foreground switch is set afterwards, because
  // the command line holds it as its opposite, --no-foreground.
  j.options = o.search;
  j.options.foreground = !o.noForeground;
  if (!o.values.par.empty()) {
    const PF_RationalScale par = ParsePar(o.values.par);
    // A ratio of 10/11 becomes about 0.909. Without --par the job keeps 0.
    j.par = static_cast<double>(par.num) / par.den;
  }
  const LoadedModule module = LoadModule(ModulePath(o.values.module));
  // The base preset and the --set values are read before tracking, so a mistake in them shows up
  // at once. The tracked keys are then added on top.
  Animation animation = BuildAnimation(module.keys, o.values);

  const Followed f = Follow(j);
  track::TrackKeysToPreset(animation, f.result.path, o.scale, f.layer.width, f.layer.height);
  // This has to stay ahead of the loss check below, whose error would otherwise leave without a
  // preset on disk.
  writes.Write(o.savePreset, PresetText(animation));
  const long long first = f.result.path.front().frame, last = f.result.path.back().frame;
  std::cerr << "ovalith: " << f.result.path.size() << " keys of origin"
            << (o.scale ? ", width and height" : "") << " (frames " << first << "-" << last
            << ") written to '" << o.savePreset << "'\n";
  if (f.result.lostAt || f.result.lostBackAt) {
    if (!o.keepGoing)
      throw RunError(LostText(f.result, false) +
                     " (--keep-going holds the last position and goes on)");
    std::cerr << "ovalith: warning: " << LostText(f.result, true)
              << "; the last good position is held from there\n";
  }
}

}  // namespace

// Runs the same tracking for render, but puts the keys straight into the caller's animation and
// writes no file. If the track is lost without --keep-going it throws before the animation is
// touched.
void FollowInRender(Animation& animation, const RenderOptions& o, double par) {
  FollowJob j;
  j.in = o.in;
  j.frames = o.frames;
  j.option = "--follow";
  j.start = ParseStart("--follow", o.follow);
  j.threads = o.threads;
  j.par = par;
  // A start frame in the middle leaves earlier frames to be rendered as well, so naming one also
  // turns on tracking back to the first. The track command leaves that choice to --backward.
  j.backward = j.start.frame.has_value();
  if (!o.followBox.empty()) {
    // A face brings its own box, so a typed size would contradict it. The test comes before the
    // parsing, so this message wins even when the size is malformed.
    if (j.start.face)
      throw UsageError(
          "--follow-box is for --follow X,Y: with --follow face the box is the face "
          "found");
    ParseBox(o.followBox, j.boxW, j.boxH, "--follow-box");
    // From here on, size errors raised in Follow name --follow-box. Until a box is given the job
    // keeps its default name, --box.
    j.boxOption = "--follow-box";
  }
  if (!o.followMethod.empty()) {
    const std::optional<track::Method> method = track::ParseMethod(o.followMethod);
    if (!method) throw UsageError("--follow-method " + o.followMethod + ": expected csrt or kcf");
    // Without --follow-method the job keeps its own default, csrt.
    j.method = *method;
  }
  j.keepGoing = o.keepGoing;
  const Followed f = Follow(j);
  // Without --keep-going a loss in either direction stops the render before it starts, as a window
  // that stays behind its subject would spoil the rest of the shot.
  if (f.result.lostAt || f.result.lostBackAt) {
    if (!o.keepGoing)
      throw RunError(LostText(f.result, false) +
                     ": nothing was rendered; with --keep-going the window holds the last good "
                     "position from there and the clip is rendered");
    std::cerr << "ovalith: warning: " << LostText(f.result, true)
              << "; the window holds the last good position from there\n";
  }
  // Only the origin is keyed here: width and height keep the values the render was given, whereas
  // track can key them with --scale.
  track::TrackKeysToPreset(animation, f.result.path, false, f.layer.width, f.layer.height);
}

void AddTrackCommand(CLI::App& app) {
  // The parser writes into this object after the function has returned, so the callback shares
  // ownership of it.
  auto o = std::make_shared<TrackCommandOptions>();
  auto* cmd = app.add_subcommand(
      "track", "Follow a subject through a clip or a sequence and key the window's origin on it");
  cmd->add_option("IN", o->in, "A video clip, or a frame pattern (shot.####.png) with --frames")
      ->required();
  cmd->add_option("--at", o->at,
                  "The subject: X,Y in layer pixels, on frame FRAME (default the first), or "
                  "'face' for the largest face found there")
      ->type_name("X,Y[@FRAME]")
      ->required();
  cmd->add_option("--box", o->box,
                  "Size of the patch followed, in layer pixels (default a square of a sixth of "
                  "the picture's height)")
      ->type_name("WxH");
  cmd->add_option("--frames", o->frames,
                  "Frames tracked: a sequence's frame numbers, or a clip's frame indices from 0")
      ->type_name("A-B");
  cmd->add_flag("--backward", o->backward, "Also track from the starting frame back to the first");
  cmd->add_flag("--scale", o->scale,
                "Key width and height too, following the size of the tracked patch");
  cmd->add_option("--method", o->method,
                  "csrt (accurate, default) or kcf (faster; it does not follow size)")
      ->type_name("NAME");
  cmd->add_flag("--keep-going", o->keepGoing,
                "When the track is lost, hold the last good position and go on (exit 0)");
  // This and the tuning options after it write directly into the tracker's own options, so the
  // defaults shown in the help are the ones the tracker starts with and need no second copy here.
  cmd->add_option("--search", o->search.searchFrames,
                  "Frames searched for the subject after it is lost before the track counts as "
                  "lost (0: no search)")
      ->capture_default_str()
      ->check(CLI::Range(0, 100000))
      ->type_name("N");
  cmd->add_option("--search-growth", o->search.searchGrowth,
                  "How fast the search window grows around where the motion takes the subject, "
                  "in boxes per frame searched")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 10.0))
      ->type_name("G");
  cmd->add_option("--refind", o->search.refind,
                  "The found-again rule: the last good patch matches with a normalised "
                  "correlation of at least this (0-1)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 1.0))
      ->type_name("SIM");
  cmd->add_option("--cut-score", o->search.cutScore,
                  "A cut: the frame's scene score (as FFmpeg's select filter measures it) above "
                  "this; 0 does not look for cuts")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 1.0))
      ->type_name("S");
  cmd->add_flag("--across-cuts", o->search.acrossCuts,
                "Past a cut, look for the subject as each later shot begins, anywhere in the "
                "picture (else a cut ends the track)");
  cmd->add_flag("--no-foreground", o->noForeground,
                "Do not use what moves against a still camera's background (on by default: it "
                "switches itself off when the camera moves)");
  // The parser already insists on this option. RunTrack tests it again, which also covers an empty
  // name given on the command line.
  cmd->add_option("--save-preset", o->savePreset,
                  "The preset written: --preset's values (or the defaults) with the keys")
      ->type_name("OUT.json")
      ->required();
  // The preset, --set, --par and module options fill the same value options that render uses, so
  // BuildAnimation treats them alike in both commands.
  cmd->add_option("--preset", o->values.preset,
                  "Start from this preset (a file, or a shipped preset's name)")
      ->type_name("BASE.json");
  cmd->add_option("--set", o->values.sets, "Set a key before the keys are added, KEY=VALUE")
      ->type_name("KEY=VALUE");
  cmd->add_option("--par", o->values.par,
                  "Pixel aspect ratio NUM/DEN of IN (default the file's own)")
      ->type_name("NUM/DEN");
  AddModuleOption(cmd, o->values.module);
  cmd->add_option("--threads", o->threads, "Threads the decoder uses (default: all cores)")
      ->check(CLI::Range(1, 1024))
      ->type_name("N");
  cmd->add_flag("-y,--force", o->force, "Replace the preset if it exists");
  cmd->add_flag("--progress", o->progress,
                "Show progress also when stderr is not a terminal (one line per update)");
  cmd->footer(
      "A track is lost when the tracker fails, the patch leaves the picture, or what lies under "
      "the box stops looking like the patch. The subject is then searched for on the following "
      "frames (--search): the last good patch, in a window that starts around where its motion "
      "takes it and grows each frame (--search-growth), found again where it matches at "
      "--refind or better on two frames running and still looks like the patch first "
      "followed. When the camera is still and the subject walks, what moves against the "
      "background (a background model learnt from the frames seen) decides instead: the box "
      "lost is the box slid off what moves; a patch that changed while the box stays on what "
      "moves, on the subject's path and in its colours, is the subject partly covered and is "
      "followed on; the search carries the motion on unfaded, looks between where the subject "
      "was lost and where its motion takes it (within a reach that grows with its speed, not "
      "--search-growth) and takes the match on what moves nearest that path, at three quarters "
      "of --refind, in the subject's colours and in step with its motion on two frames "
      "running (or, for a walker who stopped or turned back while hidden, a match at --refind "
      "near where it was lost, walking off from there). The frames between are bridged: keyed "
      "along the motion, "
      "corrected to meet the "
      "subject where it was found, and named on stderr. A cut (--cut-score) ends the track, "
      "unless --across-cuts looks for the subject as each later shot begins. When the subject "
      "is not found again the keys end at the last good frame, the frame lost is named, and the "
      "exit code is 1 (the preset holds the keys up to there). Keys never go past the clip's "
      "last frame.\n\n"
      "Examples:\n"
      "  ovalith track shot.mov --at 960,540 --save-preset follow.json --preset vignette\n"
      "  ovalith track shot.mov --at 700,380@48 --box 240x300 --backward --scale "
      "--save-preset follow.json\n"
      "  ovalith track shot.####.exr --frames 1001-1100 --at face --method kcf "
      "--save-preset face.json\n"
      "  ovalith render shot.mov out.mov --preset follow.json");
  cmd->callback([o] { RunTrack(*o); });
}

}  // namespace ovalith
