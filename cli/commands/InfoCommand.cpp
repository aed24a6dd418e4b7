// `ovalith info`: the module's about text, version, flags and parameters. The parameter list
// is built once as rows, then printed as a table or as JSON. `ovalith info IN` tells instead
// what a render of the image IN would do: the file as read, the host and depth it renders in,
// and what an output of the same format gets. Also the text of `ovalith --version`.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "cli/commands/Commands.h"
#include "cli/files/Errors.h"
#include "cli/module/Presets.h"
#include "cli/video/VideoFile.h"
#include "cli/video/VideoInfo.h"
#include "cli/video/VideoRender.h"

namespace ovalith {
namespace {

using headless::HostApp;

// Pairs a flag bit with the text printed for it. FlagNames walks the table and clears each bit it
// finds, so an entry stands for one bit.
struct FlagName {
  PF_OutFlags bit;
  const char* name;
};
// The table need not hold every flag of the SDK: a set bit without an entry here is still reported
// by its number. The order of the entries is the order of the names in the output.
constexpr FlagName kFlags[] = {
    {PF_OutFlag_DISPLAY_ERROR_MESSAGE, "PF_OutFlag_DISPLAY_ERROR_MESSAGE"},
    {PF_OutFlag_PIX_INDEPENDENT, "PF_OutFlag_PIX_INDEPENDENT"},
    {PF_OutFlag_CUSTOM_UI, "PF_OutFlag_CUSTOM_UI"},
    {PF_OutFlag_DEEP_COLOR_AWARE, "PF_OutFlag_DEEP_COLOR_AWARE"},
    {PF_OutFlag_SEND_UPDATE_PARAMS_UI, "PF_OutFlag_SEND_UPDATE_PARAMS_UI"},
};

std::vector<std::string> FlagNames(PF_OutFlags flags) {
  std::vector<std::string> names;
  // A working copy from which each named bit is removed, so that what remains for the second loop
  // is just the bits the table does not know.
  auto rest = static_cast<A_u_long>(flags);
  for (const FlagName& f : kFlags)
    if (rest & static_cast<A_u_long>(f.bit)) {
      names.push_back(f.name);
      rest &= ~static_cast<A_u_long>(f.bit);
    }
  // Leftover bits are listed by position: a remainder of 0x24 gives "bit 2" and "bit 5".
  for (int b = 0; b < 32; ++b)
    if (rest & (1u << b)) names.push_back("bit " + std::to_string(b));
  return names;
}

std::string Hex(A_u_long v) {
  // A 32-bit value takes at most 11 of these bytes: "0x", eight digits and the terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// A format other than these two comes out as its hex value, so a new declaration by the module
// still shows in the list.
std::string FormatName(PrPixelFormat f) {
  if (f == PrPixelFormat_BGRA_4444_32f) return "BGRA_4444_32f";
  if (f == PrPixelFormat_BGRA_4444_8u) return "BGRA_4444_8u";
  return Hex(f);
}

// One line of the effect controls panel: a group heading or a parameter inside (or outside)
// a group.
struct ParamRow {
  // Counts from 1, as KeyTable::AtIndex and DescribeParam are given it; it is the place in
  // info.params plus one.
  int index = 0;
  // Null for a parameter that no key names. RowJson then writes null and RowText a dash. The row
  // does not own the key.
  const KeySpec* key = nullptr;
  // The third text is the name of the group the row stands in, empty outside one. For a heading
  // row the group, default and range stay empty.
  std::string label, type, group, dephault, range;
  int diskId = 0;
  bool isGroup = false;
  nlohmann::ordered_json value;      // the default as JSON: number, boolean, name, [x%, y%]
  // Left unset where DescribeParam gives no limit, and RowJson then leaves the field out instead
  // of writing null.
  std::optional<double> min, max;    // sliders
  std::vector<std::string> choices;  // popups, as the host lists them
};

// Walks the parameters in the module's order and carries the name of the open group along, so each
// later row knows its heading. One level is tracked: a group start replaces the name and a group
// end clears it.
std::vector<ParamRow> BuildRows(const KeyTable& keys, const ModuleInfo& info) {
  std::vector<ParamRow> rows;
  std::string group;
  for (size_t i = 0; i < info.params.size(); ++i) {
    const PF_ParamDef& def = info.params[i].def;
    // A group end yields no row but still uses up an index. With a heading, a slider, a group end
    // and a checkbox, the rows get the indices 1, 2 and 4.
    if (def.param_type == PF_Param_GROUP_END) {
      group.clear();
      continue;
    }
    ParamRow r;
    // The shift leaves index 0 free, which in After Effects is the input layer.
    r.index = static_cast<int>(i) + 1;
    r.key = keys.AtIndex(r.index);
    const ParamDescription d = DescribeParam(r.index, def, r.key);
    r.label = def.name;
    r.type = d.kind;
    r.diskId = def.uu.id;
    r.isGroup = def.param_type == PF_Param_GROUP_START;
    // A heading sets the name for the rows after it and leaves its own group field empty.
    if (r.isGroup) {
      group = def.name;
    } else {
      r.group = group;
      r.dephault = d.defaultText;
      r.value = d.defaultValue;
      r.range = d.rangeText;
      r.min = d.min;
      r.max = d.max;
      r.choices = d.choices;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Fields go in the order they should be read, which ordered_json keeps.
nlohmann::ordered_json RowJson(const ParamRow& r) {
  using J = nlohmann::ordered_json;
  J p;
  p["index"] = r.index;
  // J() is JSON null, so the field is present even for a parameter without a key.
  p["key"] = r.key ? J(r.key->key) : J();
  p["label"] = r.label;
  p["type"] = r.type;
  p["disk_id"] = r.diskId;
  // A heading has no value, so its object ends with the disk id.
  if (r.isGroup) return p;
  p["group"] = r.group.empty() ? J() : J(r.group);
  // The typed value goes here, not the text in dephault, so a script gets a number, boolean or
  // array without parsing.
  p["default"] = r.value;
  if (r.min) p["min"] = *r.min;
  if (r.max) p["max"] = *r.max;
  // "choices" holds the labels the host shows, "names" the words of the key itself. Only the first
  // choiceCount entries of names are in use, hence the bounded copy.
  if (r.type == "popup") {
    p["choices"] = r.choices;
    if (r.key)
      p["names"] =
          std::vector<std::string>(r.key->names.begin(), r.key->names.begin() + r.key->choiceCount);
  }
  return p;
}

// The column widths must stay the same as those of the header in RunInfo, or the table no longer
// lines up.
std::string RowText(const ParamRow& r) {
  char line[256];
  if (r.isGroup) {
    std::snprintf(line, sizeof line, "  %-18s %-24s %-9s %-10s %7d\n", "", r.label.c_str(), "group",
                  "", r.diskId);
  } else {
    // The indent under a heading is part of the label and so counts towards the 24 characters of
    // its column; the columns after it do not shift.
    const std::string label = (r.group.empty() ? "" : "  ") + r.label;
    std::snprintf(line, sizeof line, "  %-18s %-24s %-9s %-10s %7d  %s\n",
                  r.key ? r.key->key.c_str() : "-", label.c_str(), r.type.c_str(),
                  r.dephault.c_str(), r.diskId, r.range.c_str());
  }
  return line;
}

// Two names for each host are enough, because ResolveLayer refuses float for After Effects and 16
// bits for Premiere Pro.
const char* WorldName(const RenderSetup& setup) {
  if (setup.app == HostApp::PremierePro)
    return setup.depth == Depth::F32 ? "BGRA_4444_32f" : "BGRA_4444_8u";
  return setup.depth == Depth::U16 ? "ARGB 16-bit world, white 32768" : "ARGB 8-bit world";
}

// What a render of IN takes, without loading the module.
void PrintImagePath(const InfoOptions& o) {
  const ImageInfo info = ProbeImage(o.in);
  // Only the colour options are passed on. The other fields keep their defaults, so the setup
  // comes from the file and from --host and --depth.
  ValueOptions values;
  values.color = o.color;
  const RenderSetup setup = ResolveLayer(LayerChoiceOf(values, o.host, o.depth), &info);
  // setup.color is null when no colour option was given; the default pipeline stands in so the
  // code below can ask it without a null check.
  const ColorPipeline color = setup.color ? *setup.color : ColorPipeline();
  const std::string declared = info.colorSpace.empty() ? "nothing" : Quoted(info.colorSpace);
  const PF_RationalScale par = setup.par;
  OutputChoice same;
  same.greyAsRgb = false;
  const std::string outType = OutputDataType(o.in, setup.depth, &info, same);
  std::string names;
  for (const std::string& n : info.channelNames) names += (names.empty() ? "" : ",") + n;
  const std::string host = setup.app == HostApp::PremierePro ? "premiere" : "ae";
  if (o.json) {
    nlohmann::ordered_json doc;
    doc["image"] = {{"path", o.in},
                    {"width", info.width},
                    {"height", info.height},
                    {"format", info.format},
                    {"data_type", info.dataType},
                    {"channels", info.channelNames},
                    {"layout", info.LayoutName()},
                    {"compression", info.compression},
                    {"pixel_aspect", info.pixelAspect}};
    doc["render"] = {{"host", host},
                     {"depth", DepthName(setup.depth)},
                     {"frame", WorldName(setup)},
                     {"par", {par.num, par.den}}};
    doc["output"] = {
        {"data_type", outType}, {"layout", info.LayoutName()}, {"compression", info.compression}};
    // "converts" is written in both cases, while "in", "working" and "out" follow only when it is
    // true, so a reader should test it first.
    doc["color"] = {{"declared", info.colorSpace}, {"converts", color.Active()}};
    if (color.Active())
      doc["color"].update({{"in", color.In()}, {"working", color.Working()}, {"out", color.Out()}});
    std::cout << doc.dump(2) << "\n";
    return;
  }
  // The render line spells the resolved setup as the options that ask for it: --host, --depth and
  // --par.
  std::cout << o.in << "\n"
            << "  image   " << info.width << "x" << info.height << ", " << info.LayoutName() << " ("
            << names << "), " << info.dataType << ", " << info.format
            << (info.compression.empty() ? "" : ", compression " + info.compression)
            << ", pixel aspect " << FormatNumber(info.pixelAspect) << "\n"
            << "  render  " << SetupName(setup) << " (--host " << host << " --depth "
            << DepthName(setup.depth) << "; " << WorldName(setup) << "), --par " << par.num << "/"
            << par.den << "\n"
            << "  output  " << outType << ", " << info.LayoutName()
            << (info.compression.empty() ? "" : ", compression " + info.compression)
            << ", metadata kept (for a file of the same format; --data-type and --compression "
               "choose otherwise)\n"
            << "  colour  the file declares " << declared << "; "
            << (color.Active() ? "converted " + color.Describe()
                               : std::string("graded as it is (--working-space SPACE converts)"))
            << "\n";
}

}  // namespace

// A module that cannot be loaded must not stop --version, so the exception's text becomes the
// second line and the program's own version is still returned.
std::string VersionText() {
  std::string text = std::string("ovalith ") + OVALITH_VERSION + "\n";
  try {
    const ModuleInfo info = ReadModuleInfo(LoadModule(ModulePath("")).module);
    const A_u_long v = info.version;
    char packed[16];
    std::snprintf(packed, sizeof packed, "0x%X", v);
    // The major number sits in bits 19 to 21 and the minor in bits 15 to 18: 0x90000 reads as 1.2.
    text += "module  " + std::to_string((v >> 19) & 7) + "." + std::to_string((v >> 15) & 15) +
            " (packed " + packed + "), " + info.path;
  } catch (const std::exception& e) {
    text += std::string("module  not loaded: ") + e.what();
  }
  return text;
}

// A preset: each key's still value, or how many keys it holds and the frames they span.
void PrintPresetInfo(const InfoOptions& o) {
  // A preset can only be read against the key table, which comes from the module, so the module is
  // loaded even though nothing is rendered.
  const LoadedModule module = LoadModule(ModulePath(o.module));
  Animation a(module.keys);
  LoadPreset(module.keys, a, o.in);
  // Starts as an object, not as null, so that the output is {} even if no key is added.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // The heading goes through std::cout and the rows through printf. They appear in this order
  // because the two are synchronised unless a program switches that off.
  std::cout << (o.json ? "" : "preset " + o.in + "\n");
  for (const KeySpec& k : module.keys) {
    const std::vector<ParamKey>& keys = a.KeysOf(k);
    if (keys.empty()) {
      // No value means the key depends on the layer's size, which is unknown here, so it is
      // described in words.
      const std::optional<KeyValue> v = a.ValueOf(k);
      const std::string text = v ? FormatKeyValue(k, *v) : "the layer's centre";
      if (o.json)
        doc[k.key] = {{"value", text}};
      else
        std::printf("  %-18s %s\n", k.key.c_str(), text.c_str());
      continue;
    }
    // Takes the keys as sorted by frame: keys on 1001, 1040 and 1100 print as "3 keys, frames
    // 1001-1100".
    const long long first = keys.front().frame, last = keys.back().frame;
    if (o.json) {
      doc[k.key] = {{"keys", keys.size()}, {"first", first}, {"last", last}};
    } else {
      std::printf("  %-18s %zu key%s, frames %lld-%lld\n", k.key.c_str(), keys.size(),
                  keys.size() == 1 ? "" : "s", first, last);
    }
  }
  if (o.json) std::cout << doc.dump(2) << "\n";
}

// Picks one of four reports: preset, clip or image when IN is given, else the module itself.
// --host and --depth have a use only for clips and images.
void RunInfo(const InfoOptions& o) {
  if (!o.in.empty()) {
    // The ending is compared in lower case, so LOOK.JSON is a preset too. A name that is nothing
    // but ".json" is not taken as one.
    if (o.in.size() > 5 && Lower(o.in.substr(o.in.size() - 5)) == ".json")
      return PrintPresetInfo(o);
    // PrintVideoInfo calls back with the clip's ImageInfo, so a clip gets its host, depth and
    // colour by the same ResolveLayer call as an image.
    if (KindOfInput(o.in) == InputKind::Clip)
      return PrintVideoInfo(o.in, o.json, [&](const ImageInfo& i) {
        ValueOptions values;
        values.color = o.color;
        return ResolveLayer(LayerChoiceOf(values, o.host, o.depth), &i);
      });
    return PrintImagePath(o);
  }
  const LoadedModule module = LoadModule(ModulePath(o.module));
  const ModuleInfo info = ReadModuleInfo(module.module);
  // The module is declared before this host and so outlives it. GlobalSetup has to run before the
  // formats are asked for, since an effect declares them to Premiere Pro during that call.
  headless::Host premiere(module.module, HostApp::PremierePro);
  premiere.GlobalSetup();
  const std::vector<PrPixelFormat> formats = premiere.DeclaredPixelFormats();
  const std::vector<ParamRow> rows = BuildRows(module.keys, info);

  const A_u_long v = info.version;
  const std::string versionText =
      std::to_string((v >> 19) & 7) + "." + std::to_string((v >> 15) & 15);
  // Indexed by a two-bit field, so the four entries cover each possible value.
  static const char* const kStages[] = {"develop", "alpha", "beta", "release"};
  // Below the minor number lie four bits of bug version, two of stage and nine of build: 0x1605 in
  // the low bits reads as bug version 2, stage release, build 5.
  const std::string versionDetail = "bug version " + std::to_string((v >> 11) & 15) + ", stage " +
                                    kStages[(v >> 9) & 3] + ", build " + std::to_string(v & 511);
  std::vector<std::string> formatNames;
  for (auto f : formats) formatNames.push_back(FormatName(f));

  if (o.json) {
    nlohmann::ordered_json doc;
    doc["module"] = info.path;
    doc["about"] = info.about;
    doc["version"] = {{"text", versionText}, {"packed", v}, {"hex", Hex(v)}};
    doc["flags"] = {{"value", info.flags},
                    {"hex", Hex(static_cast<A_u_long>(info.flags))},
                    {"names", FlagNames(info.flags)}};
    doc["premiere_pixel_formats"] = formatNames;
    // Made an array at once, so "parameters" is a list even when there are no rows.
    auto params = nlohmann::ordered_json::array();
    for (const ParamRow& r : rows) params.push_back(RowJson(r));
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
  for (size_t i = 0; i < formatNames.size(); ++i) std::cout << (i ? ", " : "") << formatNames[i];
  std::cout << "\nmodule   " << info.path
            << "\n\nparameters, as the effect controls panel lists them:\n";
  char header[256];
  // The widths repeat those in RowText, with %7s where a row has %7d.
  std::snprintf(header, sizeof header, "  %-18s %-24s %-9s %-10s %7s  %s\n", "KEY", "LABEL", "TYPE",
                "DEFAULT", "DISK ID", "RANGE");
  std::cout << header;
  for (const ParamRow& r : rows) std::cout << RowText(r);
}

void AddInfoCommand(CLI::App& app) {
  // CLI11 fills the options while parsing, after this function has returned. The callback holds a
  // copy of the shared pointer and so keeps them alive.
  auto o = std::make_shared<InfoOptions>();
  auto* cmd =
      app.add_subcommand("info", "Show the effect's about text, version, flags and parameters");
  cmd->add_option("IN", o->in,
                  "An image or a video: print how a render of it goes (host, depth, data type "
                  "out; for a video its streams, tags and timing) instead; or a preset (.json): "
                  "each key's value, or how many keys it holds and the frames they span");
  cmd->add_flag("--json", o->json, "Print as JSON");
  cmd->add_option("--host", o->host, "With IN: the host asked for (ae or premiere)")
      ->check(CLI::IsMember({"ae", "premiere"}));
  cmd->add_option("--depth", o->depth, "With IN: the depth asked for (8, 16 or 32f)")
      ->check(CLI::IsMember({"8", "16", "32f"}));
  AddColorSpaceOptions(cmd, o->color);
  AddModuleOption(cmd, o->module);
  cmd->footer(
      "Examples:\n  ovalith info --json\n  ovalith info shot.0001.exr\n  ovalith info "
      "follow.json");
  cmd->callback([o] { RunInfo(*o); });
}

}  // namespace ovalith
