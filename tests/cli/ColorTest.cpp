// Colour in a pipeline: working spaces (through OpenImageIO's colour management) and ASC CDL
// files (through OpenColorIO), run as a user runs the command, and checked against OpenImageIO
// and OpenColorIO themselves.
#include <OpenColorIO/OpenColorIO.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <tuple>

#include "Support.h"
#include "cli/color/Cdl.h"

namespace clitest {
namespace {

namespace fs = std::filesystem;
namespace OCIO = OCIO_NAMESPACE;
using OIIO::ImageBuf;
using OIIO::ImageBufAlgo::colorconvert;
using ovalith::Cdl;
using ovalith::ReadCdl;

const fs::path kPhoto = "/usr/share/backgrounds/mate/nature/Dune.jpg";

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Largest and mean absolute difference of the colour channels of two images of one size.
struct Difference {
  double max = 0, mean = 0;
};
Difference Compare(const Pixels<float>& a, const Pixels<float>& b) {
  Difference d;
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.width != b.width || a.height != b.height) return d;
  double sum = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const double e = std::abs(double(a.at(x, y, c)) - b.at(x, y, c));
        d.max = std::max(d.max, e);
        sum += e;
      }
  d.mean = sum / (3.0 * a.width * a.height);
  return d;
}

const char* const kLook = R"(<ColorCorrection id="look">
  <SOPNode>
    <Slope>1.2 1.0 0.8</Slope>
    <Offset>0.02 -0.01 0.0</Offset>
    <Power>1.1 0.9 1.3</Power>
  </SOPNode>
  <SatNode><Saturation>1.0</Saturation></SatNode>
</ColorCorrection>
)";

const char* const kTwo = R"(<ColorCorrectionCollection xmlns="urn:ASC:CDL:v1.01">
  <ColorCorrection id="warm">
    <SOPNode><Slope>1.1 1.0 0.9</Slope><Offset>0.01 0 -0.01</Offset><Power>1 1 1</Power></SOPNode>
    <SatNode><Saturation>0.8</Saturation></SatNode>
  </ColorCorrection>
  <ColorCorrection id="cool">
    <SOPNode><Slope>0.9 1.0 1.1</Slope><Offset>0 0 0.02</Offset><Power>1.25 1 0.8</Power></SOPNode>
  </ColorCorrection>
</ColorCorrectionCollection>
)";

class ColorTest : public CliTest {};

// The same look graded in sRGB from a scene-linear plate and from the sRGB picture: equal but
// for the 8-bit steps of the picture; graded on the linear numbers instead, far from it.
TEST_F(ColorTest, WorkingSpaceGivesTheLookOfThatSpace) {
  if (!fs::exists(kPhoto)) GTEST_SKIP() << "no photograph " << kPhoto;
  ImageBuf photo(kPhoto.string());
  ImageBuf small = OIIO::ImageBufAlgo::resize(photo, "", 0, OIIO::ROI(0, 480, 0, 270, 0, 1, 0, 3));
  ASSERT_TRUE(small.write(Path("plate.png").string(), OIIO::TypeDesc::UINT8));
  ImageBuf png(Path("plate.png").string());
  ASSERT_TRUE(png.read(0, 0, true, OIIO::TypeDesc::FLOAT));  // converted in float, not in 8 bits
  ImageBuf linear = colorconvert(png, "sRGB", "linear");
  ASSERT_TRUE(linear.write(Path("plate.exr").string(), OIIO::TypeDesc::FLOAT));

  const std::vector<std::string> look = {"--set", "width=300",       "--set", "height=160",
                                         "--set", "feather=60",      "--set", "out_gamma=1.8",
                                         "--set", "out_offset=0.05", "--set", "out_gain=0.7",
                                         "--set", "in_gain=0.9"};
  const auto render = [&](std::vector<std::string> args) {
    args.insert(args.end(), look.begin(), look.end());
    const Result r = Ovalith(args);
    EXPECT_EQ(r.code, 0) << Describe(r);
  };
  render({"render", "plate.png", "graded.png"});
  render({"render", "plate.exr", "graded.exr", "--colorspace-in", "linear", "--working-space",
          "sRGB", "--colorspace-out", "linear"});
  render({"render", "plate.exr", "plain.exr"});

  // Both linear results seen in sRGB, beside the sRGB render.
  const auto inSrgb = [&](const std::string& file) {
    ImageBuf back = colorconvert(ImageBuf(Path(file).string()), "linear", "sRGB");
    EXPECT_TRUE(back.write(Path(file + ".srgb.exr").string(), OIIO::TypeDesc::FLOAT));
    return Read<float>(Path(file + ".srgb.exr"));
  };
  const Pixels<float> reference = Read<float>(Path("graded.png"));
  const Difference same = Compare(inSrgb("graded.exr"), reference);
  const Difference plain = Compare(inSrgb("plain.exr"), reference);
  // The PNG render truncates to 8 bits (the 8-bit adapter), the float one does not: within
  // two steps of 1/255, about one on average.
  EXPECT_LE(same.max, 2.0 / 255) << "mean " << same.mean;
  EXPECT_LE(same.mean, 1.0 / 255);
  EXPECT_GT(plain.mean, 10 * same.mean) << "the conversion made no difference";
  // The written file says which space its numbers are in.
  auto in = OIIO::ImageInput::open(Path("graded.exr").string());
  ASSERT_TRUE(in);
  EXPECT_TRUE(OIIO::Strutil::iequals(in->spec().get_string_attribute("oiio:ColorSpace"), "linear"))
      << in->spec().get_string_attribute("oiio:ColorSpace");
}

