// The effect module as the command uses it, through the headless host: loading, what the
// module declares about itself, and rendering an Image with a set of values.
//
// A render goes as a host sends it: global setup and parameter setup once per Host, then the
// values of the Settings set by index, the input converted into the host's world for the chosen
// host and depth, PF_Cmd_RENDER, and the output converted back. 16-bit worlds hold white at
// 32768; files and Images at 65535 (headless/FrameRgba.h converts between them).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/image/ColorSpaces.h"
#include "cli/image/Images.h"
#include "cli/module/Keys.h"
#include "headless/Headless.h"

namespace ovalith {

// The module path: --module if given, else $OVALITH_MODULE, else the module beside this
// command (installed: PREFIX/lib/ovalith/Ovalith.so; in the build tree: build/effect/).
std::string ModulePath(const std::string& option);

// A module as the command uses it: the library and the key table made from its own
// registrations. Values are read and written only through a table, and a table comes only
// from a module (or from registrations, in tests), so nothing can reach for keys before the
// module that defines them has loaded.
struct LoadedModule {
  std::shared_ptr<headless::Module> module;
  KeyTable keys;
};

// Loads the module and builds its key table (KeyTable::Build); RunError naming the file when
// it cannot be loaded or does not fit the command's keys.
LoadedModule LoadModule(const std::string& path);

// A host with global and parameter setup done, whose parameters match the key table.
// RunError when setup fails or the module registers parameters the table does not know.
std::unique_ptr<headless::Host> NewHost(const LoadedModule& module, headless::HostApp app);

// What HOST's module registered (after parameter setup), as CheckAgainstModule reads it.
std::vector<RegisteredParam> DescribeRegistrations(const headless::Host& host);

// One registered parameter described for people and for programs (`info`, the preview's
// controls): its kind, its default and its range as text and as JSON values, and what the key
// table checks of it. KEY (may be null) names a popup's choices.
struct ParamDescription {
  const char* kind = "unknown";  // "popup", "slider", "checkbox", "point", "angle", "group",
                                 // "group end", "layer"
  std::string defaultText;       // "ellipse", "0.5", "on", "50%,50%", "30"; "" for the others
  nlohmann::ordered_json defaultValue;  // number, boolean, [x%, y%] or the text
  std::string rangeText;                // "ellipse|box", "0 to 1", "on|off", "degrees", ...
  std::optional<double> min, max;       // sliders
  std::vector<std::string> choices;     // popups, as the host lists them
  RegisteredParam registered;           // as CheckAgainstModule reads it
};
ParamDescription DescribeParam(int index, const PF_ParamDef& def, const KeySpec* key);

// The module's on-screen handles, by the id its click handling reports (1..10): the name
// drag prints, the label a page shows and the parameters a drag of it writes.
struct HandleInfo {
  const char* name;     // "top_left" ... "mix"
  const char* label;    // "Top-left corner"
  const char* changes;  // "Width, Height"
};
// Null for any other id (0: the click hit no handle).
const HandleInfo* HandleOf(int id);

struct RenderSetup {
  headless::HostApp app = headless::HostApp::AfterEffects;
  Depth depth = Depth::U8;  // 8 and 16 for After Effects; 8 and 32f for Premiere Pro
  int downsample = 1;       // the input is already reduced; the point is divided by it
  PF_RationalScale par{1, 1};
  unsigned threads = 0;  // 0: one per hardware thread
  int fullWidth = 0;     // the layer at full resolution, for the default origin
  int fullHeight = 0;
  // The colour spaces the effect grades between; null or inactive: the file's own numbers.
  std::shared_ptr<const ColorPipeline> color;
};

// "After Effects 16-bit", "Premiere Pro 32f".
std::string SetupName(const RenderSetup& setup);

// Sets every value of S on HOST as the host hands it to the effect: popups, checkboxes and
// sliders as they are, the angle in degrees (16.16 on the way in), the origin in layer pixels
// of the (reduced) layer: the given point or the layer's centre, divided by the downsampling.
void ApplySettings(headless::Host& host, const KeyTable& keys, const Settings& s,
                   const RenderSetup& setup);

// Takes a value the module wrote (by an on-screen drag) back into S, in the units of Settings.
void StoreValue(const KeyTable& keys, Settings& s, int index, const PF_ParamDef& def);

// INPUT into the host's world IN, converted into the working space when setup.color asks for
// it; and the world OUT back into RESULT's buffer (already sized), converted out of it.
// RenderImage and the workers' kept worlds (render/KeptWorlds.h) share them.
void LoadWorld(headless::Frame& in, const Image& input, const RenderSetup& setup);
void UnloadWorld(const headless::Frame& out, Image& result, const RenderSetup& setup);

// Renders INPUT (at setup.depth) into a new Image of the same size and depth, converted into
// the working space and out of it when setup.color asks for it. RunError when the module
// reports an error; `what` names the frame in that message.
Image RenderImage(headless::Host& host, const KeyTable& keys, const Image& input, const Settings& s,
                  const RenderSetup& setup, const std::string& what);

// The module's self-description, for `ovalith info`.
struct ModuleInfo {
  std::string path;
  std::string about;  // the about text, carriage return as a line break
  A_u_long version = 0;
  PF_OutFlags flags = 0;
  std::vector<headless::ParamRegistration> params;
};
ModuleInfo ReadModuleInfo(const std::shared_ptr<headless::Module>& module);

// A host error code with its name, "516 (PF_Err_BAD_CALLBACK_PARAM)".
std::string ErrorName(PF_Err err);

}  // namespace ovalith
