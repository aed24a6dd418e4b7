// ovalith: runs the Ovalith effect module on image files through the headless host, draws its
// on-screen controls and replays drags of its handles. Exit codes: 0 success, 1 a file or the
// render failed, 2 a usage error. Messages go to stderr.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "Commands.h"
#include "Errors.h"

#if defined(__SANITIZE_THREAD__)
// OpenImageIO's thread pool and FFmpeg's codec threads and reference-counted frame buffers
// synchronise through code not built with ThreadSanitizer (atomics), which then reports their
// operations as races. Ours are still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libOpenImageIO_Util.so\nrace:libOpenImageIO_Util.so\n"
         "called_from_lib:libavcodec.so\nrace:libavcodec.so\nrace:libavutil.so\n"
         "deadlock:libavutil.so\nmutex:libavutil.so\n";
}
#endif

namespace {

using namespace ovalith;

const char* const kModuleHelp =
    "Effect module to load. Default: $OVALITH_MODULE if set, else the Ovalith.so built with "
    "this command";

void AddValueOptions(CLI::App* cmd, ValueOptions& v, bool withPar = true) {
  cmd->add_option("--set,-s", v.sets,
                  "Set a parameter, KEY=VALUE (repeatable); 'ovalith info' lists the keys")
      ->allow_extra_args(false)
      ->type_name("KEY=VALUE");
  cmd->add_option("--preset,-p", v.preset, "JSON preset of keys and values, applied before --set")
      ->type_name("FILE");
  if (withPar)
    cmd->add_option("--par", v.par, "Pixel aspect ratio of the layer, e.g. 2/1 (default 1/1)")
        ->type_name("NUM/DEN");
  cmd->add_option("--module", v.module, kModuleHelp)->type_name("PATH");
}

void AddWindowOptions(CLI::App* cmd, std::string& window, double& zoom) {
  cmd->add_option("--window", window,
                  "Viewer the controls are drawn in: layer or comp (default layer)")
      ->check(CLI::IsMember({"layer", "comp"}));
  cmd->add_option("--zoom", zoom, "Viewer zoom; the frame is the layer times Z (default 1)")
      ->check(CLI::Range(0.01, 16.0));
}

const char* const kKeysFooter =
    "Keys: window_type origin width height angle feather falloff invert\n"
    "  in_offset in_gamma in_gain in_saturation in_{red,green,blue}_{offset,gamma,gain}\n"
    "  out_offset out_gamma out_gain out_saturation out_{red,green,blue}_{offset,gamma,gain}\n"
    "  clamp_out_black clamp_out_white clamp_in_black mix color_model\n"
    "Popups take a number or a name (ellipse, rectangle; linear ... gamma-2.2 ... exponential;\n"
    "legacy, cdl); checkboxes on/off/true/false/1/0; origin X,Y in layer pixels (default: the\n"
    "layer's centre); angle in degrees.\n";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "ovalith: the Ovalith window-shading effect on image files, through a headless host.\n"
      "Run 'ovalith COMMAND --help' for the options of a command.",
      "ovalith"};
  app.require_subcommand(1);
  app.footer(
      "Examples:\n"
      "  ovalith demo\n"
      "  ovalith info\n"
      "  ovalith render in.png out.png --preset presets/vignette.json --set feather=300\n"
      "Exit codes: 0 success, 1 a file or the render failed, 2 usage error.");

  InfoOptions info;
  auto* infoCmd =
      app.add_subcommand("info", "Show the effect's about text, version, flags and parameters");
  infoCmd->add_option("IN", info.in, "A video file: show what a render of it would do");
  infoCmd->add_flag("--json", info.json, "Print as JSON");
  infoCmd->add_option("--module", info.module, kModuleHelp)->type_name("PATH");
  infoCmd->footer("Example:\n  ovalith info --json");

  RenderOptions render;
  auto* renderCmd = app.add_subcommand("render", "Render IN into OUT with the effect");
  renderCmd
      ->add_option("IN", render.in,
                   "Input image (PNG, TIFF, EXR, JPEG; RGB or RGBA), or a frame pattern")
      ->required();
  renderCmd
      ->add_option("OUT", render.out,
                   "Output image, or a frame pattern (shot.####.exr, shot.%04d.exr)")
      ->required();
  AddValueOptions(renderCmd, render.values);
  renderCmd
      ->add_option("--save-preset", render.savePreset, "Write the values in effect as a preset")
      ->type_name("FILE");
  renderCmd
      ->add_option("--host", render.host,
                   "Host to render as: ae or premiere (default: from IN's depth, "
                   "After Effects for 8 and 16 bits, Premiere Pro for float)")
      ->check(CLI::IsMember({"ae", "premiere"}));
  renderCmd
      ->add_option("--depth", render.depth,
                   "Render depth: 8, 16 (After Effects) or 32f (Premiere Pro); default: IN's")
      ->check(CLI::IsMember({"8", "16", "32f"}));
  renderCmd
      ->add_option("--downsample", render.downsample,
                   "Render at 1/N resolution, as a host's reduced resolution does")
      ->check(CLI::Range(1, 1024))
      ->type_name("N");
  renderCmd->add_option("--threads", render.threads, "Threads to use (default: all cores)")
      ->check(CLI::Range(1, 1024))
      ->type_name("N");
  renderCmd->add_option("--frames", render.frames, "Frame range of a sequence, FIRST-LAST")
      ->type_name("A-B");
  renderCmd->add_flag("-y,--force", render.force,
                      "Replace OUT if it exists (IN is never replaced)");
  AddVideoOptions(renderCmd, render.video);
  renderCmd->footer(
      std::string("Examples:\n"
                  "  ovalith render in.png out.png --preset presets/vignette.json\n"
                  "  ovalith render in.exr out.exr --set width=800 --set height=600 "
                  "--set out_gain=0.5 --set falloff=gaussian\n"
                  "  ovalith render shot.####.exr graded.####.exr --frames 1-48\n\n") +
      kKeysFooter);

  OverlayOptions overlay;
  auto* overlayCmd = app.add_subcommand(
      "overlay", "Draw the on-screen controls over the rendered frame (PNG, or SVG for .svg)");
  overlayCmd->add_option("IN", overlay.in, "Input image")->required();
  overlayCmd->add_option("OUT", overlay.out, "Output picture: .png, or .svg for vector output")
      ->required();
  AddValueOptions(overlayCmd, overlay.values);
  AddWindowOptions(overlayCmd, overlay.window, overlay.zoom);
  overlayCmd->add_flag("--no-render", overlay.noRender, "Draw over the input as it is");
  overlayCmd->add_flag("-y,--force", overlay.force, "Replace OUT if it exists");
  overlayCmd->footer(
      std::string("Example:\n  ovalith overlay in.png controls.png --set angle=30 --zoom 0.5\n\n") +
      kKeysFooter);

  DragOptions drag;
  auto* dragCmd = app.add_subcommand(
      "drag", "Click a point and drag through others; print the handle and the values written");
  dragCmd->add_option("IN", drag.in, "Input image giving the layer (or use --size)");
  dragCmd->add_option("--size", drag.size, "Layer size instead of IN")->type_name("WxH");
  dragCmd->add_option("--at", drag.at, "Where the click lands, frame pixels of the window")
      ->required()
      ->type_name("X,Y");
  dragCmd
      ->add_option("--to", drag.to,
                   "A point of the drag (repeatable; the last releases the button)")
      ->required()
      ->allow_extra_args(false)
      ->type_name("X,Y");
  AddValueOptions(dragCmd, drag.values);
  AddWindowOptions(dragCmd, drag.window, drag.zoom);
  dragCmd->add_flag("--json", drag.json, "Print as JSON");
  dragCmd->add_option("--out", drag.out, "Also render the frame with the new values")
      ->type_name("FILE");
  dragCmd->add_flag("-y,--force", drag.force, "Replace --out if it exists");
  dragCmd->footer(
      std::string(
          "Example (a 1920x1080 layer, bottom-right corner to 1400,800):\n"
          "  ovalith drag --size 1920x1080 --at 1920,1080 --to 1600,900 --to 1400,800\n\n") +
      kKeysFooter);

  DemoOptions demo;
  auto* demoCmd = app.add_subcommand(
      "demo", "Render the built-in test chart with the vignette preset, with and without controls");
  demoCmd->add_option("DIR", demo.dir,
                      "Folder for demo.png and demo-overlay.png (default ./ovalith-demo)");
  demoCmd->add_option("--module", demo.module, kModuleHelp)->type_name("PATH");
  demoCmd->footer(
      "Example:\n  ovalith demo /tmp/look   # writes /tmp/look/demo.png and "
      "/tmp/look/demo-overlay.png\n"
      "The two demo files are replaced on every run.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "ovalith: " << e.what() << "\n";
    std::string cmd = "ovalith";
    for (const CLI::App* sub : app.get_subcommands()) cmd += " " + sub->get_name();
    std::cerr << "Run '" << cmd << " --help' for the options.\n";
    return kExitUsage;
  }

  try {
    if (infoCmd->parsed()) RunInfo(info);
    if (renderCmd->parsed()) RunRender(render);
    if (overlayCmd->parsed()) RunOverlay(overlay);
    if (dragCmd->parsed()) RunDrag(drag);
    if (demoCmd->parsed()) RunDemo(demo);
  } catch (const UsageError& e) {
    std::cerr << "ovalith: " << e.what() << "\n";
    return kExitUsage;
  } catch (const RunError& e) {
    std::cerr << "ovalith: " << e.what() << "\n";
    return kExitRunError;
  } catch (const std::exception& e) {
    std::cerr << "ovalith: unexpected failure: " << e.what() << "\n";
    return kExitRunError;
  }
  return kExitOk;
}
