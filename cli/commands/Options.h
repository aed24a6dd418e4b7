// What the commands share on the command line: the value options (--set, --preset, --par,
// --module, --max-pixels), --host and --depth of render and preview, the viewer options of
// overlay and drag, the parsers of their texts, the layer a command works on (host, depth, pixel
// aspect, downsampling, threads, size; read from the command line once and decided in
// ResolveLayer), and the one refusal of an output that names the input.
// Parsers throw UsageError naming the option and showing a good value.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/image/ColorSpaces.h"
#include "cli/image/Images.h"
#include "cli/module/Animation.h"
#include "cli/module/Keys.h"
#include "cli/module/Module.h"

namespace ovalith {

struct ValueOptions {
  std::vector<std::string> sets;                // KEY=VALUE
  std::string preset;                           // applied first; --set wins over it
  std::string par;                              // pixel aspect ratio NUM/DEN; "" the file's own
  std::string module;                           // --module
  std::uint64_t maxPixels = kDefaultMaxPixels;  // larger input images are refused
  // Colour spaces and CDL files (AddColorOptions); commands without them grade the file's own
  // numbers.
  ColorOptions color;
  std::string cdlIn, cdlOut;   // FILE[#ID]
  std::string cdlSat = "map";  // "map" or "ignore"
};

// Registers the value options on CMD; WITHPAR adds --par.
void AddValueOptions(CLI::App* cmd, ValueOptions& v, bool withPar = true);
void AddModuleOption(CLI::App* cmd, std::string& module);
// --colorspace-in, --working-space, --colorspace-out and --ocio; AddColorOptions adds --cdl-in,
// --cdl-out and --cdl-sat to them.
void AddColorSpaceOptions(CLI::App* cmd, ColorOptions& color);
void AddColorOptions(CLI::App* cmd, ValueOptions& v);
// --window layer|comp and --zoom.
void AddWindowOptions(CLI::App* cmd, std::string& window, double& zoom);
// --host ae|premiere and --depth 8|16|32f, as render and preview read them (ResolveLayer).
void AddHostDepthOptions(CLI::App* cmd, std::string& host, std::string& depth);
// The help text on keys and their values, made from the key table.
std::string KeysHelp();

// The module's defaults, then the preset, then the CDL files (a warning on stderr where a
// saturation is mapped), then each --set, all checked against KEYS. A still
// --set replaces the key's keys; the keys a key is given on the command line replace those of
// the preset for that key. Times of keys wait for Animation::ResolveTimes.
Animation BuildAnimation(const KeyTable& keys, const ValueOptions& v);
// The values of FRAME on a layer of WIDTH x HEIGHT, for a command of one frame: a time of a key
// is a UsageError, as WHAT (the input) is no clip.
Settings StillSettings(Animation a, int width, int height, long long frame,
                       const std::string& what);
// --frame N of the commands that show one frame (overlay, drag).
void AddFrameOption(CLI::App* cmd, long long& frame);
PF_RationalScale ParsePar(const std::string& text);  // "2/1" or "2"
// --par when given, else the file's own pixel aspect ratio (INFO may be null: square).
PF_RationalScale ChoosePar(const std::string& text, const ImageInfo* info);
PF_Point ParsePoint(const char* option, const std::string& text);  // whole pixels "X,Y"
void ParseSize(const std::string& text, int& w, int& h);           // "WIDTHxHEIGHT"

// What the command line says about the layer, read once: host and depth as given ("" = from
// the input), --par parsed (none = the input's own), the downsampling and the thread count.
// LayerChoiceOf throws the UsageError of a bad --par, so a command can take it before any work.
struct LayerChoice {
  std::string host;   // "", "ae", "premiere"
  std::string depth;  // "", "8", "16", "32f"
  std::optional<PF_RationalScale> par;
  int downsample = 1;
  unsigned threads = 0;
  ColorOptions color;
};
LayerChoice LayerChoiceOf(const ValueOptions& v, const std::string& host = "",
                          const std::string& depth = "", int downsample = 1, unsigned threads = 0);

// The layer a command renders or draws, decided in one place: host and depth as given, the
// rest from the input (UsageError for a host that has no such depth), the pixel aspect (--par,
// else the input's own, else square), the downsampling, the threads and the full size. INPUT is
// the probed file, or null for a layer with no file (--size, a chart): then the depth is 8-bit
// unless given, the pixels square unless --par says otherwise, and the full size is left at 0
// for the caller to set. The colour pipeline is planned from the colour options and the space
// INPUT declares.
RenderSetup ResolveLayer(const LayerChoice& choice, const ImageInfo* input);

// A command that takes its layer from IN or --size WxH: UsageError naming COMMAND unless
// exactly one is given.
void RequireInOrSize(const char* command, const std::string& in, const std::string& size);

// UsageError when OUTPUT names the file INPUT (WritePlan's check of one output against one
// input, for writers that plan nothing else); OPTION is how the output was given ("OUT",
// "--out", "--save-preset").
void RefuseInputAsOutput(const std::string& input, const std::string& output,
                         const std::string& option);

// What to say when CLI11 refuses ARGS (the words after the program's name), when the cause is
// one a user can act on: an unknown command (with the nearest one), a parameter key given as an
// option ("use --set feather=300", the keys in the order given), or a misspelt option (with the
// nearest real one). One message per cause, without the "ovalith: " prefix; empty when the cause
// is another, and CLI11's own message stands.
std::vector<std::string> ExplainRefusal(const CLI::App& app, const std::vector<std::string>& args);
// The word of WORDS that TYPED is a slip of the keyboard away from (one edit, a swap of two
// neighbours counting as one, per five letters), or "" when none is that close.
std::string NearestWord(std::string_view typed, const std::vector<std::string>& words);

// The handles by id, as drag prints them: 1 "top_left" ... 10 "mix"; "" for any other id.
std::string HandleName(int id);

}  // namespace ovalith
