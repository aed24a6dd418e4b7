// The subcommands of `ovalith`, one file each in this folder (InfoCommand.cpp,
// RenderCommand.cpp, ControlsCommands.cpp for overlay and drag, MaskCommand.cpp,
// DemoCommand.cpp, BenchCommand.cpp, PreviewCommand.cpp, TrackCommand.cpp). Add*Command registers a
// subcommand with its options and help on the application; the command then runs from the parse
// with the options given. Run* runs it directly. Both throw UsageError or RunError
// (cli/files/Errors.h); main() turns those into messages and exit codes.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "cli/commands/Options.h"
#include "cli/video/VideoOptions.h"

namespace ovalith {

struct InfoOptions {
  bool json = false;
  std::string module;
  std::string in;  // an image: print the path a render of it takes
  std::string host, depth;
  ColorOptions color;
};
void RunInfo(const InfoOptions& o);
void AddInfoCommand(CLI::App& app);

struct RenderOptions {
  ValueOptions values;
  std::string in, out;
  std::string savePreset;
  std::string saveCdl;  // FILE[#SIDE]: a .ccc, .cdl or .cc (see ParseCdlTarget)
  std::string host;     // "", "ae", "premiere"
  std::string depth;    // "", "8", "16", "32f"
  int downsample = 1;
  unsigned threads = 0;
  std::string frames;
  bool force = false;
  VideoOptions video;
  OutputChoice output;  // --data-type, --compression, --quality
  bool skipExisting = false;
  bool keepGoing = false;
  bool progress = false;  // draw the progress bar also when stderr is no terminal
  bool relative = false;  // --save-preset's geometry as percentages of the frame
  std::string follow;     // "face" or X,Y[@FRAME]: the origin keyed on a tracked subject

  std::string followMethod;  // --follow-method: csrt or kcf (empty: csrt)
  std::string followBox;     // --follow-box WxH (empty: the default box)
};
void RunRender(const RenderOptions& o);
void AddRenderCommand(CLI::App& app);
// --follow: tracks the subject through O.in (TrackCommand.cpp) and keys the origin of A on it;
// PAR above 0 overrides the pixel aspect.
void FollowInRender(Animation& a, const RenderOptions& o, double par);

// `ovalith track` (TrackCommand.cpp).
void AddTrackCommand(CLI::App& app);

struct OverlayOptions {
  ValueOptions values;
  std::string in, out;
  std::string window = "layer";
  double zoom = 1;
  bool noRender = false;
  bool force = false;
  std::string frameFile;  // SVG: the frame as a PNG beside it
  long long frame = 0;    // the frame whose key values are shown
};
void RunOverlay(const OverlayOptions& o);
void AddOverlayCommand(CLI::App& app);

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
  long long frame = 0;     // keyed values get their key on this frame
  std::string savePreset;  // the values after the drag, keys and all
  bool relative = false;   // --save-preset's geometry as percentages of the layer
};
void RunDrag(const DragOptions& o);
void AddDragCommand(CLI::App& app);

struct MaskOptions {
  ValueOptions values;
  std::string in;
  std::string size;  // WxH, instead of IN
  std::string out;
  std::string depth;  // "8", "16", "32f"; "" from OUT's format
  bool asAlpha = false;
  bool force = false;
  long long frame = 0;  // of a clip or sequence IN, and of the keys
  std::string frames;   // FIRST-LAST: a matte for each frame, OUT a frame pattern
};
void RunMask(const MaskOptions& o);
void AddMaskCommand(CLI::App& app);

// "ovalith 1.2.0" and the module's version, for --version.
std::string VersionText();

struct DemoOptions {
  std::string dir = "ovalith-demo";
  std::string module;
};
void RunDemo(const DemoOptions& o);
void AddDemoCommand(CLI::App& app);

// `ovalith farm submit|status|resume` (FarmCommand.cpp).
void AddFarmCommand(CLI::App& app);

}  // namespace ovalith
