/*
 * Carries out the tool's commands: describing the effect module or a video, rendering images and
 * sequences, drawing the effect's handles over a frame, replaying a click and drag, and writing a
 * demo. Option text becomes Settings and a RenderSetup (host, depth, size, pixel aspect); the
 * module is then loaded into a simulated host, which renders and answers events. Bad options and
 * unusable targets are refused before the module is loaded, so a mistake costs no rendering.
 * Refusals are thrown as UsageError or RunError and are not caught here. The host carries state
 * between calls: settings must be applied to it before an overlay is drawn or a click is sent.
 */
#include "Commands.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Chart.h"
#include "DemoPreset.h"
#include "Effect.h"
#include "Errors.h"
#include "Frames.h"
#include "Images.h"
#include "Keys.h"
#include "Overlay.h"
#include "Presets.h"
#include "Runner.h"
#include "VideoInfo.h"
#include "VideoRender.h"

namespace ovalith {
namespace fs = std::filesystem;
using headless::HostApp;

namespace {

// ---- shared option handling ---------------------------------------------------------------

bool ParsePositive(std::string_view s, long& out) {
  // from_chars takes no leading space or plus sign and reports overflow in ec. Comparing p with
  // the end refuses trailing text, so "12a" fails although 12 was read. The result may be stored
  // in out even when the check fails, as with "-5", so callers use it only after true.
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size() && out > 0;
}

// Without a slash the denominator stays 1, so "2" and "2/1" give the same ratio. With one, both
// sides must be whole numbers above zero, which rules out division by zero later.
PF_RationalScale ParsePar(const std::string& text) {
  const size_t slash = text.find('/');
  long num = 0, den = 1;
  const bool ok = slash == std::string::npos
                      ? ParsePositive(text, num)
                      : ParsePositive(std::string_view(text).substr(0, slash), num) &&
                            ParsePositive(std::string_view(text).substr(slash + 1), den);
  // The cap on both parts keeps the casts to the host's integer types below from losing digits.
  if (!ok || num > 1000000 || den > 1000000)
    throw UsageError("--par " + text +
                     ": expected NUM/DEN with positive whole numbers, e.g. --par 2/1");
  return {static_cast<A_long>(num), static_cast<A_u_long>(den)};
}

// Whole frame pixels "X,Y".
PF_Point ParsePoint(const char* option, const std::string& text) {
  const size_t comma = text.find(',');
  long x = 0, y = 0;
  // Unlike ParsePositive this accepts zero and negative numbers, since a point may lie outside the
  // frame. The plus sign is removed first because from_chars does not accept one. Both limits are
  // exclusive.
  const auto whole = [](std::string_view s, long& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size() && out > -1000000 &&
           out < 1000000;
  };
  // The split is at the first comma, so "1,2,3" is refused: its second half, "2,3", is not read to
  // the end.
  if (comma == std::string::npos || !whole(std::string_view(text).substr(0, comma), x) ||
      !whole(std::string_view(text).substr(comma + 1), y))
    throw UsageError(std::string(option) + " " + text +
                     ": expected X,Y in whole frame pixels, e.g. " + option + " 960,540");
  return {static_cast<A_long>(x), static_cast<A_long>(y)};
}

// The sizes are stored only after both halves pass; on a refusal the caller's w and h keep their
// values.
void ParseSize(const std::string& text, int& w, int& h) {
  const size_t x = text.find('x');
  long a = 0, b = 0;
  if (x == std::string::npos || !ParsePositive(std::string_view(text).substr(0, x), a) ||
      !ParsePositive(std::string_view(text).substr(x + 1), b) || a > 30000 || b > 30000)
    throw UsageError("--size " + text +
                     ": expected WIDTHxHEIGHT from 1 to 30000, e.g. --size 1920x1080");
  w = static_cast<int>(a);
  h = static_cast<int>(b);
}

// Names of the handles by id, as the drag command prints them.
const char* const kHandleNames[10] = {
    "top_left",     "top_right",     "bottom_left", "bottom_right",   "rotation",
    "feather_left", "feather_right", "feather_top", "feather_bottom", "mix"};

// Later steps win: defaults fill every value, the preset replaces those it names, and the single
// assignments come last, in the order given. Applying the preset after them would undo what the
// user typed.
Settings BuildSettings(const ValueOptions& v) {
  Settings s = Settings::Defaults();
  if (!v.preset.empty()) LoadPreset(s, v.preset);
  for (const std::string& a : v.sets) ApplyAssignment(s, a);
  return s;
}

// Every text but "8" and "16" means float here, so nothing is refused: the text has to be checked
// before it gets this far.
Depth DepthFromText(const std::string& d) {
  return d == "8" ? Depth::U8 : d == "16" ? Depth::U16 : Depth::F32;
}

// Host and depth: what the user asked for, the rest from the input file.
RenderSetup ChooseSetup(const std::string& hostText, const std::string& depthText,
                        const ImageInfo& info) {
  // Depth is settled first, because without --host the host follows from it. With neither option,
  // a 16-bit file gives After Effects at 16 bits and a float file gives Premiere Pro at 32f. Only
  // the host and depth are set; size, pixel aspect and downsampling are left to the caller.
  RenderSetup setup;
  const bool premiere = hostText == "premiere";
  if (!depthText.empty()) {
    setup.depth = DepthFromText(depthText);
  } else if (premiere && info.depth == Depth::U16) {
    setup.depth = Depth::F32;  // Premiere Pro has no 16-bit frames; float holds every level
  } else {
    setup.depth = info.depth;
  }
  if (hostText.empty())
    setup.app = setup.depth == Depth::F32 ? HostApp::PremierePro : HostApp::AfterEffects;
  else
    setup.app = premiere ? HostApp::PremierePro : HostApp::AfterEffects;

  // Reached with --host ae and a float depth. When --depth is absent that depth came from the
  // file, so the message names the input as the cause.
  if (setup.app == HostApp::AfterEffects && setup.depth == Depth::F32)
    throw UsageError(std::string("After Effects renders 8-bit and 16-bit frames only") +
                     (depthText.empty() ? " (the input is float)" : "") +
                     ": add --depth 16, or render with --host premiere");
  // Only an explicit --depth 16 with --host premiere gets here: without --depth, a 16-bit input
  // was already raised to float above.
  if (setup.app == HostApp::PremierePro && setup.depth == Depth::U16)
    throw UsageError(
        "Premiere Pro renders 8-bit and 32f frames only: use --depth 8 or --depth "
        "32f, or --host ae");
  return setup;
}

// ---- info ---------------------------------------------------------------------------------

const char* TypeName(PF_ParamType t) {
  switch (t) {
    case PF_Param_POPUP:
      return "popup";
    case PF_Param_FLOAT_SLIDER:
      return "slider";
    case PF_Param_CHECKBOX:
      return "checkbox";
    case PF_Param_POINT:
      return "point";
    case PF_Param_ANGLE:
      return "angle";
    case PF_Param_GROUP_START:
      return "group";
    case PF_Param_GROUP_END:
      return "group end";
    case PF_Param_LAYER:
      return "layer";
    default:
      return "unknown";
  }
}

// Splits the module's own menu text at the bars and stops at the declared number of choices:
// "A|B|C" with a count of 2 gives A and B. A null pointer gives an empty list.
std::vector<std::string> Choices(const PF_ParamDef& def) {
  std::vector<std::string> out;
  std::string all = def.u.pd.u.namesptr ? def.u.pd.u.namesptr : "";
  std::stringstream ss(all);
  for (std::string c;
       std::getline(ss, c, '|') && static_cast<int>(out.size()) < def.u.pd.num_choices;)
    out.push_back(c);
  return out;
}

std::string DefaultText(const PF_ParamDef& def, const KeySpec* key) {
  switch (def.param_type) {
    case PF_Param_POPUP: {
      const int c = def.u.pd.dephault;
      // Popup values count from 1 and the key's names from 0, hence c - 1. Without a key, or with
      // a value outside its names, the bare number is shown.
      if (key && c >= 1 && c <= key->choiceCount) return key->names[c - 1];
      return std::to_string(c);
    }
    case PF_Param_FLOAT_SLIDER:
      return FormatNumber(def.u.fs_d.dephault);
    case PF_Param_CHECKBOX:
      return def.u.bd.dephault ? "on" : "off";
    case PF_Param_POINT:
      // Point defaults are fixed-point percentages of the layer, not pixels: 50 percent is stored
      // as 50 * 65536 = 3276800. Values the user gives are layer pixels, as RangeOf says.
      return FormatNumber(FIX_2_FLOAT(def.u.td.x_dephault)) + "%," +
             FormatNumber(FIX_2_FLOAT(def.u.td.y_dephault)) + "%";
    case PF_Param_ANGLE:
      return FormatNumber(FIX_2_FLOAT(def.u.ad.dephault));
    default:
      return "";
  }
}

// For a popup this lists the names a user can type, taken from the key table, not the labels of
// the module's menu. Without a key the result is empty.
std::string RangeOf(const PF_ParamDef& def, const KeySpec* key) {
  switch (def.param_type) {
    case PF_Param_POPUP: {
      std::string r;
      for (int i = 0; key && i < key->choiceCount; ++i)
        r += std::string(i ? "|" : "") + key->names[i];
      return r;
    }
    case PF_Param_FLOAT_SLIDER:
      return FormatNumber(def.u.fs_d.valid_min) + " to " + FormatNumber(def.u.fs_d.valid_max);
    case PF_Param_CHECKBOX:
      return "on|off";
    case PF_Param_POINT:
      return "X,Y layer pixels";
    case PF_Param_ANGLE:
      return "degrees";
    default:
      return "";
  }
}

struct FlagName {
  PF_OutFlags bit;
  const char* name;
};
// Flags listed here print by name; a set bit missing from the table still shows up by number in
// FlagNames.
constexpr FlagName kFlags[] = {
    {PF_OutFlag_DISPLAY_ERROR_MESSAGE, "PF_OutFlag_DISPLAY_ERROR_MESSAGE"},
    {PF_OutFlag_PIX_INDEPENDENT, "PF_OutFlag_PIX_INDEPENDENT"},
    {PF_OutFlag_CUSTOM_UI, "PF_OutFlag_CUSTOM_UI"},
    {PF_OutFlag_DEEP_COLOR_AWARE, "PF_OutFlag_DEEP_COLOR_AWARE"},
    {PF_OutFlag_SEND_UPDATE_PARAMS_UI, "PF_OutFlag_SEND_UPDATE_PARAMS_UI"},
};

std::vector<std::string> FlagNames(PF_OutFlags flags) {
  std::vector<std::string> names;
  // Each named bit is cleared once found, so what remains is exactly the bits without a name. A
  // leftover value of 8 prints as "bit 3". The unsigned type keeps the test of bit 31 well
  // defined.
  auto rest = static_cast<A_u_long>(flags);
  for (const FlagName& f : kFlags)
    if (rest & static_cast<A_u_long>(f.bit)) {
      names.push_back(f.name);
      rest &= ~static_cast<A_u_long>(f.bit);
    }
  for (int b = 0; b < 32; ++b)
    if (rest & (1u << b)) names.push_back("bit " + std::to_string(b));
  return names;
}

std::string Hex(A_u_long v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// Formats other than these two are printed as their hex code, so an unexpected declaration stays
// visible.
std::string FormatName(PrPixelFormat f) {
  if (f == PrPixelFormat_BGRA_4444_32f) return "BGRA_4444_32f";
  if (f == PrPixelFormat_BGRA_4444_8u) return "BGRA_4444_8u";
  return Hex(f);
}

}  // namespace

void RunInfo(const InfoOptions& o) {
  // With an input named, this describes the video and returns before the module is loaded. The two
  // empty texts make ChooseSetup answer as for a render without --host and --depth.
  if (!o.in.empty())
    return PrintVideoInfo(o.in, o.json, [](const ImageInfo& i) { return ChooseSetup("", "", i); });
  const auto module = LoadModule(ModulePath(o.module));
  const ModuleInfo info = ReadModuleInfo(module);
  // The pixel formats are asked of a Premiere Pro host, and only after its global setup has run.
  headless::Host premiere(module, HostApp::PremierePro);
  premiere.GlobalSetup();
  const std::vector<PrPixelFormat> formats = premiere.DeclaredPixelFormats();

  // The packed version holds, from the top, three bits of major, four of minor, four of bug
  // version, two of stage and nine of build. 591365 is 1 << 19, 2 << 15, 3 << 9 and 5 added up,
  // which prints as 1.2, bug version 0, stage release, build 5. The mask of 3 on the stage keeps
  // the index within the four names.
  const A_u_long v = info.version;
  const std::string versionText =
      std::to_string((v >> 19) & 7) + "." + std::to_string((v >> 15) & 15);
  static const char* const kStages[] = {"develop", "alpha", "beta", "release"};
  const std::string versionDetail = "bug version " + std::to_string((v >> 11) & 15) + ", stage " +
                                    kStages[(v >> 9) & 3] + ", build " + std::to_string(v & 511);

  if (o.json) {
    nlohmann::ordered_json doc;
    doc["module"] = info.path;
    doc["about"] = info.about;
    doc["version"] = {{"text", versionText}, {"packed", v}, {"hex", Hex(v)}};
    doc["flags"] = {{"value", info.flags},
                    {"hex", Hex(static_cast<A_u_long>(info.flags))},
                    {"names", FlagNames(info.flags)}};
    std::vector<std::string> fmts;
    for (auto f : formats) fmts.push_back(FormatName(f));
    doc["premiere_pixel_formats"] = fmts;
    auto params = nlohmann::ordered_json::array();
    std::string group;
    for (size_t i = 0; i < info.params.size(); ++i) {
      const PF_ParamDef& def = info.params[i].def;
      // The list starts at 0 but parameter indices start at 1. Group starts and ends take an index
      // too, so the count must run on over entries that print nothing.
      const int index = static_cast<int>(i) + 1;
      if (def.param_type == PF_Param_GROUP_END) {
        // One group name is kept, not a stack, so this relies on groups not being nested.
        group.clear();
        continue;
      }
      const KeySpec* key = KeyAtIndex(index);
      nlohmann::ordered_json p;
      p["index"] = index;
      // A parameter without a key is written as JSON null, so readers of the output find the field
      // in every entry.
      p["key"] = key ? nlohmann::ordered_json(key->key) : nlohmann::ordered_json();
      p["label"] = def.name;
      p["type"] = TypeName(def.param_type);
      p["disk_id"] = def.uu.id;
      if (def.param_type == PF_Param_GROUP_START) {
        group = def.name;
      } else {
        p["group"] = group.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(group);
        p["default"] = DefaultText(def, key);
        if (def.param_type == PF_Param_FLOAT_SLIDER) {
          p["min"] = def.u.fs_d.valid_min;
          p["max"] = def.u.fs_d.valid_max;
        }
        if (def.param_type == PF_Param_POPUP) p["choices"] = Choices(def);
        // "choices" holds the module's menu labels and "names" the words accepted as values; the
        // latter needs a key. Only the first choiceCount names are in use, so the rest of the
        // array is left out.
        if (def.param_type == PF_Param_POPUP && key) {
          std::vector<std::string> names(key->names.begin(), key->names.begin() + key->choiceCount);
          p["names"] = names;
        }
      }
      params.push_back(p);
    }
    doc["parameters"] = params;
    std::cout << doc.dump(2) << "\n";
    return;
  }

  std::cout << info.about << "\n\n";
  std::cout << "version  " << versionText << " (packed " << Hex(v) << ": " << versionDetail
            << ")\n";
  std::cout << "flags    " << Hex(static_cast<A_u_long>(info.flags));
  for (const std::string& n : FlagNames(info.flags)) std::cout << "\n         " << n;
  std::cout << "\npixel formats declared to Premiere Pro: ";
  for (size_t i = 0; i < formats.size(); ++i)
    std::cout << (i ? ", " : "") << FormatName(formats[i]);
  std::cout << "\nmodule   " << info.path
            << "\n\nparameters, as the effect controls panel lists them:\n";
  // snprintf cuts a row at 255 characters, its newline included, so longer labels or ranges need a
  // larger buffer.
  char line[256];
  std::snprintf(line, sizeof line, "  %-18s %-24s %-9s %-10s %7s  %s\n", "KEY", "LABEL", "TYPE",
                "DEFAULT", "DISK ID", "RANGE");
  std::cout << line;
  bool inGroup = false;
  for (size_t i = 0; i < info.params.size(); ++i) {
    const PF_ParamDef& def = info.params[i].def;
    const int index = static_cast<int>(i) + 1;
    if (def.param_type == PF_Param_GROUP_END) {
      inGroup = false;
      continue;
    }
    const KeySpec* key = KeyAtIndex(index);
    if (def.param_type == PF_Param_GROUP_START) {
      std::snprintf(line, sizeof line, "  %-18s %-24s %-9s %-10s %7d\n", "", def.name, "group", "",
                    def.uu.id);
      inGroup = true;
    } else {
      // The indent for group members is part of the label, so it takes two of that column's 24
      // characters and the columns after it stay aligned.
      const std::string label = std::string(inGroup ? "  " : "") + def.name;
      std::snprintf(line, sizeof line, "  %-18s %-24s %-9s %-10s %7d  %s\n",
                    key ? key->key.c_str() : "-", label.c_str(), TypeName(def.param_type),
                    DefaultText(def, key).c_str(), def.uu.id, RangeOf(def, key).c_str());
    }
    std::cout << line;
  }
}

void RunRender(const RenderOptions& o) {
  // Settings and pixel aspect are parsed before the branch, so a video render refuses the same bad
  // values as an image render.
  const Settings settings = BuildSettings(o.values);
  const PF_RationalScale par = ParsePar(o.values.par);
  if (IsVideoRender(o))
    return RenderVideo(o, settings, par,
                       [&](const ImageInfo& i) { return ChooseSetup(o.host, o.depth, i); });
  const FramePattern inPattern(o.in), outPattern(o.out);

  std::vector<FrameJob> jobs;
  // Without --frames there is one job, numbered 0, with the paths as given. A pattern in either
  // path is refused then, as it would be taken for a literal file name.
  if (o.frames.empty()) {
    if (inPattern.IsSequence() || outPattern.IsSequence())
      throw UsageError(
          "'" + (inPattern.IsSequence() ? o.in : o.out) +
          "' holds a frame-number pattern: add --frames FIRST-LAST, e.g. --frames 1-24");
    jobs.push_back({0, o.in, o.out});
  } else {
    if (!inPattern.IsSequence() || !outPattern.IsSequence())
      throw UsageError(
          "--frames needs a frame-number pattern in both IN and OUT, e.g. "
          "shot.####.exr out.####.exr");
    const FrameRange range = ParseFrameRange(o.frames);
    // The range includes both ends: 1-24 makes 24 jobs.
    for (int f = range.first; f <= range.last; ++f)
      jobs.push_back({f, inPattern.Path(f), outPattern.Path(f)});
  }

  // Everything that can be refused is refused before the first frame is written.
  for (const FrameJob& j : jobs) {
    if (SameFile(j.in, j.out))
      throw UsageError("OUT '" + j.out +
                       "' is the input file: ovalith never overwrites its "
                       "input; choose another OUT");
    // With an error code, a path that cannot be examined counts as absent and gets the message
    // below instead of a filesystem exception.
    std::error_code ec;
    if (!fs::exists(j.in, ec))
      throw RunError("IN '" + j.in + "' does not exist" +
                     (jobs.size() > 1 ? " (frame " + std::to_string(j.frame) + ")" : "") +
                     ": check the path" + (jobs.size() > 1 ? " and --frames" : ""));
    CheckTarget(j.out, o.force);
  }
  // One look is enough, since the outputs of a sequence all come from the same pattern.
  CheckImageFormat(jobs.front().out);
  if (!o.savePreset.empty()) CheckTarget(o.savePreset, o.force);
  if (!o.savePreset.empty())
    for (const FrameJob& j : jobs)
      if (SameFile(o.savePreset, j.in) || SameFile(o.savePreset, j.out))
        throw UsageError("--save-preset '" + o.savePreset +
                         "' names an image of this render: "
                         "choose a .json file");

  // Only the first frame is probed, and its depth decides host and depth for the whole run. A
  // sequence is therefore rendered with one setup even if later files differ.
  const ImageInfo first = ProbeImage(jobs.front().in);
  RunPlan plan;
  plan.settings = settings;
  plan.setup = ChooseSetup(o.host, o.depth, first);
  plan.setup.downsample = o.downsample;
  plan.setup.par = par;
  plan.threads = o.threads;
  plan.force = o.force;
  // Progress is for a person watching: it is off for a single image and when stderr goes to a file
  // or pipe.
  plan.progress = jobs.size() > 1 && ::isatty(STDERR_FILENO);

  const auto module = LoadModule(ModulePath(o.values.module));
  // The preset is written after the module has loaded, so a bad module path leaves no file behind,
  // and before rendering, so a failed frame does not lose it.
  if (!o.savePreset.empty()) WriteText(PresetText(settings), o.savePreset, o.force);
  RenderFrames(module, jobs, plan);
}

void RunOverlay(const OverlayOptions& o) {
  const Settings settings = BuildSettings(o.values);
  const PF_RationalScale par = ParsePar(o.values.par);
  if (SameFile(o.in, o.out))
    throw UsageError("OUT '" + o.out +
                     "' is the input file: ovalith never overwrites its input; "
                     "choose another OUT");
  OverlayRequest req;
  req.window = o.window;
  req.zoom = o.zoom;
  // The ending alone selects SVG output.
  req.svg = fs::path(o.out).extension() == ".svg";
  CheckTarget(o.out, o.force);

  const ImageInfo info = ProbeImage(o.in);
  // There is no host or depth option here, so both follow the input: a float image is shown by
  // Premiere Pro, others by After Effects.
  RenderSetup setup = ChooseSetup("", "", info);
  setup.par = par;
  setup.fullWidth = info.width;
  setup.fullHeight = info.height;
  const auto module = LoadModule(ModulePath(o.values.module));
  auto host = NewHost(module, setup.app);
  Image frame = ReadImage(o.in, setup.depth);
  // With noRender the handles are drawn over the input as it was read.
  if (!o.noRender) frame = RenderImage(*host, frame, settings, setup, "'" + o.in + "'");
  // Needed in both cases: WriteOverlay is given the host and not the settings, so without this
  // call a run that skipped rendering would have no values to place the handles by.
  ApplySettings(*host, settings, setup);
  WriteOverlay(*host, frame, req, o.out, o.force);
}

void RunDrag(const DragOptions& o) {
  Settings settings = BuildSettings(o.values);
  const PF_RationalScale par = ParsePar(o.values.par);
  // The two tests are equal when both are missing and when both are given, so one comparison
  // refuses either mistake.
  if (o.in.empty() == o.size.empty())
    throw UsageError("drag needs the layer: give IN or --size WxH, not both");
  const PF_Point at = ParsePoint("--at", o.at);
  std::vector<PF_Point> path;
  for (const std::string& t : o.to) path.push_back(ParsePoint("--to", t));
  if (!o.out.empty()) {
    if (!o.in.empty() && SameFile(o.in, o.out))
      throw UsageError("--out '" + o.out +
                       "' is the input file: ovalith never overwrites its "
                       "input; choose another name");
    CheckTarget(o.out, o.force);
    CheckImageFormat(o.out);
  }

  RenderSetup setup;
  if (!o.in.empty()) {
    const ImageInfo info = ProbeImage(o.in);
    setup = ChooseSetup("", "", info);
    setup.fullWidth = info.width;
    setup.fullHeight = info.height;
  } else {
    // With only a size there is no file to choose a host and depth from, so the defaults of
    // RenderSetup stand.
    ParseSize(o.size, setup.fullWidth, setup.fullHeight);
  }
  setup.par = par;

  const auto module = LoadModule(ModulePath(o.values.module));
  auto host = NewHost(module, setup.app);
  // Values and layer size must be in the host before the click, because the handles' places depend
  // on them.
  ApplySettings(*host, settings, setup);
  host->SetLayerSize(setup.fullWidth, setup.fullHeight);
  headless::EventWindow window(ViewFor(o.window, o.zoom));
  headless::Interaction ui(*host, window);

  // Keyed by parameter index, so a value written again during the drag replaces the earlier one
  // and only the final value is kept. The map's order also makes the output follow the parameter
  // order.
  std::map<int, PF_ParamDef> written;
  const auto take = [&](const headless::EventReport& r, const char* what) {
    if (r.err != PF_Err_NONE)
      throw RunError(std::string("the module failed the ") + what + " with error " +
                     ErrorName(r.err));
    for (const headless::ParamWrite& w : r.written) written[w.index] = w.value;
  };
  const headless::ClickReport click = ui.Click(at);
  take(click, "click");
  // Handle 0 means the click hit none, so there is nothing to drag and the --to points are not
  // used.
  if (click.handle != 0)
    for (const headless::EventReport& r : ui.DragThrough(path).events) take(r, "drag");
  // The host's writes are copied back into the settings, because both the printed values and the
  // render below are taken from there.
  for (const auto& [index, def] : written) StoreValue(settings, index, def);

  // Ids count from 1 and the name table from 0. An id beyond the table is still printed, with an
  // empty name.
  const bool known = click.handle >= 1 && click.handle <= 10;
  const std::string handleName = known ? kHandleNames[click.handle - 1] : "";
  if (o.json) {
    nlohmann::ordered_json doc;
    doc["handle"] = click.handle
                        ? nlohmann::ordered_json{{"id", click.handle}, {"name", handleName}}
                        : nlohmann::ordered_json();
    // Made an object at once, so that a drag which wrote nothing prints {} and not null.
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    for (const auto& [index, def] : written) {
      const KeySpec* k = KeyAtIndex(index);
      if (!k) continue;
      // Floats and angles are written as JSON numbers; other kinds use the same text as the plain
      // output.
      if (k->kind == Kind::Float || k->kind == Kind::Angle)
        values[k->key] = settings.value[index];
      else
        values[k->key] = FormatValue(settings, *k);
    }
    doc["written"] = values;
    std::cout << doc.dump(2) << "\n";
  } else {
    std::cout << "handle="
              << (click.handle ? std::to_string(click.handle) + " " + handleName : "none") << "\n";
    for (const auto& [index, def] : written)
      if (const KeySpec* k = KeyAtIndex(index))
        std::cout << k->key << "=" << FormatValue(settings, *k) << "\n";
  }
  // The result is sent out before the slower render starts, so it reaches the reader even if
  // rendering or writing the image fails.
  std::cout.flush();

  if (o.out.empty()) return;
  // Without IN the test chart, made at the size given by --size, stands in for the layer.
  Image frame = o.in.empty() ? MakeTestChart(setup.fullWidth, setup.fullHeight)
                             : ReadImage(o.in, setup.depth);
  const Image shaded = RenderImage(*host, frame, settings, setup,
                                   o.in.empty() ? "the test chart" : "'" + o.in + "'");
  WriteImage(shaded, o.out, o.force);
}

void RunDemo(const DemoOptions& o) {
  std::error_code ec;
  // The error is only kept, not acted on: what counts is whether the folder is there afterwards.
  // One that already exists passes, and a file of that name is refused.
  fs::create_directories(o.dir, ec);
  if (!fs::is_directory(o.dir))
    throw RunError("cannot create the folder '" + o.dir + "'" + (ec ? ": " + ec.message() : "") +
                   "; give another DIR");
  // Values the preset does not mention need the defaults beneath them.
  Settings settings = Settings::Defaults();
  LoadPresetText(settings, kDemoPreset, "the built-in demo preset");

  const Image chart = MakeTestChart(1920, 1080);
  RenderSetup setup;
  setup.fullWidth = chart.width;
  setup.fullHeight = chart.height;
  const auto module = LoadModule(ModulePath(o.module));
  auto host = NewHost(module, setup.app);
  const Image shaded = RenderImage(*host, chart, settings, setup, "the test chart");

  const std::string png = (fs::path(o.dir) / "demo.png").string();
  const std::string overlay = (fs::path(o.dir) / "demo-overlay.png").string();
  // The demo's own two files are replaced on every run.
  WriteImage(shaded, png, true);
  // As in RunOverlay, the host must hold the settings before the overlay is drawn. The paths are
  // printed last, so they appear only when both files have been written.
  ApplySettings(*host, settings, setup);
  WriteOverlay(*host, shaded, OverlayRequest{}, overlay, true);
  std::cout << png << "\n" << overlay << "\n";
}

}  // namespace ovalith
