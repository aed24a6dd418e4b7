// `ovalith bench`: renders frames in memory through the module and the headless host and
// prints Mpix/s and ms per frame for each frame kind, so a user can size a machine for a job.
// The frame is made in code (MakeBenchImage); nothing is read or written.
#pragma once

#include <string>
#include <vector>

#include "cli/commands/Commands.h"
#include "cli/image/Images.h"
#include "headless/Headless.h"

namespace ovalith {

struct BenchOptions {
  ValueOptions values;              // --preset, --set, --par, --module
  std::string size = "1920x1080";   // WxH
  std::vector<std::string> depths;  // "8", "16", "bgra8", "32f"; empty: all four
  unsigned threads = 0;             // 0: one per hardware thread
  int frames = 10;                  // timed frames per kind, after one untimed frame
  bool json = false;
};
// Returns the exit code; throws UsageError / RunError like the other commands.
int RunBench(const BenchOptions& o);
void AddBenchCommand(CLI::App& app);

// A frame that looks like footage to the renderer: the test chart with soft, low-frequency
// detail and film grain, so that nearly every pixel has a colour of its own (a smooth gradient
// has few colours and flatters any cache or table). RGBA at DEPTH (16 bits at file scale).
// The same size always gives the same pixels.
Image MakeBenchImage(int width, int height, Depth depth);

// One kind of frame a host delivers, named as --depth takes it.
struct BenchFormat {
  const char* name;  // "8", "16", "bgra8", "32f"
  headless::HostApp app;
  headless::PixelKind kind;
  Depth depth;  // of the Image the frame is made from
};
const std::vector<BenchFormat>& BenchFormats();

// IMAGE (RGBA at format.depth) as the host's frame of format.kind (16 bits: white 32768).
headless::Frame ToHostFrame(const Image& image, const BenchFormat& format);

}  // namespace ovalith
