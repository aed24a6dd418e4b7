/*
 * Measures how fast the effect renders frames held in memory, per pixel format. AddBenchCommand
 * binds the command line to a BenchOptions that its callback hands to RunBench. RunBench resolves
 * the formats, module and settings once, then gives each format a new host, a synthetic frame from
 * MakeBenchImage converted by ToHostFrame, and a loop of timed renders. The noise helpers depend
 * on coordinates and fixed seeds alone, so the same size and depth give the same picture on each
 * run and timings can be compared. Results gather in one JSON array, which feeds both the JSON
 * output and the printed table.
 */
#include "cli/commands/BenchCommand.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/files/Errors.h"
#include "cli/image/Chart.h"
#include "cli/module/Keys.h"
#include "cli/module/Module.h"
#include "cli/module/Presets.h"
#include "headless/FrameRgba.h"

namespace ovalith {
namespace {

using headless::HostApp;
using headless::PixelKind;

// A 32-bit integer hash (lowbias32): deterministic noise with no state.
std::uint32_t Hash(std::uint32_t v) {
  // Each step can be inverted (xor-shifts, and products with odd constants modulo 2^32), so
  // different inputs never collide. Zero maps to zero.
  v ^= v >> 16;
  v *= 0x7feb352dU;
  v ^= v >> 15;
  v *= 0x846ca68bU;
  v ^= v >> 16;
  return v;
}
// Keeps the top 24 bits, which a float holds exactly, so the result runs from 0 to just below 1
// and cannot round up to 1.
float Unit(std::uint32_t h) { return static_cast<float>(h >> 8) * (1.0f / 16777216.0f); }

// Value noise on a lattice of CELL pixels, smoothly interpolated, in -1..1.
float Smooth(int x, int y, int cell, std::uint32_t seed) {
  // Coordinates must not be negative, as division and remainder truncate toward zero. With cell
  // 97, x = 100 lies in column 1 at fraction 3/97.
  const int gx = x / cell, gy = y / cell;
  const float fx = static_cast<float>(x % cell) / cell, fy = static_cast<float>(y % cell) / cell;
  // A corner's value depends on its lattice position and the seed alone, so neighbouring cells
  // agree on the corners they share and the noise has no seams.
  const auto at = [&](int i, int j) {
    return Unit(Hash(seed ^ Hash(static_cast<std::uint32_t>(i) * 73856093u ^
                                 static_cast<std::uint32_t>(j) * 19349663u))) *
               2.0f -
           1.0f;
  };
  // Smoothstep has zero slope at 0 and 1, which hides the lattice lines that linear weights would
  // show: 0.25 becomes 0.15625, 0.5 stays 0.5.
  const float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  const float top = at(gx, gy) + (at(gx + 1, gy) - at(gx, gy)) * sx;
  const float bottom = at(gx, gy + 1) + (at(gx + 1, gy + 1) - at(gx, gy + 1)) * sx;
  return top + (bottom - top) * sy;
}

std::string Dims(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

const std::vector<BenchFormat>& BenchFormats() {
  // Without --depth, this order is the order of the runs and of the report.
  static const std::vector<BenchFormat> formats = {
      {"8", HostApp::AfterEffects, PixelKind::ARGB8, Depth::U8},
      {"16", HostApp::AfterEffects, PixelKind::ARGB16, Depth::U16},
      {"bgra8", HostApp::PremierePro, PixelKind::BGRA8, Depth::U8},
      {"32f", HostApp::PremierePro, PixelKind::BGRA32f, Depth::F32},
  };
  return formats;
}

Image MakeBenchImage(int width, int height, Depth depth) {
  // The chart is asked for at 16 pixels a side or more, so a smaller image shows just its top left
  // corner.
  const Image chart = MakeTestChart(std::max(width, 16), std::max(height, 16));
  Image image(width, height, depth);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Image and chart are indexed apart because their widths can differ: for an image 8 wide,
      // row 1 starts at sample 32 here but at 64 in a chart 16 wide. The cast comes before the
      // product, so large sizes do not overflow int.
      const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
      const std::size_t ci = (static_cast<std::size_t>(y) * chart.width + x) * 4;
      // Soft detail: three octaves of light and colour variation, as in a lit scene.
      const float light =
          0.10f * Smooth(x, y, 97, 1) + 0.05f * Smooth(x, y, 31, 2) + 0.025f * Smooth(x, y, 9, 3);
      for (int c = 0; c < 4; ++c) {
        float v = chart.Samples<std::uint8_t>()[ci + c] / 255.0f;
        // Alpha keeps the chart's value; only the colour channels get detail.
        if (c < 3) {
          const float tint = 0.04f * Smooth(x, y, 53, 10 + c);
          // Film grain: roughly normal (a sum of three uniforms), per channel.
          const std::uint32_t h = Hash(static_cast<std::uint32_t>(i + c) * 2654435761u);
          // The sum spans 0 to 3, so subtracting 1.5 centres it and the grain stays within 0.045
          // of zero.
          const float grain = (Unit(h) + Unit(Hash(h + 1)) + Unit(Hash(h + 2)) - 1.5f) * 0.03f;
          v = std::clamp(v * (1.0f + light) + tint + grain, 0.0f, 1.0f);
        }
        // Adding 0.5 before truncation rounds to nearest. The colours were clamped to 0..1, so
        // full scale gives 255.5, stored as 255, and cannot wrap.
        switch (depth) {
          case Depth::U8:
            image.Samples<std::uint8_t>()[i + c] = static_cast<std::uint8_t>(v * 255.0f + 0.5f);
            break;
          case Depth::U16:
            image.Samples<std::uint16_t>()[i + c] = static_cast<std::uint16_t>(v * 65535.0f + 0.5f);
            break;
          case Depth::F32:
            image.Samples<float>()[i + c] = v;
            break;
        }
      }
    }
  }
  return image;
}

// FromRgba receives bare bytes with no depth, so IMAGE must have been made at FORMAT's depth.
headless::Frame ToHostFrame(const Image& image, const BenchFormat& format) {
  headless::Frame frame(format.kind, image.width, image.height);
  headless::FromRgba(frame, image.bytes.data());
  return frame;
}

int RunBench(const BenchOptions& o) {
  int w = 0, h = 0;
  ParseSize(o.size, w, h);
  // At least one frame is needed, or the median below would index an empty vector.
  if (o.frames < 1 || o.frames > 100000)
    throw UsageError("--frames " + std::to_string(o.frames) + ": expected 1 to 100000");
  std::vector<BenchFormat> formats;
  // Runs follow the order given, and a depth named twice is measured twice.
  for (const std::string& d : o.depths) {
    const auto& all = BenchFormats();
    const auto it =
        std::find_if(all.begin(), all.end(), [&](const BenchFormat& f) { return d == f.name; });
    if (it == all.end())
      throw UsageError("--depth " + d +
                       ": expected 8, 16 (After Effects), bgra8 or 32f "
                       "(Premiere Pro)");
    formats.push_back(*it);
  }
  if (formats.empty()) formats = BenchFormats();

  const LoadedModule module = LoadModule(ModulePath(o.values.module));
  const Animation animation = BuildAnimation(module.keys, o.values);
  const LayerChoice given = LayerChoiceOf(o.values, "", "", 1, o.threads);
  const Settings settings = StillSettings(animation, w, h, 0, "the bench frame");

  nlohmann::json results = nlohmann::json::array();
  unsigned threadCount = 0;
  for (const BenchFormat& f : formats) {
    auto host = NewHost(module, f.app);
    host->SetThreadCount(o.threads);
    // Read back from the host, so the report shows the count in use even when no --threads was
    // given.
    threadCount = host->ThreadCount();
    // A fresh copy per format, so one run's host and depth do not carry over to the next.
    LayerChoice layer = given;
    layer.host = f.app == HostApp::PremierePro ? "premiere" : "ae";
    layer.depth = DepthName(f.depth);
    RenderSetup setup = ResolveLayer(layer, nullptr);
    setup.fullWidth = w;
    setup.fullHeight = h;
    ApplySettings(*host, module.keys, settings, setup);
    host->SetLayerSize(w, h);
    headless::Frame input = ToHostFrame(MakeBenchImage(w, h, f.depth), f);
    headless::Frame output(f.kind, w, h);
    std::vector<double> ms;
    // One render more than asked for: the first is a warm-up whose time is dropped, though its
    // error still counts. With 10 frames, 11 are rendered and 10 kept.
    for (int i = 0; i <= o.frames; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const PF_Err err = host->Render(input, output).err;
      const auto t1 = std::chrono::steady_clock::now();
      if (err != PF_Err_NONE)
        throw RunError("bench: the module reported error " + ErrorName(err) + " rendering " +
                       f.name + "-bit frames");
      if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // For an even count this is the upper of the two middle values: with 10 frames, the sixth
    // fastest.
    const double median = ms[ms.size() / 2];
    // Milliseconds times 1000 are microseconds, and pixels per microsecond equal megapixels per
    // second: 1920x1080 in 10 ms is 207.36.
    const double mpix = static_cast<double>(w) * h / (median * 1e3);
    results.push_back({{"depth", f.name},
                       {"host", f.app == HostApp::PremierePro ? "premiere" : "ae"},
                       {"ms_per_frame", median},
                       {"ms_fastest", ms.front()},
                       {"mpix_per_s", mpix}});
  }

  if (o.json) {
    const nlohmann::json out = {
        {"size", Dims(w, h)}, {"threads", threadCount}, {"frames", o.frames}, {"results", results}};
    std::printf("%s\n", out.dump(2).c_str());
    return kExitOk;
  }
  std::printf("%s, %u thread%s, median of %d frames\n", Dims(w, h).c_str(), threadCount,
              threadCount == 1 ? "" : "s", o.frames);
  std::printf("%-6s %-9s %10s %10s\n", "depth", "host", "ms/frame", "Mpix/s");
  for (const auto& r : results)
    std::printf("%-6s %-9s %10.2f %10.1f\n", r["depth"].get<std::string>().c_str(),
                r["host"].get<std::string>().c_str(), r["ms_per_frame"].get<double>(),
                r["mpix_per_s"].get<double>());
  return kExitOk;
}

void AddBenchCommand(CLI::App& app) {
  // Shared ownership keeps the options alive after this function returns; parsing fills them later
  // and the callback holds a copy of the pointer.
  auto o = std::make_shared<BenchOptions>();
  auto* cmd = app.add_subcommand(
      "bench", "Time frames rendered in memory: Mpix/s and ms per frame for each depth");
  AddValueOptions(cmd, o->values);
  cmd->add_option("--size", o->size, "Frame size WxH (default 1920x1080)")->type_name("WxH");
  // Each --depth takes a single value, so several need the option repeated, as in "--depth 8
  // --depth 32f".
  cmd->add_option("--depth", o->depths, "8, 16, bgra8 or 32f (repeatable; default all)")
      ->allow_extra_args(false);
  cmd->add_option("--threads", o->threads, "Threads to use (default: all cores)")
      ->check(CLI::Range(1, 1024))
      ->type_name("N");
  cmd->add_option("--frames", o->frames, "Timed frames per depth (default 10)")->type_name("N");
  cmd->add_flag("--json", o->json, "Print as JSON");
  cmd->footer(
      "The frame is made in code (a test chart with soft detail and film grain); nothing is\n"
      "read or written. Example:\n  ovalith bench --size 3840x2160 --preset vignette.json "
      "--depth 8 --threads 4");
  // RunBench's return value is dropped here; its failures leave as exceptions.
  cmd->callback([o] { RunBench(*o); });
}

}  // namespace ovalith