// Without a working space nothing is converted: naming the input's own space changes no bit.
TEST_F(ColorTest, NoWorkingSpaceNoConversion) {
  const std::vector<float> ramp = {0.0f, 0.1f, 0.5f, 1.0f, 0.25f, 2.0f, 0.75f, 0.01f, 0.3f};
  Write<float>(Path("in.exr"), 3, 1, 3, ramp);
  ASSERT_EQ(Ovalith({"render", "in.exr", "a.exr", "--preset", "vignette"}).code, 0);
  const Result r =
      Ovalith({"render", "in.exr", "b.exr", "--preset", "vignette", "--colorspace-in", "linear"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_EQ(Read<float>(Path("a.exr")).data, Read<float>(Path("b.exr")).data);
}

// A matte holds weights, not colours: mask takes the colour options and converts nothing.
TEST_F(ColorTest, MaskIsNeverConverted) {
  Write<float>(Path("in.exr"), 4, 2, 3, std::vector<float>(24, 0.5f));
  ASSERT_EQ(Ovalith({"mask", "in.exr", "a.exr", "--preset", "spotlight"}).code, 0);
  const Result r = Ovalith({"mask", "in.exr", "b.exr", "--preset", "spotlight", "--colorspace-in",
                            "linear", "--working-space", "sRGB", "--colorspace-out", "Gamma2.2"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_EQ(Read<float>(Path("a.exr")).data, Read<float>(Path("b.exr")).data);
}

// A studio config by --ocio: its spaces are the ones known, matched without regard to case.
TEST_F(ColorTest, StudioConfig) {
  WriteFile(Path("studio.ocio"), R"(ocio_profile_version: 2
roles:
  default: lin
  scene_linear: lin
file_rules:
  - !<Rule> {name: Default, colorspace: default}
displays:
  sRGB:
    - !<View> {name: Raw, colorspace: lin}
colorspaces:
  - !<ColorSpace>
    name: lin
  - !<ColorSpace>
    name: g22
    from_reference: !<ExponentTransform> {value: [2.2, 2.2, 2.2, 1], direction: inverse}
)");
  Write<float>(Path("in.exr"), 2, 1, 3, {0.25f, 0.5f, 1.0f, 0.0f, 0.04f, 0.81f});
  // Graded in g22 at the identity: the round trip gives the numbers back.
  const Result r = Ovalith({"render", "in.exr", "out.exr", "--ocio", "studio.ocio",
                            "--colorspace-in", "LIN", "--working-space", "g22"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const Pixels<float> out = Read<float>(Path("out.exr"));
  const float want[] = {0.25f, 0.5f, 1.0f, 0.0f, 0.04f, 0.81f};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(out.data[i], want[i], 2e-6) << i;
}

// ASC CDL files set the effect's values: equal to OpenColorIO's own CDL on pixels outside the
// window, in 0..1 at saturation 1.
TEST_F(ColorTest, CdlMatchesOpenColorIO) {
  WriteFile(Path("look.cc"), kLook);
  std::vector<float> in;
  for (int i = 0; i < 64; ++i)
    for (int c = 0; c < 3; ++c)
      in.push_back(0.05f + 0.9f * static_cast<float>((i * 7 + c * 13) % 64) / 63);
  Write<float>(Path("in.exr"), 64, 1, 3, in);
  // A window of 0 x 0 leaves every pixel outside it (w = 0).
  const Result r = Ovalith({"render", "in.exr", "out.exr", "--cdl-out", "look.cc", "--set",
                            "width=0", "--set", "height=0", "--set", "feather=0"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const Pixels<float> out = Read<float>(Path("out.exr"));

  OCIO::CDLTransformRcPtr cdl =
      OCIO::CDLTransform::CreateFromFile(fs::absolute(Path("look.cc")).c_str(), "");
  cdl->setStyle(OCIO::CDL_NO_CLAMP);
  OCIO::ConstCPUProcessorRcPtr cpu =
      OCIO::Config::CreateRaw()->getProcessor(cdl)->getOptimizedCPUProcessor(
          OCIO::OPTIMIZATION_NONE);
  std::vector<float> want = in;
  OCIO::PackedImageDesc desc(want.data(), 64, 1, 3);
  cpu->apply(desc);
  // The effect's pow is the math library's, in double; OpenColorIO's CPU renderer uses a fast
  // power of its own, good to a few parts in a million relative.
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(out.data[i], want[i], 1e-5 * std::max(1.0f, want[i])) << "sample " << i;
}

// A collection: one correction picked by ID for each side, written back by --save-cdl as a
// collection that OpenColorIO reads to the same numbers and IDs; the saturation mapped with a
// warning.
TEST_F(ColorTest, CollectionPickedByIdAndSavedBack) {
  WriteFile(Path("two.ccc"), kTwo);
  Write<float>(Path("in.exr"), 2, 1, 3, {0.2f, 0.4f, 0.6f, 0.8f, 0.5f, 0.1f});
  Result r = Ovalith({"render", "in.exr", "out.exr", "--cdl-in", "two.ccc#warm", "--cdl-out",
                      "two.ccc#cool", "--save-cdl", "both.ccc"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_NE(r.err.find("HSB"), std::string::npos) << r.err;  // warm's saturation 0.8
  EXPECT_NE(r.err.find("--cdl-sat ignore"), std::string::npos) << r.err;

  OCIO::GroupTransformRcPtr group =
      OCIO::CDLTransform::CreateGroupFromFile(fs::absolute(Path("both.ccc")).c_str());
  ASSERT_EQ(group->getNumTransforms(), 2);
  const struct {
    const char* id;
    double slope[3], offset[3], power[3], sat;
  } want[] = {{"warm", {1.1, 1.0, 0.9}, {0.01, 0, -0.01}, {1, 1, 1}, 0.8},
              {"cool", {0.9, 1.0, 1.1}, {0, 0, 0.02}, {1.25, 1, 0.8}, 1}};
  for (int i = 0; i < 2; ++i) {
    auto t = OCIO::DynamicPtrCast<const OCIO::CDLTransform>(group->getTransform(i));
    ASSERT_TRUE(t);
    EXPECT_STREQ(t->getID(), want[i].id);
    double slope[3], offset[3], power[3];
    t->getSlope(slope), t->getOffset(offset), t->getPower(power);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(slope[c], want[i].slope[c], 1e-12) << want[i].id << " " << c;
      EXPECT_NEAR(offset[c], want[i].offset[c], 1e-12) << want[i].id << " " << c;
      EXPECT_NEAR(power[c], want[i].power[c], 1e-12) << want[i].id << " " << c;
    }
    EXPECT_NEAR(t->getSat(), want[i].sat, 1e-12);
  }

  // Ignored, the saturation stays where it was and nothing is said.
  r = Ovalith({"render", "in.exr", "out2.exr", "--cdl-in", "two.ccc#warm", "--cdl-sat", "ignore",
               "--save-preset", "p.json"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  EXPECT_NE(Slurp(Path("p.json")).find("\"in_saturation\": 1"), std::string::npos)
      << Slurp(Path("p.json"));
}

// --save-cdl writes the form its extension names: a .cc one ColorCorrection (the side after
// '#'), a .ccc a collection, a .cdl a decision list. A correction that came in with --cdl-in
// and was left alone goes out as it came, its ID and descriptions kept; a changed one is
// "inside" or "outside". OpenColorIO's reader and the command's read each file to the
// numbers the render used.
TEST_F(ColorTest, CdlFilesWrittenInTheFormOfTheirExtension) {
  WriteFile(Path("shot.cdl"), R"(<ColorDecisionList xmlns="urn:ASC:CDL:v1.01">
  <Description>grade of the day</Description>
  <ColorDecision>
    <ColorCorrection id="sh010">
      <Description>warm</Description>
      <InputDescription>LogC</InputDescription>
      <SOPNode><Description>sop</Description><Slope>1.1 1.0 0.9</Slope>
        <Offset>0.01 0 -0.02</Offset><Power>1.2 1 0.8</Power></SOPNode>
      <SatNode><Saturation>0.9</Saturation></SatNode>
    </ColorCorrection>
  </ColorDecision>
</ColorDecisionList>
)");
  Write<float>(Path("in.exr"), 1, 1, 3, {0.5f, 0.4f, 0.3f});
  const Cdl sh010{"sh010", {1.1, 1.0, 0.9}, {0.01, 0, -0.02}, {1.2, 1, 0.8}, 0.9, {}, {}};
  // --set out_red_gain=1.3 out_gamma=1.6: slope 1.3 on red, power 1/1.6 on every channel.
  const Cdl outside{"outside", {1.3, 1, 1}, {0, 0, 0}, {0.625, 0.625, 0.625}, 1, {}, {}};
  const struct {
    const char* target;
    const char* file;  // written
    const char* root;  // its root element
    std::vector<const Cdl*> cdls;
  } cases[] = {
      {"a.ccc", "a.ccc", "<ColorCorrectionCollection", {&sh010, &outside}},
      {"a.cdl", "a.cdl", "<ColorDecisionList", {&sh010, &outside}},
      {"a.cc#inside", "a.cc", "<ColorCorrection ", {&sh010}},
      {"b.cc#outside", "b.cc", "<ColorCorrection ", {&outside}},
      {"b.cdl#outside", "b.cdl", "<ColorDecisionList", {&outside}},
      {"take#2.ccc", "take#2.ccc", "<ColorCorrectionCollection", {&sh010, &outside}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Result r =
        Ovalith({"render", "in.exr", "out.exr", "-y", "--cdl-in", "shot.cdl", "--set",
                 "out_red_gain=1.3", "--set", "out_gamma=1.6", "--save-cdl", c.target});
    ASSERT_EQ(r.code, 0) << Describe(r);
    const std::string file = c.file;
    const std::string text = Slurp(Path(file));
    EXPECT_NE(text.find(c.root), std::string::npos) << text;
    const bool kept = c.cdls.front() == &sh010;
    EXPECT_EQ(text.find("<Description>warm</Description>") != std::string::npos, kept) << text;
    EXPECT_EQ(text.find("<InputDescription>LogC</InputDescription>") != std::string::npos, kept);
    EXPECT_EQ(text.find("<Description>sop</Description>") != std::string::npos, kept);
    // The file's own description goes where the form has a place for it.
    EXPECT_EQ(text.find("grade of the day") != std::string::npos,
              kept && std::string(c.root) != "<ColorCorrection ")
        << text;

    OCIO::GroupTransformRcPtr group =
        OCIO::CDLTransform::CreateGroupFromFile(fs::absolute(Path(file)).c_str());
    ASSERT_EQ(group->getNumTransforms(), static_cast<int>(c.cdls.size()));
    for (size_t i = 0; i < c.cdls.size(); ++i) {
      const Cdl& want = *c.cdls[i];
      auto t = OCIO::DynamicPtrCast<const OCIO::CDLTransform>(group->getTransform(int(i)));
      ASSERT_TRUE(t);
      EXPECT_EQ(t->getID(), want.id);
      Cdl ocio;
      t->getSlope(ocio.slope.data()), t->getOffset(ocio.offset.data());
      t->getPower(ocio.power.data());
      const Cdl ours = ReadCdl(Path(file).string() + "#" + want.id, "--cdl-in");
      for (int ch = 0; ch < 3; ++ch)
        for (const auto& [what, got, mine, expected] :
             {std::tuple{"slope", ocio.slope[ch], ours.slope[ch], want.slope[ch]},
              std::tuple{"offset", ocio.offset[ch], ours.offset[ch], want.offset[ch]},
              std::tuple{"power", ocio.power[ch], ours.power[ch], want.power[ch]}}) {
          EXPECT_NEAR(got, expected, 1e-12) << want.id << " " << what << " " << ch;
          EXPECT_EQ(mine, got) << want.id << " " << what << " " << ch;
        }
      EXPECT_NEAR(t->getSat(), want.saturation, 1e-12);
      EXPECT_EQ(ours.saturation, t->getSat());
    }
  }
}

// Each refusal names what is wrong, exits 2 and writes nothing.
TEST_F(ColorTest, BadInputIsRefused) {
  Write<float>(Path("in.exr"), 1, 1, 3, {0.5f, 0.5f, 0.5f});
  WriteFile(Path("two.ccc"), kTwo);
  WriteFile(Path("not.cc"), "<html>not a CDL</html>\n");
  WriteFile(Path("broken.ocio"), "ocio_profile_version: [\n");
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--working-space", "acescg"}, "known: linear"},
      {{"--ocio", "broken.ocio", "--working-space", "lin"}, "does not load"},
      {{"--cdl-out", "not.cc"}, "is not an ASC CDL file"},
      {{"--cdl-out", "two.ccc"}, "its IDs are 'warm', 'cool'"},
      {{"--cdl-out", "two.ccc#hot"}, "no correction with ID 'hot'"},
      {{"--cdl-sat", "maybe", "--cdl-out", "two.ccc#cool"}, "expected map or ignore"},
      {{"--save-cdl", "x.ccc", "--set", "color_model=legacy"}, "Legacy"},
      {{"--save-cdl", "x.ccc", "--set", "out_red_gamma=0"}, "infinite power"},
      // Named as the user set it: the common Gamma, or a channel's own.
      {{"--save-cdl", "x.ccc", "--set", "color_model=cdl", "--set", "out_gamma=0"},
       "out_gamma is 0 (the outside Gamma)"},
      {{"--save-cdl", "x.ccc", "--set", "color_model=cdl", "--set", "in_blue_gamma=0"},
       "in_blue_gamma is 0 (the inside blue Gamma)"},
      {{"--save-cdl", "x.png"}, "name an ASC CDL file by its form"},
      {{"--save-cdl", "x.cc"}, "a .cc holds one ColorCorrection; name the side, 'x.cc#inside'"},
      {{"--save-cdl", "x.ccc#left"}, "after '#' comes the side written, inside or outside"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"render", "in.exr", "out.exr"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Ovalith(args);
    SCOPED_TRACE(args.back());
    EXPECT_EQ(r.code, 2) << Describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("out.exr")));
    EXPECT_FALSE(fs::exists(Path("x.ccc")));
  }
}

// Configs OpenColorIO does not survive (it recurses through a colour space that refers to
// itself until the stack runs out, allocates the table a .cube declares, waits on a pipe) are
// refused before it sees them, naming the config and what in it is wrong; a config with a LUT
// that holds what it declares still converts.
TEST_F(ColorTest, ConfigsTheLibraryWouldNotSurviveAreRefused) {
  Write<float>(Path("in.exr"), 1, 1, 3, {0.5f, 0.25f, 1.0f});
  const auto config = [](const std::string& spaces) {
    return "ocio_profile_version: 2\nsearch_path: \".\"\nroles:\n  default: b\n  scene_linear: "
           "b\ndisplays:\n  sRGB:\n    - !<View> {name: Raw, colorspace: b}\ncolorspaces:\n  - "
           "!<ColorSpace>\n    name: b\n" +
           spaces;
  };
  const auto space = [](const std::string& name, const std::string& transform) {
    return "  - !<ColorSpace>\n    name: " + name + "\n    to_scene_reference: " + transform + "\n";
  };
  std::string chain;
  for (int i = 0; i < 100; ++i)
    chain += space("c" + std::to_string(i),
                   "!<ColorSpaceTransform> {src: c" + std::to_string(i + 1) + ", dst: b}");
  chain += space("c100", "!<MatrixTransform> {}");
  WriteFile(Path("huge.cube"), "LUT_3D_SIZE 1260\n0 0 0\n1 1 1\n");  // 29 bytes, 2e9 entries
  WriteFile(Path("half.cube"), "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n");
  ASSERT_EQ(::mkfifo(Path("pipe.cube").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(Path("pipe.ocio").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string text;  // "": the file is made above
    const char* says;  // "": converts
  } cases[] = {
      {"self.ocio", config(space("a", "!<ColorSpaceTransform> {src: a, dst: b}")),
       "colour space 'a' refers back to itself (colour space 'a' -> colour space 'a')"},
      {"pair.ocio",
       config(space("a",
                    "!<GroupTransform> {children: [!<ColorSpaceTransform> {src: c, dst: "
                    "b}]}") +
              space("c", "!<ColorSpaceTransform> {src: b, dst: a}")),
       "colour space 'a' -> colour space 'c' -> colour space 'a'"},
      {"look.ocio",
       config(space("a", "!<MatrixTransform> {}")) +
           "looks:\n  - !<Look>\n    name: l\n    process_space: a\n    transform: "
           "!<LookTransform> {src: a, dst: a, looks: +l}\n",
       "look 'l' refers back to itself"},
      {"chain.ocio", config(space("a", "!<ColorSpaceTransform> {src: c0, dst: b}") + chain),
       "nest more than 64 deep"},
      {"huge.ocio", config(space("a", "!<FileTransform> {src: huge.cube}")),
       "huge.cube' that colour space 'a' reads: it declares a 1260x1260x1260 table"},
      {"missing.ocio", config(space("a", "!<FileTransform> {src: none.cube}")),
       "the file 'none.cube' that colour space 'a' reads is not found"},
      {"pipelut.ocio", config(space("a", "!<FileTransform> {src: pipe.cube}")),
       "pipe.cube' that colour space 'a' reads: '"},
      {"pipe.ocio", "",
       "is not a regular file (a device, pipe or socket): give a colour config file"},
      {"/dev/zero", "", "is not a regular file"},
      {"lut.ocio", config(space("a", "!<FileTransform> {src: half.cube, interpolation: linear}")),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.text.empty()) WriteFile(Path(c.name), c.text);
    for (const bool env : {false, true}) {
      std::vector<std::string> args = {"render",          "in.exr", "out.exr",         "-y",
                                       "--colorspace-in", "a",      "--working-space", "b"};
      if (!env) args.insert(args.end(), {"--ocio", c.name});
      std::vector<std::string> vars;
      if (env) vars.push_back(std::string("OCIO=") + c.name);
      const Result r = clitest::Run(args, Path(""), vars);
      if (!*c.says) {
        EXPECT_EQ(r.code, 0) << Describe(r);
        continue;
      }
      EXPECT_EQ(r.code, 2) << Describe(r);
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_NE(
          r.err.find(std::string("the colour config '") + c.name + "'" + (env ? " ($OCIO)" : "")),
          std::string::npos)
          << r.err;
    }
  }
}

}  // namespace
}  // namespace clitest
