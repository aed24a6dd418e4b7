// `ovalith demo`: the built-in test chart shaded by the shipped vignette preset, with and
// without its controls.
#include <filesystem>
#include <iostream>

#include "DemoPreset.h"
#include "cli/commands/Commands.h"
#include "cli/files/Errors.h"
#include "cli/files/WritePlan.h"
#include "cli/image/Chart.h"
#include "cli/module/Keys.h"
#include "cli/module/Presets.h"
#include "cli/render/ControlsPicture.h"

namespace ovalith {
namespace fs = std::filesystem;

void RunDemo(const DemoOptions& o) {
  std::error_code ec;
  fs::create_directories(o.dir, ec);
  if (!fs::is_directory(o.dir))
    throw RunError("cannot create the folder " + Quoted(o.dir) + (ec ? ": " + ec.message() : "") +
                   "; give another DIR");
  const LoadedModule module = LoadModule(ModulePath(o.module));
  Settings settings = module.keys.Defaults();
  LoadPresetText(module.keys, settings, kDemoPreset, "the built-in demo preset");
  // The preset's window is larger than any frame, so that its look holds from HD to 4K; here
  // it is fitted inside the chart, so that the window and its handles show in the picture.
  for (const char* fit : {"width=1800", "height=1000", "feather=500"})
    ApplyAssignment(module.keys, settings, fit);

  const Image chart = MakeTestChart(1920, 1080);
  RenderSetup setup;
  setup.fullWidth = chart.width;
  setup.fullHeight = chart.height;
  auto host = NewHost(module, setup.app);
  const Image shaded = RenderImage(*host, module.keys, chart, settings, setup, "the test chart");

  const std::string png = (fs::path(o.dir) / "demo.png").string();
  const std::string overlay = (fs::path(o.dir) / "demo-overlay.png").string();
  // The demo's own two files are replaced on every run.
  WritePlan writes;
  writes.File(png, "DIR", true);
  writes.File(overlay, "DIR", true);
  WriteImage(shaded, png, writes);
  ApplySettings(*host, module.keys, settings, setup);
  WriteOverlay(*host, shaded, OverlayRequest{}, overlay, writes);
  std::cout << png << "\n" << overlay << "\n";
}

void AddDemoCommand(CLI::App& app) {
  auto o = std::make_shared<DemoOptions>();
  auto* cmd = app.add_subcommand("demo",
                                 "Render the built-in test chart with the vignette preset (its "
                                 "window fitted to the chart), with and without controls");
  cmd->add_option("DIR", o->dir,
                  "Folder for demo.png and demo-overlay.png (default ./ovalith-demo)");
  AddModuleOption(cmd, o->module);
  cmd->footer(
      "Example:\n  ovalith demo /tmp/look   # writes /tmp/look/demo.png and "
      "/tmp/look/demo-overlay.png\n"
      "The two demo files are replaced on every run.");
  cmd->callback([o] { RunDemo(*o); });
}

}  // namespace ovalith
