// What `ovalith render` writes besides the shaded pixels: the input's data type, compression,
// metadata, pixel aspect ratio and channel layout, and the options that choose otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>

#include "Support.h"

namespace clitest {
namespace {

namespace fs = std::filesystem;
using OIIO::TypeDesc;

OIIO::ImageSpec Header(const fs::path& file) {
  auto in = OIIO::ImageInput::open(file.string());
  if (!in) {
    ADD_FAILURE() << "cannot read " << file << ": " << OIIO::geterror();
    return {};
  }
  return in->spec();
}

// Writes SPEC's image of FLOAT values, interleaved.
void WriteSpec(const fs::path& file, const OIIO::ImageSpec& spec, const std::vector<float>& px) {
  auto out = OIIO::ImageOutput::create(file.string());
  ASSERT_TRUE(out) << file;
  ASSERT_TRUE(out->open(file.string(), spec)) << out->geterror();
  ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, px.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

std::vector<float> Ramp(int w, int h, int channels) {
  std::vector<float> v(static_cast<size_t>(w) * h * channels);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 97) / 96.0f;
  return v;
}

// A half EXR with DWAA at level 45 and a camera's metadata comes back as half, DWAA 45, every
// attribute as it was; the pixels are shaded (the outside halved).
TEST_F(CliTest, HalfExrKeepsTypeCompressionAndMetadata) {
  OIIO::ImageSpec spec(64, 32, 4, TypeDesc::HALF);
  spec.attribute("compression", "dwaa:45");
  const int fps[2] = {24000, 1001};
  spec.attribute("FramesPerSecond", TypeDesc::TypeRational, fps);
  const unsigned timecode[2] = {0x01020304, 0};
  spec.attribute("smpte:TimeCode", TypeDesc::TypeTimeCode, timecode);
  spec.attribute("oiio:ColorSpace", "ACEScg");
  spec.attribute("Make", "TestCam");
  spec.attribute("Model", "TC-1");
  spec.attribute("studio:shot", "sq010_sh020");
  WriteSpec(Path("in.exr"), spec, Ramp(64, 32, 4));

  const Result r =
      Ovalith({"render", "in.exr", "out.exr", "--set", "width=0", "--set", "out_gain=0.5"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const OIIO::ImageSpec in = Header(Path("in.exr")), out = Header(Path("out.exr"));
  EXPECT_EQ(out.format, TypeDesc::HALF);
  EXPECT_EQ(out.get_string_attribute("compression"), "dwaa");
  EXPECT_EQ(out.get_int_attribute("openexr:dwaCompressionLevel"),
            in.get_int_attribute("openexr:dwaCompressionLevel"));
  for (const char* name :
       {"FramesPerSecond", "smpte:TimeCode", "oiio:ColorSpace", "Make", "Model", "studio:shot"}) {
    const OIIO::ParamValue* a = in.find_attribute(name);
    const OIIO::ParamValue* b = out.find_attribute(name);
    ASSERT_TRUE(a) << name;
    ASSERT_TRUE(b) << name << " was dropped";
    EXPECT_EQ(a->type(), b->type()) << name;
    EXPECT_EQ(in.metadata_val(*a), out.metadata_val(*b)) << name;
  }
  const auto before = Read<float>(Path("in.exr")), after = Read<float>(Path("out.exr"));
  EXPECT_NEAR(after.at(10, 10, 0), before.at(10, 10, 0) * 0.5f, 0.01f);
}

// The file's pixel aspect ratio is the layer's unless --par says otherwise, and the output keeps
// the one the render used.
TEST_F(CliTest, PixelAspectRatioComesFromTheFile) {
  OIIO::ImageSpec spec(64, 32, 3, TypeDesc::FLOAT);
  spec.attribute("PixelAspectRatio", 2.0f);
  WriteSpec(Path("in.exr"), spec, Ramp(64, 32, 3));
  const std::vector<std::string> look = {"--set", "width=20",  "--set", "height=20",
                                         "--set", "feather=0", "--set", "out_gain=0"};
  const auto render = [&](const char* out, std::vector<std::string> extra) {
    std::vector<std::string> args = {"render", "in.exr", out};
    args.insert(args.end(), look.begin(), look.end());
    args.insert(args.end(), extra.begin(), extra.end());
    const Result r = Ovalith(args);
    EXPECT_EQ(r.code, 0) << Describe(r);
    return Read<float>(Path(out)).data;
  };
  const auto byFile = render("file.exr", {});
  EXPECT_EQ(byFile, render("two.exr", {"--par", "2/1"}));
  EXPECT_NE(byFile, render("square.exr", {"--par", "1/1"}));
  EXPECT_EQ(Header(Path("file.exr")).get_float_attribute("PixelAspectRatio"), 2.0f);
  EXPECT_EQ(Header(Path("square.exr")).get_float_attribute("PixelAspectRatio"), 1.0f);
}

// --data-type, --compression and --quality choose what the input would not.
TEST_F(CliTest, OutputOptionsChooseTypeAndCompression) {
  OIIO::ImageSpec spec(64, 32, 3, TypeDesc::HALF);
  spec.attribute("compression", "piz");
  WriteSpec(Path("in.exr"), spec, Ramp(64, 32, 3));
  struct Row {
    const char* out;
    std::vector<std::string> options;
    TypeDesc type;
    const char* compression;
  };
  const Row rows[] = {
      {"same.exr", {}, TypeDesc::HALF, "piz"},
      {"float.exr", {"--data-type", "float"}, TypeDesc::FLOAT, "piz"},
      {"zip.exr", {"--compression", "zip"}, TypeDesc::HALF, "zip"},
      {"dwab.exr", {"--compression", "dwab:100", "-d", "float"}, TypeDesc::FLOAT, "dwab"},
      // TIFF (as written here) holds no half: float, with TIFF's compression, not EXR's.
      {"half.tif", {}, TypeDesc::FLOAT, "zip"},
      {"lzw.tif", {"-d", "uint16", "--compression", "lzw"}, TypeDesc::UINT16, "lzw"},
      // PNG does not hold half: the nearest it has for a float render.
      {"out.png", {}, TypeDesc::UINT16, nullptr},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"render", "in.exr", row.out};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const Result r = Ovalith(args);
    ASSERT_EQ(r.code, 0) << row.out << "\n" << Describe(r);
    const OIIO::ImageSpec out = Header(Path(row.out));
    EXPECT_EQ(out.format, row.type) << row.out;
    if (row.compression) {
      EXPECT_EQ(out.get_string_attribute("compression"), row.compression) << row.out;
    }
  }
  // JPEG quality: a lower quality makes a smaller file of the same picture.
  std::vector<unsigned char> noise(128 * 128 * 3);
  unsigned k = 7;
  for (auto& c : noise) c = static_cast<unsigned char>((k = k * 1103515245u + 12345u) >> 23);
  Write(Path("noise.png"), 128, 128, 3, noise);
  ASSERT_EQ(Ovalith({"render", "noise.png", "q30.jpg", "--quality", "30"}).code, 0);
  ASSERT_EQ(Ovalith({"render", "noise.png", "q95.jpg", "--quality", "95"}).code, 0);
  EXPECT_LT(fs::file_size(Path("q30.jpg")), fs::file_size(Path("q95.jpg")));
}

// Greyscale stays greyscale (grey in every channel for the effect, one channel written back);
// a grade that differs per channel makes colour, written as RGB with a note.
TEST_F(CliTest, GreyscaleIsWrittenBackAsGrey) {
  const std::vector<unsigned char> grey(64 * 48, 200);
  Write(Path("grey.png"), 64, 48, 1, grey);
  const std::vector<std::string> window = {
      "--set",    "window_type=rectangle", "--set", "width=20", "--set", "height=10", "--set",
      "feather=0"};
  struct Row {
    const char* out;
    std::vector<std::string> grade;
    int channels;
    std::vector<int> corner, centre;
  };
  const Row rows[] = {
      {"halved.png", {"--set", "out_gain=0.5"}, 1, {100}, {200}},
      {"red.png", {"--set", "out_red_gain=0.5"}, 3, {100, 200, 200}, {200, 200, 200}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"render", "grey.png", row.out};
    args.insert(args.end(), window.begin(), window.end());
    args.insert(args.end(), row.grade.begin(), row.grade.end());
    const Result r = Ovalith(args);
    ASSERT_EQ(r.code, 0) << Describe(r);
    EXPECT_EQ(r.err.find("written as RGB") != std::string::npos, row.channels == 3) << r.err;
    const auto out = Read<unsigned char>(Path(row.out));
    ASSERT_EQ(out.channels, row.channels) << row.out;
    for (int c = 0; c < row.channels; ++c) {
      EXPECT_EQ(out.at(0, 0, c), row.corner[c]) << row.out << " corner, channel " << c;
      EXPECT_EQ(out.at(32, 24, c), row.centre[c]) << row.out << " centre, channel " << c;
    }
  }
}

// Channels beyond RGBA (depth, an id) come back bit for bit, names and order kept, while the
// colour is shaded.
TEST_F(CliTest, ExtraChannelsAreKeptUntouched) {
  OIIO::ImageSpec spec(32, 16, 6, TypeDesc::FLOAT);
  spec.channelnames = {"R", "G", "B", "A", "Z", "id"};
  spec.alpha_channel = 3;
  std::vector<float> px(32 * 16 * 6);
  for (size_t i = 0; i < px.size(); i += 6) {
    px[i] = px[i + 1] = px[i + 2] = 0.8f;
    px[i + 3] = 1;
    px[i + 4] = i % 2 ? 1e6f : -3.25f;
    px[i + 5] = static_cast<float>(i * 7919 % 16777216);
  }
  WriteSpec(Path("in.exr"), spec, px);
  const Result r =
      Ovalith({"render", "in.exr", "out.exr", "--set", "width=0", "--set", "out_gain=0.5"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_EQ(Header(Path("out.exr")).channelnames, spec.channelnames);
  const auto out = Read<float>(Path("out.exr"));
  ASSERT_EQ(out.data.size(), px.size());
  for (size_t i = 0; i < px.size(); i += 6) {
    EXPECT_EQ(out.data[i], 0.4f) << "pixel " << i / 6;
    EXPECT_EQ(out.data[i + 4], px[i + 4]) << "Z of pixel " << i / 6;
    EXPECT_EQ(out.data[i + 5], px[i + 5]) << "id of pixel " << i / 6;
  }
  // A format that cannot hold them says what is left out.
  const Result png = Ovalith({"render", "in.exr", "out.png"});
  ASSERT_EQ(png.code, 0) << Describe(png);
  EXPECT_NE(png.err.find("2 extra channels"), std::string::npos) << png.err;
  EXPECT_EQ(Read<unsigned char>(Path("out.png")).channels, 4);
}

// A camera's Exif fields go into a directory of their own in a TIFF; writing them once left a
// file whose first directory had lost the image's size (nothing could open it). Every kind of
// TIFF the command writes opens, holds the pixels and keeps the fields, as the types the
// writer takes (Exif's SHORT fields come back as int).
TEST_F(CliTest, TiffOutputsKeepExifAndOpen) {
  OIIO::ImageSpec spec(48, 32, 3, TypeDesc::UINT8);
  spec.attribute("ExposureTime", 0.01f);
  spec.attribute("FNumber", 5.6f);
  spec.attribute("Make", "TestCam");
  spec.attribute("Exif:Flash", TypeDesc::UINT16, std::vector<std::uint16_t>{16}.data());
  spec.attribute("Exif:ColorSpace", TypeDesc::UINT16, std::vector<std::uint16_t>{1}.data());
  spec.attribute("Exif:ImageHistory", "made for a test");
  WriteSpec(Path("in.jpg"), spec, Ramp(48, 32, 3));
  WriteSpec(Path("in.exr"), spec, Ramp(48, 32, 3));
  struct Row {
    const char* in;
    const char* out;
    std::vector<std::string> options;
    TypeDesc type;
  };
  const Row rows[] = {
      {"in.jpg", "o8.tif", {}, TypeDesc::UINT8},
      {"in.jpg", "o16.tif", {"-d", "uint16", "--compression", "lzw"}, TypeDesc::UINT16},
      {"in.jpg", "of.tif", {"-d", "float", "--compression", "zip"}, TypeDesc::FLOAT},
      {"in.jpg", "none.tif", {"--compression", "none"}, TypeDesc::UINT8},
      {"in.exr", "fromexr.tif", {}, TypeDesc::FLOAT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.out);
    std::vector<std::string> args = {"render", row.in, row.out};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const Result r = Ovalith(args);
    ASSERT_EQ(r.code, 0) << Describe(r);
    const OIIO::ImageSpec out = Header(Path(row.out));
    EXPECT_EQ(out.width, 48);
    EXPECT_EQ(out.format, row.type);
    // Exif holds them as rationals.
    EXPECT_NEAR(out.get_float_attribute("ExposureTime"), 0.01f, 1e-5f);
    EXPECT_NEAR(out.get_float_attribute("FNumber"), 5.6f, 1e-4f);
    EXPECT_EQ(out.get_string_attribute("Make"), "TestCam");
    EXPECT_EQ(out.get_int_attribute("Exif:Flash", -1), 16);
    EXPECT_EQ(out.get_int_attribute("Exif:ColorSpace", -1), 1);
    const auto in = Read<float>(Path(row.in)), px = Read<float>(Path(row.out));
    ASSERT_EQ(px.data.size(), in.data.size());
    float worst = 0;
    for (size_t i = 0; i < in.data.size(); ++i)
      worst = std::max(worst, std::fabs(px.data[i] - in.data[i]));
    EXPECT_LE(worst, 0.5f / 255) << "every value at its default leaves the picture as it was";
  }
}

// Tiled files (tiles that do and do not divide the image) read as scanline files do.
TEST_F(CliTest, TiledInputsRender) {
  struct Row {
    const char* in;
    const char* out;
    TypeDesc type;
    int tile;
  };
  const Row rows[] = {{"t16.exr", "o16.exr", TypeDesc::HALF, 16},
                      {"t48.tif", "o48.tif", TypeDesc::UINT16, 48}};
  for (const Row& row : rows) {
    OIIO::ImageSpec spec(70, 150, 4, row.type);
    spec.tile_width = spec.tile_height = row.tile;
    WriteSpec(Path(row.in), spec, Ramp(70, 150, 4));
    const Result r = Ovalith({"render", row.in, row.out});
    ASSERT_EQ(r.code, 0) << row.in << "\n" << Describe(r);
    // The 16-bit world may move a value by one step of the file.
    const auto in = Read<float>(Path(row.in)).data, out = Read<float>(Path(row.out)).data;
    ASSERT_EQ(out.size(), in.size()) << row.in;
    float worst = 0;
    for (size_t i = 0; i < in.size(); ++i) worst = std::max(worst, std::fabs(out[i] - in[i]));
    EXPECT_LE(worst, 1.01f / 65535) << row.in;
  }
}

}  // namespace
}  // namespace clitest
