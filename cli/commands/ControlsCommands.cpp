// `ovalith overlay` and `ovalith drag`: the on-screen controls drawn over a frame, and a click
// and drag replayed through the module's own event handling.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/commands/Commands.h"
#include "cli/commands/StillFrame.h"
#include "cli/files/Errors.h"
#include "cli/files/Paths.h"
#include "cli/files/WritePlan.h"
#include "cli/image/Chart.h"
#include "cli/module/Presets.h"
#include "cli/render/ControlsPicture.h"
#include "cli/render/Sequence.h"

namespace ovalith {
namespace fs = std::filesystem;

// Checks the options and registers the outputs before the input is opened, so a wrong extension or
// option is reported before any rendering. The frame is then read, rendered unless --no-render is
// given, and passed with the host to WriteOverlay.
void RunOverlay(const OverlayOptions& o) {
  const LoadedModule module = LoadModule(ModulePath(o.values.module));
  const Animation animation = BuildAnimation(module.keys, o.values);
  const LayerChoice layer = LayerChoiceOf(o.values);
  WritePlan writes;
  writes.Input(FrameFileOf(o.in, o.frame));
  OverlayRequest req;
  req.window = o.window;
  req.zoom = o.zoom;
  const std::string ext = fs::path(o.out).extension().string();
  // The extension alone picks the output form, and the comparison is case-sensitive: ".SVG" is
  // refused like any other unknown extension.
  req.svg = ext == ".svg";
  if (!req.svg && ext != ".png")
    throw UsageError("cannot write " + Quoted(o.out) +
                     ": an overlay is a .png picture, or .svg for vector output");
  req.frameFile = o.frameFile;
  if (!req.frameFile.empty()) {
    if (!req.svg)
      throw UsageError("--frame-file goes with an .svg OUT; a .png overlay holds its frame");
    if (fs::path(req.frameFile).extension() != ".png")
      throw UsageError("--frame-file " + Quoted(req.frameFile) +
                       ": the frame is written as PNG; give a .png name");
    writes.File(req.frameFile, "--frame-file", o.force);
  }
  writes.File(o.out, "OUT", o.force);

  const StillFrame file = OpenStillFrame(o.in, o.frame, o.values.maxPixels);
  // The layer comes from the opened file, and its full size is needed before the settings can be
  // worked out for this frame.
  const RenderSetup setup = ResolveLayer(layer, &file.info);
  const Settings settings = SettingsAt(animation, file, setup.fullWidth, setup.fullHeight, o.frame);
  auto host = NewHost(module, setup.app);
  Image frame = file.read(setup.depth);
  if (!o.noRender) frame = RenderImage(*host, module.keys, frame, settings, setup, file.what);
  // With --no-render nothing has given the host the settings yet, so they are applied here whether
  // or not a render came before; the controls are drawn from the host's values.
  ApplySettings(*host, module.keys, settings, setup);
  WriteOverlay(*host, frame, req, o.out, writes);
}

namespace {

// A click that no handle of the module took and that lands on the origin's own control (the
// host's) drags the origin to the end of PATH, as the preview does: true, with the origin's
// new value among WRITTEN.
bool DragOrigin(headless::Host& host, const KeyTable& keys, const headless::EventWindow& window,
                PF_Point at, const std::vector<PF_Point>& path, Settings& settings,
                const RenderSetup& setup, std::map<int, PF_ParamDef>& written) {
  const KeySpec* origin = keys.Find("origin");
  if (!origin) return false;
  // An origin that was not set sits at its default, which is kept as a percentage of the layer: 50
  // on both axes of a 1920x1080 layer gives 960,540.
  const std::array<double, 2> from = settings.origin.value_or(std::array<double, 2>{
      setup.fullWidth * origin->dephault / 100, setup.fullHeight * origin->dephaultY / 100});
  if (!headless::HitsPointControl(window, from[0], from[1], at)) return false;
  // A click on the control without a drag still counts as taken, but moves and writes nothing.
  if (path.empty()) return true;
  std::array<double, 2> to{};
  headless::DragPointControl(window, from[0], from[1], at, path.back(), &to[0], &to[1]);
  // Both coordinates are held to the one range of the origin key, whatever point the drag ended
  // on.
  for (double& v : to) v = std::clamp(v, origin->min, origin->max);
  settings.origin = to;
  ApplySettings(host, keys, settings, setup);
  // Read back from the host after the settings are applied, so that the caller stores and prints
  // the origin in the same form as values the module wrote.
  written[origin->index] = host.Value(origin->index);
  return true;
}

// What a drag wrote, as JSON or as key=value lines: the handle (HANDLE 0 for none, -1 for the
// origin's point control), each value written, and the keys it set at the frame.
void PrintDrag(const DragOptions& o, const KeyTable& keys, const Settings& settings,
               const std::map<int, PF_ParamDef>& written, const std::vector<int>& keyed,
               const std::string& handleName, int handle) {
  const bool onOrigin = handle < 0;
  const auto isKeyed = [&keyed](int index) {
    return std::find(keyed.begin(), keyed.end(), index) != keyed.end();
  };

  if (o.json) {
    nlohmann::ordered_json doc;
    // Three shapes: the origin has a null id and a name, a module handle has both, and no handle
    // at all is a plain null.
    doc["handle"] = onOrigin ? nlohmann::ordered_json{{"id", nullptr}, {"name", handleName}}
                    : handle ? nlohmann::ordered_json{{"id", handle}, {"name", handleName}}
                             : nlohmann::ordered_json();
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    // The map is ordered by parameter index, so values print in that order and not in the order
    // the drag wrote them.
    for (const auto& [index, def] : written) {
      const KeySpec* k = keys.AtIndex(index);
      if (!k) continue;
      // Floats and angles go out as JSON numbers; the other kinds use the same text as the
      // key=value lines.
      if (k->kind == Kind::Float || k->kind == Kind::Angle)
        values[k->key] = settings.value[index];
      else
        values[k->key] = FormatValue(settings, *k);
    }
    doc["written"] = values;
    if (!keyed.empty()) {
      nlohmann::ordered_json names = nlohmann::ordered_json::array();
      // AtIndex needs no null test here: RunDrag adds an index to the keyed list only after
      // looking it up with success.
      for (const int index : keyed) names.push_back(keys.AtIndex(index)->key);
      doc["frame"] = o.frame;
      doc["keyed"] = names;
    }
    std::cout << doc.dump(2) << "\n";
  } else {
    std::cout << "handle="
              << (onOrigin ? handleName
                  : handle ? std::to_string(handle) + " " + handleName
                           : "none")
              << "\n";
    for (const auto& [index, def] : written)
      if (const KeySpec* k = keys.AtIndex(index))
        std::cout << k->key << (isKeyed(index) ? "@" + std::to_string(o.frame) : "") << "="
                  << FormatValue(settings, *k) << "\n";
  }
}

}  // namespace

// Replays the click and drag against a host, gathers what was written, and stores it twice: in the
// settings, for printing and rendering, and in the animation, for the preset. The result is
// printed first; the preset and the picture follow if asked for.
void RunDrag(const DragOptions& o) {
  const LoadedModule module = LoadModule(ModulePath(o.values.module));
  Animation animation = BuildAnimation(module.keys, o.values);
  const LayerChoice layer = LayerChoiceOf(o.values);
  RequireInOrSize("drag", o.in, o.size);
  if (o.relative && o.savePreset.empty())
    throw UsageError(
        "--relative goes with --save-preset: it writes the preset's geometry as "
        "percentages of the layer");
  const PF_Point at = ParsePoint("--at", o.at);
  std::vector<PF_Point> path;
  for (const std::string& t : o.to) path.push_back(ParsePoint("--to", t));
  WritePlan writes;
  if (!o.in.empty()) writes.Input(o.in);
  if (!o.out.empty()) {
    writes.File(o.out, "--out", o.force);
    CheckImageFormat(o.out);
  }
  if (!o.savePreset.empty()) writes.File(o.savePreset, "--save-preset", o.force);

  std::optional<ImageFile> file;
  if (!o.in.empty()) file.emplace(o.in, o.values.maxPixels);
  RenderSetup setup = ResolveLayer(layer, file ? &file->Info() : nullptr);
  // Without an input there is no file to take the layer's size from, so --size fills it in before
  // anything uses it.
  if (!file) ParseSize(o.size, setup.fullWidth, setup.fullHeight);
  const std::string layerName = file ? Quoted(o.in) : "the layer";
  Settings settings =
      StillSettings(animation, setup.fullWidth, setup.fullHeight, o.frame, layerName);
  animation.ResolveTimes(std::nullopt, layerName);

  auto host = NewHost(module, setup.app);
  // The values and the layer size must be in the host before the click, since the handles' places
  // depend on them.
  ApplySettings(*host, module.keys, settings, setup);
  host->SetLayerSize(setup.fullWidth, setup.fullHeight);
  headless::EventWindow window(ViewFor(o.window, o.zoom));
  headless::Interaction ui(*host, window);

  // Keeps one entry per parameter: a later event replaces what an earlier one wrote, so only the
  // value at the end of the drag remains.
  std::map<int, PF_ParamDef> written;
  // Any error from the module ends the command here, before anything is printed or saved.
  const auto take = [&](const headless::EventReport& r, const char* what) {
    if (r.err != PF_Err_NONE)
      throw RunError(std::string("the module failed the ") + what + " with error " +
                     ErrorName(r.err));
    for (const headless::ParamWrite& w : r.written) written[w.index] = w.value;
  };
  const headless::ClickReport click = ui.Click(at);
  take(click, "click");
  // Handle 0 means the click grabbed nothing, so there is nothing for the module to drag.
  if (click.handle != 0)
    for (const headless::EventReport& r : ui.DragThrough(path).events) take(r, "drag");
  // The module goes first. The origin's own control is tried only when the click neither took a
  // handle nor wrote a value, and the test must stay in this order because DragOrigin changes the
  // settings and the written values.
  const bool onOrigin = click.handle == 0 && click.written.empty() &&
                        DragOrigin(*host, module.keys, window, at, path, settings, setup, written);
  // Brings the settings in line with the host; the printed values, the keys and the render below
  // all read them.
  for (const auto& [index, def] : written) StoreValue(module.keys, settings, index, def);
  // A drag on a keyed value writes a key on the frame shown, as in a host with the value's
  // stopwatch on; an unkeyed value simply changes.
  std::vector<int> keyed;
  // An animation of the values after the drag, used only to get each one as the KeyValue that keys
  // and presets take.
  const Animation still = Animation::Of(module.keys, settings);
  for (const auto& [index, def] : written) {
    const KeySpec* k = module.keys.AtIndex(index);
    if (!k) continue;
    const KeyValue value = *still.ValueOf(*k);
    // Setting a plain value on a keyed parameter would not record the drag at this frame, so the
    // two cases part here.
    if (!animation.IsKeyed(*k)) {
      animation.SetValue(*k, value);
      continue;
    }
    ParamKey key;
    key.frame = o.frame;
    key.value = value;
    // A menu choice or a checkbox has no values in between, so a new key on one holds; other kinds
    // run linearly.
    key.interpolation = k->kind == Kind::Popup || k->kind == Kind::Checkbox ? Interpolation::Hold
                                                                            : Interpolation::Linear;
    // A key already on this frame keeps its interpolation and only its value changes. With keys at
    // 1 and 96, a drag at 48 finds none and uses the default chosen above.
    for (const ParamKey& old : animation.KeysOf(*k))
      if (old.frame == o.frame) key.interpolation = old.interpolation;
    animation.SetKey(*k, key, true);
    keyed.push_back(index);
  }
  // The origin is passed as -1 because its click reports handle 0, which PrintDrag would show as
  // none.
  PrintDrag(o, module.keys, settings, written, keyed,
            onOrigin ? std::string("origin") : HandleName(click.handle),
            onOrigin ? -1 : click.handle);
  // Flushed now so that the printed result is out even if writing the preset or rendering then
  // fails.
  std::cout.flush();

  if (!o.savePreset.empty())
    writes.Write(
        o.savePreset,
        PresetText(o.relative ? animation.Relative(setup.fullWidth, setup.fullHeight) : animation));
  if (o.out.empty()) return;
  // With only --size there is no picture to render, so the test chart is made at the layer's size.
  Image frame = file ? file->Read(setup.depth) : MakeTestChart(setup.fullWidth, setup.fullHeight);
  Image shaded = RenderImage(*host, module.keys, frame, settings, setup,
                             o.in.empty() ? "the test chart" : Quoted(o.in));
  OutputChoice choice;
  choice.greyAsRgb = !SameOnEveryChannel(settings);
  // Both images are moved from here, so neither may be used after this call.
  WriteImage(WithSourceOf(std::move(shaded), std::move(frame)), o.out, writes, choice);
}

void AddOverlayCommand(CLI::App& app) {
  // Shared, because the parser fills these fields after this function has returned; the callback's
  // copy of the pointer keeps them alive until then.
  auto o = std::make_shared<OverlayOptions>();
  auto* cmd = app.add_subcommand(
      "overlay", "Draw the on-screen controls over the rendered frame (PNG, or SVG for .svg)");
  cmd->add_option("IN", o->in, "Input image, or a frame pattern or clip whose --frame N is drawn")
      ->required();
  cmd->add_option("OUT", o->out, "Output picture: .png, or .svg for vector output")->required();
  AddValueOptions(cmd, o->values);
  AddWindowOptions(cmd, o->window, o->zoom);
  cmd->add_flag("--no-render", o->noRender, "Draw over the input as it is");
  AddFrameOption(cmd, o->frame);
  cmd->add_option("--frame-file", o->frameFile,
                  "SVG only: write the frame as this PNG and refer to it, instead of embedding it")
      ->type_name("FILE.png");
  cmd->add_flag("-y,--force", o->force, "Replace OUT if it exists");
  cmd->footer(
      std::string("Example:\n  ovalith overlay in.png controls.png --set angle=30 --zoom 0.5\n\n") +
      KeysHelp());

  // Runs during the parse, once this subcommand's options are filled in, so errors from RunOverlay
  // pass out through the parse call.
  cmd->callback([o] { RunOverlay(*o); });
}

void AddDragCommand(CLI::App& app) {
  auto o = std::make_shared<DragOptions>();
  auto* cmd = app.add_subcommand(
      "drag", "Click a point and drag through others; print the handle and the values written");
  cmd->add_option("IN", o->in, "Input image giving the layer (or use --size)");
  cmd->add_option("--size", o->size, "Layer size instead of IN")->type_name("WxH");
  cmd->add_option("--at", o->at, "Where the click lands, frame pixels of the window")
      ->required()
      ->type_name("X,Y");
  // Each --to takes exactly one point. Without that limit a list option would go on taking the
  // words after it, so "--to 1600,900 in.png" would swallow the input name.
  cmd->add_option("--to", o->to, "A point of the drag (repeatable; the last releases the button)")
      ->required()
      ->allow_extra_args(false)
      ->type_name("X,Y");
  AddValueOptions(cmd, o->values);
  AddWindowOptions(cmd, o->window, o->zoom);
  cmd->add_flag("--json", o->json, "Print as JSON");
  cmd->add_option("--out", o->out, "Also render the frame with the new values")->type_name("FILE");
  // Negative frames are turned away by the parser, so RunDrag sees 0 or more from the command
  // line.
  cmd->add_option("--frame", o->frame,
                  "The frame dragged on: the values start from the keys at N, and a value that "
                  "has keys gets a key at N (default 0)")
      ->check(CLI::NonNegativeNumber)
      ->type_name("N");
  cmd->add_option("--save-preset", o->savePreset,
                  "Write the values after the drag, keys and all, as a preset")
      ->type_name("FILE");
  cmd->add_flag("--relative", o->relative,
                "With --save-preset: origin, width, height and feather as percentages of the "
                "layer, so that the preset fits any size (a value beyond 1000% of the layer "
                "stays in pixels)");
  cmd->add_flag("-y,--force", o->force, "Replace --out and --save-preset if they exist");
  cmd->footer(
      std::string(
          "Example (a 1920x1080 layer, bottom-right corner to 1400,800):\n"
          "  ovalith drag --size 1920x1080 --at 1920,1080 --to 1600,900 --to 1400,800\n"
          "A key at frame 48 on a keyed width (prints width@48=...):\n"
          "  ovalith drag --size 1920x1080 --set width@1=800 --set width@96=1200 --frame 48 \\\n"
          "    --at 1460,1080 --to 1560,1080 --save-preset look.json\n"
          "A click within 10 pixels of the origin that no handle takes drags the origin, as the\n"
          "host's own control of it (prints handle=origin and origin=X,Y):\n"
          "  ovalith drag --size 1920x1080 --at 960,540 --to 1100,600\n\n") +
      KeysHelp());

  // The pointer is captured by value; a reference to the local would dangle by the time the parse
  // calls this.
  cmd->callback([o] { RunDrag(*o); });
}

}  // namespace ovalith
