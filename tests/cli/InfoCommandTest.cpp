// `ovalith info`: what the module declares, read through the headless host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Support.h"

namespace clitest {
namespace {

// Pins the declaration to literal values, so a change to the module's version, flags or parameter
// list has to be matched here. The exit code is asserted first because parse throws on text that
// is not JSON.
TEST_F(CliTest, InfoJsonListsTheModuleAsDeclared) {
  const Result r = Ovalith({"info", "--json"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["about"], "Ovalith v1.2\nOvalith plugin for After Effects and Premiere Pro.");
  EXPECT_EQ(doc["version"]["text"], "1.2");
  // Major 1 sits at bit 19 (0x80000), minor 2 at bit 15 (0x10000) and build 1 in the low bits,
  // which add up to 0x90001.
  EXPECT_EQ(doc["version"]["packed"], 0x90001);
  // The sum of the four flags named below: 0x400 + 0x8000 + 0x2000000 + 0x4000000. The names are
  // expected in ascending bit order.
  EXPECT_EQ(doc["flags"]["value"], 0x6008400);
  EXPECT_EQ(
      doc["flags"]["names"],
      nlohmann::json::array({"PF_OutFlag_PIX_INDEPENDENT", "PF_OutFlag_CUSTOM_UI",
                             "PF_OutFlag_DEEP_COLOR_AWARE", "PF_OutFlag_SEND_UPDATE_PARAMS_UI"}));
  EXPECT_EQ(doc["premiere_pixel_formats"],
            nlohmann::json::array({"BGRA_4444_32f", "BGRA_4444_8u"}));

  // 39 values and 4 group headings as a panel shows them (group ends are not shown).
  const auto& params = doc["parameters"];
  // Asserted, since the fixed positions used below, up to 42, would otherwise run past the end of
  // the array.
  ASSERT_EQ(params.size(), 43u);
  int keys = 0;
  // A group heading has no string key, so the 4 headings among the 43 rows add nothing to the
  // count.
  for (const auto& p : params) keys += p["key"].is_string();
  EXPECT_EQ(keys, 39);

  // `at` is the position in the JSON array from 0, `index` the module's own numbering from 1,
  // which also counts the hidden group ends. The gap is therefore 1 plus the ends already passed:
  // 19 gives 21 after one group, 40 gives 45 after all four. The disk id follows neither order.
  struct Row {
    size_t at;
    int index;
    const char* key;
    const char* label;
    const char* type;
    int diskId;
  };
  // A few rows checked against the parameter list: first, grouped, regrouped and last.
  const Row rows[] = {{0, 1, "window_type", "Window type", "popup", 9},
                      {2, 3, "origin", "Point of origin", "point", 1},
                      {19, 21, "in_green_gain", "Green Gain", "slider", 22},
                      {40, 45, "clamp_in_black", "Clamp input black", "checkbox", 48},
                      {42, 47, "color_model", "Color model", "popup", 49}};
  for (const Row& row : rows) {
    const auto& p = params[row.at];
    EXPECT_EQ(p["index"], row.index) << row.key;
    EXPECT_EQ(p["key"], row.key) << row.index;
    EXPECT_EQ(p["label"], row.label) << row.key;
    EXPECT_EQ(p["type"], row.type) << row.key;
    EXPECT_EQ(p["disk_id"], row.diskId) << row.key;
  }
  EXPECT_EQ(params[1]["type"], "group");
  EXPECT_EQ(params[1]["label"], "Window controls");
  EXPECT_EQ(params[2]["group"], "Window controls");
  // The first row stands before any heading. The document is const, so a lookup cannot add the
  // member: "group" has to be present and hold null.
  EXPECT_TRUE(params[0]["group"].is_null());
  // Defaults as JSON values: numbers, booleans, popup names, the origin in percent.
  EXPECT_EQ(params[3]["default"], 1920);
  // JSON numbers compare by value, so 50 here also matches 50.0.
  EXPECT_EQ(params[2]["default"], nlohmann::json::array({50, 50}));
  EXPECT_EQ(params[40]["default"], true);
  EXPECT_EQ(params[3]["max"], 15000);
  // The default is the name a setting takes, while the choices are the labels a panel shows.
  EXPECT_EQ(params[42]["default"], "cdl");
  EXPECT_EQ(params[42]["choices"], nlohmann::json::array({"Legacy", "CDL compliant"}));
}

TEST_F(CliTest, InfoTextShowsAboutVersionAndKeys) {
  const Result r = Ovalith({"info"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  for (const char* s : {"Ovalith v1.2", "0x90001", "PF_OutFlag_CUSTOM_UI", "Window controls",
                        "out_blue_gain", "gamma-2.2"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
}

// `info IN` tells how a render of the file goes, as text and as JSON.
TEST_F(CliTest, InfoOnAnImageShowsTheRenderPath) {
  // The output type and layout follow the input file, not the render: the 16-bit grey file stays
  // uint16 and grey when the Premiere host renders it at 32f, and the 8-bit one stays uint8 at
  // depth 16.
  struct Row {
    const char* file;
    OIIO::TypeDesc type;
    int channels;
    std::vector<std::string> options;
    const char* host;
    const char* depth;
    const char* out;
    const char* layout;
  };
  const Row rows[] = {
      {"half.exr", OIIO::TypeDesc::HALF, 4, {}, "premiere", "32f", "half", "RGBA"},
      {"grey.png", OIIO::TypeDesc::UINT16, 1, {}, "ae", "16", "uint16", "grey"},
      {"grey.png",
       OIIO::TypeDesc::UINT16,
       1,
       {"--host", "premiere"},
       "premiere",
       "32f",
       "uint16",
       "grey"},
      {"rgb.tif", OIIO::TypeDesc::UINT8, 3, {"--depth", "16"}, "ae", "16", "uint8", "RGB"},
  };
  for (const Row& row : rows) {
    Write(Path(row.file), 8, 8, row.channels,
          std::vector<float>(static_cast<size_t>(64 * row.channels), 0.5f), row.type);
    std::vector<std::string> args = {"info", row.file, "--json"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const Result r = Ovalith(args);
    ASSERT_EQ(r.code, 0) << Describe(r);
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["image"]["width"], 8) << row.file;
    EXPECT_EQ(doc["render"]["host"], row.host) << row.file;
    EXPECT_EQ(doc["render"]["depth"], row.depth) << row.file;
    EXPECT_EQ(doc["output"]["data_type"], row.out) << row.file;
    EXPECT_EQ(doc["output"]["layout"], row.layout) << row.file;
  }
  // Reads the half.exr that the loop's first row left in the directory.
  const Result text = Ovalith({"info", "half.exr"});
  ASSERT_EQ(text.code, 0) << Describe(text);
  EXPECT_NE(text.out.find("Premiere Pro 32f"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("output  half"), std::string::npos) << text.out;
}

// The module is found through OVALITH_MODULE when --module is not given.
TEST_F(CliTest, ModuleFromTheEnvironment) {
  // Qualified because the fixture inherits a member called Run from the gtest base class, which
  // would hide the helper. The path in the error shows that the variable was read.
  const Result r = clitest::Run({"info"}, dir_, {"OVALITH_MODULE=/nonexistent/Other.so"});
  EXPECT_EQ(r.code, 1) << Describe(r);
  EXPECT_NE(r.err.find("/nonexistent/Other.so"), std::string::npos) << r.err;
}

// `ovalith bench` renders every frame kind in memory and reports each, with the thread count
// it ran on; a bad depth is a usage error.
TEST_F(CliTest, BenchReportsEveryDepth) {
  const Result r = Ovalith({"bench", "--size", "64x32", "--frames", "1", "--threads", "2",
                            "--preset", "vignette", "--json"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["threads"], 2);
  // Asserted so that an empty list cannot pass the loop below without a check. Speeds are only
  // required to be positive, as they depend on the machine.
  ASSERT_EQ(doc["results"].size(), 4u);
  for (const auto& row : doc["results"]) EXPECT_GT(row["mpix_per_s"].get<double>(), 0) << row;
  const Result bad = Ovalith({"bench", "--depth", "12"});
  EXPECT_EQ(bad.code, 2) << Describe(bad);
  EXPECT_NE(bad.err.find("--depth 12"), std::string::npos) << Describe(bad);
}

}  // namespace
}  // namespace clitest
