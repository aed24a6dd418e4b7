// The subcommands of `ovalith`, each taking its parsed options. They throw UsageError or
// RunError (Errors.h); main() turns those into messages and exit codes.
#pragma once

#include <string>
#include <vector>

#include "VideoOptions.h"

namespace ovalith {

// Options every command that sets values shares.
struct ValueOptions {
  std::vector<std::string> sets;  // KEY=VALUE
  std::string preset;             // applied first; --set wins over it
  std::string par = "1/1";        // pixel aspect ratio NUM/DEN
  std::string module;             // --module
};

struct InfoOptions {
  bool json = false;
  std::string module;
  std::string in;  // a video: what a render of it would do
};
void RunInfo(const InfoOptions& o);

struct RenderOptions {
  ValueOptions values;
  std::string in, out;
  std::string savePreset;
  std::string host;   // "", "ae", "premiere"
  std::string depth;  // "", "8", "16", "32f"
  int downsample = 1;
  unsigned threads = 0;
  std::string frames;
  bool force = false;
  VideoOptions video;
};
void RunRender(const RenderOptions& o);

struct OverlayOptions {
  ValueOptions values;
  std::string in, out;
  std::string window = "layer";
  double zoom = 1;
  bool noRender = false;
  bool force = false;
};
void RunOverlay(const OverlayOptions& o);

struct DragOptions {
  ValueOptions values;
  std::string in;
  std::string size;  // WxH, instead of IN
  std::string at;
  std::vector<std::string> to;
  std::string window = "layer";
  double zoom = 1;
  bool json = false;
  std::string out;
  bool force = false;
};
void RunDrag(const DragOptions& o);

struct DemoOptions {
  std::string dir = "ovalith-demo";
  std::string module;
};
void RunDemo(const DemoOptions& o);

}  // namespace ovalith
