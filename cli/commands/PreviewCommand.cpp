#include "cli/commands/PreviewCommand.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>

#include "cli/commands/Options.h"
#include "cli/files/Errors.h"
#include "cli/files/Interrupt.h"
#include "cli/image/Chart.h"
#include "cli/image/Images.h"
#include "cli/module/Module.h"
#include "cli/module/Presets.h"
#include "cli/preview/PreviewServer.h"
#include "cli/preview/PreviewSession.h"

namespace ovalith {
namespace {

using headless::HostApp;

// The 8-bit chart at another depth: 16-bit files are 0..65535, float 1.0 white.
Image ChartAt(const Image& chart, Depth depth) {
  if (depth == Depth::U8) return chart;
  Image out(chart.width, chart.height, depth);
  const size_t n = chart.bytes.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned v = chart.bytes[i];
    if (depth == Depth::U16) out.Samples<std::uint16_t>()[i] = static_cast<std::uint16_t>(v * 257);
    if (depth == Depth::F32) out.Samples<float>()[i] = static_cast<float>(v) / 255.0f;
  }
  return out;
}

}  // namespace

PreviewSource PreviewSourceOf(const PreviewOptions& o) {
  const LayerChoice choice = LayerChoiceOf(o.values, o.host, o.depth, 1, o.threads);
  PreviewSource source;
  if (o.in.empty()) {
    int w = 0, h = 0;
    ParseSize(o.size, w, h);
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
  return source;
}

int RunPreview(const PreviewOptions& o) {
  const LoadedModule module = LoadModule(ModulePath(o.values.module));
  const Animation animation = BuildAnimation(module.keys, o.values);
  PreviewSource source = PreviewSourceOf(o);
  const Settings settings =
      StillSettings(animation, source.image.width, source.image.height, 0, source.name);
  const std::string what = source.name + ", " + std::to_string(source.image.width) + "x" +
                           std::to_string(source.image.height) + ", " + SetupName(source.setup);

  PreviewSession session(module, std::move(source), settings);

  std::promise<void> stopped;
  StopOnInterrupt onCtrlC([&stopped] { stopped.set_value(); });
  PreviewServerOptions options;
  options.port = o.port;
  PreviewServer server(session, options);
  server.Start();
  std::cout << "ovalith preview: " << what << "\n"
            << "Open " << server.Address() << " in a browser. Ctrl-C stops.\n"
            << std::flush;

  stopped.get_future().wait();
  server.Stop();
  std::cout << "ovalith preview: stopped\n" << std::flush;
  return kExitOk;
}

void AddPreviewCommand(CLI::App& app) {
  auto o = std::make_shared<PreviewOptions>();
  auto* cmd = app.add_subcommand(
      "preview",
      "Open the effect in a browser: the frame with live on-screen controls and a "
      "controls panel");
  cmd->add_option("IN", o->in, "Input image (default: the built-in test chart)");
  cmd->add_option("--size", o->size, "The test chart's size without IN (1920x1080)")
      ->type_name("WxH");
  AddValueOptions(cmd, o->values);
  AddColorOptions(cmd, o->values);
  AddHostDepthOptions(cmd, o->host, o->depth);
  cmd->add_option("--port", o->port, "Port on 127.0.0.1 (default: any free port)")
      ->check(CLI::Range(0, 65535));
  cmd->add_option("--threads", o->threads, "Render threads (default: all cores)")
      ->check(CLI::Range(1, 1024))
      ->type_name("N");
  cmd->footer(
      "Example:\n  ovalith preview shot.png --preset presets/vignette.json\n"
      "Prints the address to open (127.0.0.1 only, with a one-time token); Ctrl-C stops.");
  cmd->callback([o] { RunPreview(*o); });
}

}  // namespace ovalith
