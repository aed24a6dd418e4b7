// `ovalith render` end to end: files made here, the command run as a user runs it, the files
// it writes read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Support.h"

namespace clitest {
namespace {

namespace fs = std::filesystem;
using OIIO::TypeDesc;

// A spread of levels for W x H pixels: for 8 bits every level 0..255 per channel, for 16 bits
// the ends and the middle of the range among others, for float values above 1 and tiny ones.
std::vector<float> Levels(TypeDesc type, int w, int h, int channels) {
  std::vector<float> v(static_cast<size_t>(w) * h * channels);
  for (size_t i = 0; i < v.size(); ++i) {
    const auto k = static_cast<unsigned>(i * 2654435761u >> 7);
    if (type == TypeDesc::UINT8) {
      v[i] = static_cast<float>((i / channels + 37 * (i % channels)) % 256) / 255.0f;
    } else if (type == TypeDesc::UINT16) {
      static const unsigned kEdges[] = {0, 1, 2, 32767, 32768, 32769, 65533, 65534, 65535};
      const unsigned level = i < 9 * 4 ? kEdges[i % 9] : k % 65536;
      v[i] = static_cast<float>(level) / 65535.0f;
    } else {
      static const float kValues[] = {0.0f, 1e-30f, 0.25f, 0.5f, 1.0f, 1.0000001f, 3.75f, 1e6f};
      v[i] = i < 32 ? kValues[i % 8] : static_cast<float>(k % 100000) / 25000.0f;
    }
  }
  return v;
}

struct IdentityCase {
  const char* name;
  const char* in;
  TypeDesc inType;
  int channels;
  const char* out;
  TypeDesc outType;
  double steps;  // largest difference allowed, in steps of the file's depth
};

class IdentityTest : public CliTest, public ::testing::WithParamInterface<IdentityCase> {
 protected:
  // Compares the files' stored samples as T, printing the first few misses.
  template <class T>
  void ExpectClose(const IdentityCase& c, int w, int h) {
    const auto in = Read<T>(Path(c.in));
    const auto out = Read<T>(Path(c.out));
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    ASSERT_EQ(out.channels, c.channels);
    EXPECT_EQ(out.fileType, c.outType) << "output sample type";
    int misses = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int ch = 0; ch < c.channels; ++ch) {
          const double a = in.at(x, y, ch), b = out.at(x, y, ch);
          if (!(a == b || std::fabs(a - b) <= c.steps) && ++misses <= 5)
            ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << ch << ": in " << a
                          << ", out " << b;
        }
  }
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

// With default values the effect leaves every pixel as it is; only the 16-bit world, which holds
// 32769 levels for the file's 65536, may move a value by one step.
TEST_P(IdentityTest, DefaultValuesReproduceTheInput) {
  const IdentityCase& c = GetParam();
  const int w = 64, h = 32;
  Write(Path(c.in), w, h, c.channels, Levels(c.inType, w, h, c.channels), c.inType);

  const Result r = Ovalith({"render", c.in, c.out});
  ASSERT_EQ(r.code, 0) << Describe(r);

  if (c.inType == TypeDesc::UINT8)
    ExpectClose<unsigned char>(c, w, h);
  else if (c.inType == TypeDesc::UINT16)
    ExpectClose<unsigned short>(c, w, h);
  else
    ExpectClose<float>(c, w, h);
  EXPECT_EQ(Files(), (std::vector<std::string>{c.in, c.out})) << "stray files";
}

INSTANTIATE_TEST_SUITE_P(
    Depths, IdentityTest,
    ::testing::Values(
        IdentityCase{"png8_rgba", "in.png", TypeDesc::UINT8, 4, "out.png", TypeDesc::UINT8, 0},
        IdentityCase{"png8_rgb", "in.png", TypeDesc::UINT8, 3, "out.png", TypeDesc::UINT8, 0},
        IdentityCase{"tif16_rgba", "in.tif", TypeDesc::UINT16, 4, "out.tif", TypeDesc::UINT16, 1},
        IdentityCase{"png16_rgb", "in.png", TypeDesc::UINT16, 3, "out.png", TypeDesc::UINT16, 1},
        IdentityCase{"exr_float_rgba", "in.exr", TypeDesc::FLOAT, 4, "out.exr", TypeDesc::FLOAT, 0},
        IdentityCase{"tif_float_rgb", "in.tif", TypeDesc::FLOAT, 3, "out.tif", TypeDesc::FLOAT, 0},
        // A half file renders in float and is written as half again.
        IdentityCase{"exr_half", "in.exr", TypeDesc::HALF, 4, "out.exr", TypeDesc::HALF, 0},
        IdentityCase{"png8_grey", "in.png", TypeDesc::UINT8, 1, "out.png", TypeDesc::UINT8, 0},
        IdentityCase{"png16_grey_alpha", "in.png", TypeDesc::UINT16, 2, "out.png", TypeDesc::UINT16,
                     1},
        IdentityCase{"exr_five_channels", "in.exr", TypeDesc::FLOAT, 5, "out.exr", TypeDesc::FLOAT,
                     0},
        // JPEG in, PNG out: the decoded pixels come through untouched.
        IdentityCase{"jpeg_to_png", "in.jpg", TypeDesc::UINT8, 3, "out.png", TypeDesc::UINT8, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A 64 x 48 layer, opaque, every pixel (r, g, b) = (201, 102, 50).
void WriteFlat(const fs::path& file) {
  std::vector<unsigned char> px(64 * 48 * 4);
  for (size_t i = 0; i < px.size(); i += 4)
    px[i] = 201, px[i + 1] = 102, px[i + 2] = 50, px[i + 3] = 255;
  Write(file, 64, 48, 4, px);
}

// A hard-edged 20 x 10 rectangle at the layer's centre (32, 24), outside gain 0.5 (CDL:
// c' = 0.5 c, written back by truncation): the centre keeps its colour, the corner gets
// 201 -> 100.5 -> 100, 102 -> 51, 50 -> 25.
TEST_F(CliTest, PresetShadesOutsideTheWindow) {
  WriteFlat(Path("in.png"));
  std::ofstream(Path("look.json")) << R"({"window_type": "Rectangle", "width": 20, "height": 10,
                                         "feather": 0, "out_gain": 0.5, "invert": false})";
  const Result r = Ovalith({"render", "in.png", "out.png", "--preset", "look.json"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const auto out = Read<unsigned char>(Path("out.png"));
  const int centre[] = {201, 102, 50, 255}, corner[] = {100, 51, 25, 255};
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(out.at(32, 24, c), centre[c]) << "centre, channel " << c;
    EXPECT_EQ(out.at(0, 0, c), corner[c]) << "corner, channel " << c;
    EXPECT_EQ(out.at(41, 24, c), centre[c]) << "inside the right edge, channel " << c;
    EXPECT_EQ(out.at(43, 24, c), corner[c]) << "outside the right edge, channel " << c;
  }

  // --set wins over the preset: gain 1 outside makes the whole frame the input again.
  const Result again =
      Ovalith({"render", "in.png", "same.png", "--preset", "look.json", "--set", "out_gain=1"});
  ASSERT_EQ(again.code, 0) << Describe(again);
  EXPECT_EQ(Read<unsigned char>(Path("same.png")).data, Read<unsigned char>(Path("in.png")).data);
}

// At half resolution the layer is every second pixel and the window keeps its place in the
// picture: the centre (32, 24) becomes (16, 12), the right edge pixel 41 becomes 20 (u = 9).
TEST_F(CliTest, DownsampleKeepsTheWindowInThePicture) {
  WriteFlat(Path("in.png"));
  const Result r = Ovalith({"render", "in.png", "half.png", "--downsample", "2", "--set",
                            "window_type=rectangle", "--set", "width=20", "--set", "height=10",
                            "--set", "feather=0", "--set", "out_gain=0.5"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const auto out = Read<unsigned char>(Path("half.png"));
  ASSERT_EQ(out.width, 32);
  ASSERT_EQ(out.height, 24);
  EXPECT_EQ(out.at(16, 12, 0), 201);
  EXPECT_EQ(out.at(20, 12, 0), 201);
  EXPECT_EQ(out.at(22, 12, 0), 100);
  EXPECT_EQ(out.at(0, 0, 0), 100);
}

TEST_F(CliTest, ShippedPresetsRender) {
  WriteFlat(Path("in.png"));
  for (const char* name : {"vignette.json", "spotlight.json", "desaturated-surround.json"}) {
    const std::string preset = std::string(OVALITH_PRESETS_DIR) + "/" + name;
    const Result r = Ovalith({"render", "in.png", std::string(name) + ".png", "--preset", preset});
    EXPECT_EQ(r.code, 0) << name << "\n" << Describe(r);
  }
}

// The spellings a user may type come back in the saved preset as the command writes them.
TEST_F(CliTest, SavedPresetHoldsTheValuesInEffect) {
  WriteFlat(Path("in.png"));
  const Result r = Ovalith({"render",
                            "in.png",
                            "out.png",
                            "--save-preset",
                            "saved.json",
                            "--set",
                            "falloff=Gamma-2.2",
                            "--set",
                            "color_model=1",
                            "--set",
                            "window_type=RECTANGLE",
                            "--set",
                            "invert=TRUE",
                            "--set",
                            "clamp_in_black=0",
                            "--set",
                            "origin=10.5,-20",
                            "--set",
                            "angle=-45",
                            "--set",
                            "out_red_gain=2.5"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  std::ifstream in(Path("saved.json"));
  const auto saved = nlohmann::json::parse(in);
  EXPECT_EQ(saved["falloff"], "gamma-2.2");
  EXPECT_EQ(saved["color_model"], "legacy");
  EXPECT_EQ(saved["window_type"], "rectangle");
  EXPECT_EQ(saved["invert"], true);
  EXPECT_EQ(saved["clamp_in_black"], false);
  EXPECT_EQ(saved["clamp_out_black"], true);
  EXPECT_EQ(saved["origin"], nlohmann::json::array({10.5, -20}));
  EXPECT_EQ(saved["angle"], -45);
  EXPECT_EQ(saved["out_red_gain"], 2.5);
  EXPECT_EQ(saved["width"], 1920);
  EXPECT_EQ(saved.size(), 39u) << "every key";

  // Without an origin the preset stays centred on any layer: no origin member.
  ASSERT_EQ(Ovalith({"render", "in.png", "o2.png", "--save-preset", "centred.json"}).code, 0);
  std::ifstream in2(Path("centred.json"));
  EXPECT_FALSE(nlohmann::json::parse(in2).contains("origin"));

  // The saved preset renders what the --set values render.
  ASSERT_EQ(Ovalith({"render", "in.png", "again.png", "--preset", "saved.json"}).code, 0);
  EXPECT_EQ(Read<unsigned char>(Path("again.png")).data, Read<unsigned char>(Path("out.png")).data);
}

struct BadCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::vector<std::string> mentions;  // in the message
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadInputTest : public CliTest, public ::testing::WithParamInterface<BadCase> {
 protected:
  // Files made to hurt a reader: a DDS volume under a PNG name (a reader that ignored the
  // depth would read 64 slices into a one-slice buffer), a PNG header declaring 30000x30000
  // pixels in a few hundred bytes, and a preset nested 100000 levels deep.
  void WriteCraftedFiles() {
    const auto le = [](std::string& s, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string dds = "DDS ";
    for (std::uint32_t v : {124u, 0x1u | 0x2u | 0x4u | 0x1000u | 0x800000u, 4u, 4u, 16u, 64u, 0u})
      le(dds, v);
    dds.append(44, '\0');
    for (std::uint32_t v : {32u, 0x41u, 0u, 32u, 0xFF0000u, 0xFF00u, 0xFFu, 0xFF000000u})
      le(dds, v);
    for (std::uint32_t v : {0x1008u, 0x200000u, 0u, 0u, 0u}) le(dds, v);
    dds.append(64, '\x80');
    std::ofstream(Path("volume.png"), std::ios::binary) << dds;
    std::ofstream(Path("greedy.exr"), std::ios::binary)
        .write(reinterpret_cast<const char*>(kGreedyExr), sizeof kGreedyExr);
    std::ofstream(Path("huge.png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(kHugePng), sizeof kHugePng);
    std::ofstream(Path("deep.json"))
        << "{\"feather\": " << std::string(100000, '[') << std::string(100000, ']') << "}";
  }
  // An EXR header whose attribute declares 1.9 GB, which OpenEXR would allocate.
  static constexpr unsigned char kGreedyExr[] = {
      0x76, 0x2f, 0x31, 0x01, 0x02, 0x00, 0x00, 0x00, 0x63, 0x61, 0x70, 0x44, 0x61, 0x74, 0x65,
      0x00, 0x73, 0x74, 0x72, 0x69, 0x6e, 0x67, 0x00, 0x13, 0x00, 0x00, 0x76, 0x2f, 0x31, 0x01,
      0x00, 0x32, 0x30, 0x32, 0x36, 0x3a, 0x31, 0x32, 0x3a, 0x31, 0x38, 0x20, 0x31, 0x39, 0x3a,
      0x31, 0x33, 0x3a, 0x33, 0x38, 0x63, 0x68, 0x61, 0x6e, 0x6e, 0x65, 0x6c, 0x02, 0x00, 0x00,
      0x00, 0x63, 0x61, 0x70, 0x44, 0x61, 0x74, 0x65, 0x00, 0x73, 0x74, 0x72, 0x69, 0x6e, 0x67,
      0x73, 0x00, 0x63, 0x68, 0x00, 0x13, 0x00, 0x00, 0x00, 0x32, 0x6c, 0x69, 0x73, 0x74, 0x00,
      0x49, 0x00, 0x00, 0x30, 0x32, 0x36, 0x3a, 0x31, 0x00, 0x32,
  };
  static constexpr unsigned char kHugePng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x75, 0x30, 0x00, 0x00, 0x75, 0x30, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x66, 0x27, 0xf8, 0xba, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0x60, 0xa0, 0x3d, 0x00, 0x00, 0x00, 0x64, 0x00, 0x01, 0x86, 0x64, 0x3c,
      0x35, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
  };
  void SetUp() override {
    CliTest::SetUp();
    WriteFlat(Path("in.png"));
    WriteFlat(Path("taken.png"));
    std::ofstream(Path("corrupt.png"), std::ios::binary)
        << "\x89PNG\r\n\x1a\n this is not a picture";
    {
      auto out = OIIO::ImageOutput::create("uv.exr");
      OIIO::ImageSpec spec(16, 16, 2, TypeDesc::HALF);
      spec.channelnames = {"U", "V"};
      const std::vector<float> uv(16 * 16 * 2, 0.5f);
      ASSERT_TRUE(out->open(Path("uv.exr").string(), spec));
      ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, uv.data()));
      ASSERT_TRUE(out->close());
    }
    const std::vector<float> f(16 * 16 * 3, 0.5f);
    Write(Path("float.exr"), 16, 16, 3, f);
    std::ofstream(Path("typo.json")) << R"({"feather": 10, "out_gian": 0.5})";
    WriteCraftedFiles();
    std::ofstream(Path("broken.json")) << R"({"feather": 10,)";
  }
};

// Each bad input is refused with the right exit code, a message naming the culprit, nothing
// written and the existing files untouched.
TEST_P(BadInputTest, IsRefusedAndLeavesFilesAlone) {
  const BadCase& c = GetParam();
  const auto before = Files();
  const auto taken = Read<unsigned char>(Path("taken.png")).data;
  const auto input = Read<unsigned char>(Path("in.png")).data;

  const Result r = Ovalith(c.args);
  EXPECT_EQ(r.code, c.code) << Describe(r);
  for (const std::string& m : c.mentions)
    EXPECT_NE(r.err.find(m), std::string::npos) << "message lacks '" << m << "'\n" << Describe(r);
  EXPECT_TRUE(r.out.empty()) << Describe(r);
  EXPECT_EQ(Files(), before) << "no file may appear";
  EXPECT_EQ(Read<unsigned char>(Path("taken.png")).data, taken);
  EXPECT_EQ(Read<unsigned char>(Path("in.png")).data, input);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    ::testing::Values(
        BadCase{"missing_file",
                {"render", "nothere.png", "out.png"},
                1,
                {"nothere.png", "does not exist"}},
        BadCase{"corrupt_file", {"render", "corrupt.png", "out.png"}, 1, {"corrupt.png"}},
        BadCase{"volume_of_another_format",
                {"render", "volume.png", "out.png"},
                1,
                {"volume.png", "not an image ovalith reads"}},
        BadCase{"volume_to_overlay", {"overlay", "volume.png", "out.png"}, 1, {"volume.png"}},
        BadCase{"volume_to_drag",
                {"drag", "volume.png", "--at", "1,1", "--to", "2,2"},
                1,
                {"volume.png"}},
        BadCase{"device", {"render", "/dev/zero", "out.png"}, 1, {"/dev/zero", "regular file"}},
        BadCase{"header_larger_than_the_limit",
                {"render", "huge.png", "out.png"},
                1,
                {"huge.png", "30000x30000", "--max-pixels"}},
        BadCase{"exr_attribute_larger_than_the_file",
                {"render", "greedy.exr", "out.exr"},
                1,
                {"greedy.exr", "not a sound EXR"}},
        BadCase{"header_larger_than_a_lowered_limit",
                {"render", "in.png", "out.png", "--max-pixels", "100"},
                1,
                {"in.png", "--max-pixels"}},
        // What is wrong inside a preset is a file that failed (1), not the command line.
        BadCase{"preset_nested_too_deep",
                {"render", "in.png", "out.png", "--preset", "deep.json"},
                1,
                {"deep.json", "'feather'", "nested"}},
        BadCase{"frame_number_too_large",
                {"render", "in.####.png", "out.####.png", "--frames", "2147483647"},
                2,
                {"--frames 2147483647"}},
        BadCase{"frame_range_too_long",
                {"render", "in.####.png", "out.####.png", "--frames", "0-99999999"},
                2,
                {"--frames 0-99999999", "split"}},
        BadCase{"two_channels_without_colour",
                {"render", "uv.exr", "out.png"},
                1,
                {"uv.exr", "2 channels", "--ch R=U,G=V,B=0.0"}},
        BadCase{"unknown_key",
                {"render", "in.png", "out.png", "--set", "widht=300"},
                2,
                {"widht", "'width'"}},
        BadCase{"constant_name_as_key",
                {"render", "in.png", "out.png", "--set", "PARAM_OUT_GAIN=2"},
                2,
                {"PARAM_OUT_GAIN", "'out_gain'"}},
        BadCase{"unknown_key_in_preset",
                {"render", "in.png", "out.png", "--preset", "typo.json"},
                1,
                {"typo.json", "out_gian", "'out_gain'"}},
        BadCase{"broken_preset",
                {"render", "in.png", "out.png", "--preset", "broken.json"},
                1,
                {"broken.json"}},
        BadCase{"out_of_range",
                {"render", "in.png", "out.png", "--set", "mix=1.5"},
                2,
                {"mix=1.5", "0 to 1"}},
        BadCase{"below_range",
                {"render", "in.png", "out.png", "--set", "width=-1"},
                2,
                {"width", "0 to 15000"}},
        BadCase{"unreadable_value",
                {"render", "in.png", "out.png", "--set", "falloff=banana"},
                2,
                {"falloff=banana", "gamma-2.2", "1 to 6"}},
        BadCase{"not_a_number",
                {"render", "in.png", "out.png", "--set", "feather=1O0"},
                2,
                {"feather=1O0"}},
        BadCase{"popup_number_out_of_range",
                {"render", "in.png", "out.png", "--set", "window_type=3"},
                2,
                {"window_type", "1 to 2"}},
        BadCase{"bad_checkbox",
                {"render", "in.png", "out.png", "--set", "invert=maybe"},
                2,
                {"invert", "on/off"}},
        BadCase{"bad_origin",
                {"render", "in.png", "out.png", "--set", "origin=12"},
                2,
                {"origin", "X,Y"}},
        BadCase{"no_equals", {"render", "in.png", "out.png", "--set", "feather"}, 2, {"KEY=VALUE"}},
        BadCase{"out_is_in", {"render", "in.png", "in.png"}, 2, {"in.png", "never overwrites"}},
        BadCase{"out_is_in_forced",
                {"render", "in.png", "./in.png", "--force"},
                2,
                {"in.png", "never overwrites"}},
        BadCase{"existing_out", {"render", "in.png", "taken.png"}, 2, {"taken.png", "--force"}},
        BadCase{"after_effects_float",
                {"render", "float.exr", "out.exr", "--host", "ae"},
                2,
                {"After Effects", "--depth 16", "--host premiere"}},
        BadCase{"premiere_16",
                {"render", "in.png", "out.png", "--host", "premiere", "--depth", "16"},
                2,
                {"Premiere Pro", "32f"}},
        BadCase{"bad_depth", {"render", "in.png", "out.png", "--depth", "12"}, 2, {"--depth"}},
        BadCase{
            "bad_par", {"render", "in.png", "out.png", "--par", "2:1"}, 2, {"--par", "NUM/DEN"}},
        BadCase{"frames_without_pattern",
                {"render", "in.png", "out.png", "--frames", "1-3"},
                2,
                {"--frames"}},
        BadCase{"pattern_without_frames",
                {"render", "in.####.png", "out.####.png"},
                1,
                {"no file matches", "--frames"}},
        // The exit code rule: 2 for what is wrong on the command line, 1 for a file that is
        // not there or fails. A missing output folder is the file system's state, like a
        // missing input; an extension naming no format is the command line's.
        BadCase{"missing_out_folder", {"render", "in.png", "nowhere/out.png"}, 1, {"nowhere"}},
        BadCase{
            "missing_out_folder_overlay", {"overlay", "in.png", "nowhere/out.png"}, 1, {"nowhere"}},
        BadCase{"missing_out_folder_mask", {"mask", "in.png", "nowhere/m.exr"}, 1, {"nowhere"}},
        BadCase{
            "unknown_extension_overlay", {"overlay", "in.png", "out.xyz"}, 2, {"out.xyz", ".svg"}},
        BadCase{"unknown_extension_mask", {"mask", "in.png", "m.xyz"}, 2, {"m.xyz", ".png"}},
        BadCase{"unknown_extension_drag",
                {"drag", "in.png", "--at", "1,1", "--to", "2,2", "--out", "o.xyz"},
                2,
                {"o.xyz"}},
        BadCase{"missing_preset_folder",
                {"render", "in.png", "out.png", "--save-preset", "nowhere/p.json"},
                1,
                {"nowhere"}},
        BadCase{"data_type_the_format_lacks",
                {"render", "in.png", "out.png", "--data-type", "half"},
                2,
                {"--data-type half", "PNG holds uint8 or uint16"}},
        BadCase{"unknown_data_type", {"render", "in.png", "out.exr", "-d", "int7"}, 2, {"int7"}},
        BadCase{"compression_of_another_format",
                {"render", "in.png", "out.exr", "--compression", "lzw"},
                2,
                {"--compression lzw", "dwaa"}},
        BadCase{"compression_without_choice",
                {"render", "in.png", "out.png", "--compression", "zip"},
                2,
                {"--compression", "PNG"}},
        BadCase{"quality_without_choice",
                {"render", "in.png", "out.png", "--quality", "50"},
                2,
                {"--quality", "JPEG and WebP"}},
        BadCase{"word_for_a_number",
                {"render", "in.png", "out.png", "--set", "out_gain=abc"},
                2,
                {"out_gain=abc is not a number"}},
        BadCase{"unknown_extension", {"render", "in.png", "out.xyz"}, 2, {"out.xyz", ".png"}},
        BadCase{"missing_module",
                {"render", "in.png", "out.png", "--module", "nothere.so"},
                1,
                {"nothere.so"}},
        BadCase{"no_command", {}, 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Words the command does not know are answered with what to type instead, as the whole of
// stderr, before anything is rendered: the nearest command, --set for a key given as an option
// (every such key, in the order given), the nearest option for a misspelt one.
TEST_F(CliTest, UnknownWordsAreAnsweredWithWhatToType) {
  WriteFlat(Path("in.png"));
  const auto keyLine = [](const std::string& text) {
    return "ovalith: " + text + " ('ovalith info' lists every key)\n";
  };
  const auto optionLine = [](const std::string& text, const std::string& command = "render") {
    return "ovalith: " + text + " ('ovalith " + command + " --help' lists the options)\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"rendr", "in.png", "out.png"},
       "ovalith: unknown command 'rendr'; did you mean 'render'? ('ovalith --help' lists the "
       "commands)\n"},
      {{"banana"}, "ovalith: unknown command 'banana' ('ovalith --help' lists the commands)\n"},
      {{"--verison"},
       "ovalith: unknown option '--verison'; did you mean '--version'? ('ovalith --help' lists "
       "the commands)\n"},
      {{"render", "in.png", "out.png", "--feather", "300"},
       keyLine("--feather is a key, not an option: use --set feather=300")},
      {{"render", "in.png", "out.png", "--feather=300"},
       keyLine("--feather is a key, not an option: use --set feather=300")},
      {{"render", "in.png", "out.png", "--feather", "300", "--width", "800"},
       keyLine("--feather and --width are keys, not options: use --set feather=300 --set "
               "width=800")},
      // A checkbox alone means on and leaves IN where it is; a negative value stays the value;
      // dashes spell the key's underscores.
      {{"render", "--invert", "in.png", "out.png", "--out-gain", "-0.5", "--threads", "2",
        "--angle=15"},
       keyLine("--invert, --out-gain and --angle are keys, not options: use --set invert=on "
               "--set out_gain=-0.5 --set angle=15")},
      {{"mask", "--size", "8x8", "m.png", "--feather"},
       keyLine("--feather is a key, not an option: use --set feather=VALUE")},
      {{"render", "in.png", "out.png", "--forse"},
       optionLine("unknown option '--forse'; did you mean '--force'?")},
      {{"render", "in.png", "out.png", "--frame", "1-3"},
       optionLine("unknown option '--frame'; did you mean '--frames'?")},
      {{"render", "in.png", "out.png", "--widht", "800"},
       optionLine("unknown option '--widht'; did you mean --set width=800?")},
      {{"render", "in.png", "out.png", "--banana"}, optionLine("unknown option '--banana'")},
      // A command that takes no keys has no key to offer.
      {{"info", "--feather", "3"}, optionLine("unknown option '--feather'", "info")},
      // Both kinds at once: the keys first, then each other word.
      {{"render", "in.png", "out.png", "--forse", "--mix", "0.5"},
       keyLine("--mix is a key, not an option: use --set mix=0.5") +
           optionLine("unknown option '--forse'; did you mean '--force'?")},
  };
  for (const Case& c : cases) {
    std::string args;
    for (const std::string& a : c.args) args += " " + a;
    SCOPED_TRACE(args);
    const Result r = Ovalith(c.args);
    EXPECT_EQ(r.code, 2) << Describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Files(), (std::vector<std::string>{"in.png"}));
  }
}

// Replacing an existing OUT takes -y; the replacement is complete and nothing else is left.
TEST_F(CliTest, ForceReplacesAnExistingOutput) {
  WriteFlat(Path("in.png"));
  std::ofstream(Path("out.png")) << "old";
  const Result r = Ovalith({"render", "in.png", "out.png", "-y"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_EQ(Read<unsigned char>(Path("out.png")).data, Read<unsigned char>(Path("in.png")).data);
  EXPECT_EQ(Files(), (std::vector<std::string>{"in.png", "out.png"}));
}

}  // namespace
}  // namespace clitest
