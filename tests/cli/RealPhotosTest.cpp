// `ovalith render` on real photographs: camera JPEGs with Exif and maker notes, files with XMP
// and ICC profiles (Debian's mate-backgrounds), made into the smaller JPEGs, TIFFs and PNGs a
// photographer's tools write from them, which keep that metadata. Each is rendered to every
// format and depth the command writes, and every output is read back and compared with the same
// render written as float EXR.
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "Support.h"

namespace clitest {
namespace {

namespace fs = std::filesystem;
using OIIO::TypeDesc;

const fs::path kPhotos = "/usr/share/backgrounds/mate";

class RealPhotosTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (fs::exists(kPhotos / "nature" / "Dune.jpg")) return;
    if (std::getenv("CI"))
      FAIL() << "no photographs in " << kPhotos << ": CI installs Debian's mate-backgrounds";
    GTEST_SKIP() << "no photographs in " << kPhotos
                 << ": install Debian's mate-backgrounds (scripts/install-deps.sh)";
  }
};

// A photograph scaled down to WIDTH (the metadata goes with it) and written as FILE.
struct Photo {
  const char* source;  // under kPhotos
  int width;
  const char* file;
  TypeDesc type;
  const char* compression;         // or nullptr
  int renderBits;                  // 8, 16 or 0 for a float render
  std::vector<const char*> holds;  // metadata the file must have for the case to mean anything
};

OIIO::ImageSpec MakePhoto(const Photo& p, const fs::path& file) {
  OIIO::ImageBuf src((kPhotos / p.source).string());
  EXPECT_TRUE(src.read()) << p.source << ": " << src.geterror();
  const OIIO::ImageSpec& full = src.spec();
  const int height = static_cast<int>(std::lround(double(full.height) * p.width / full.width));
  OIIO::ImageBuf small = OIIO::ImageBufAlgo::resize(
      src, "", 0, OIIO::ROI(0, p.width, 0, height, 0, 1, 0, full.nchannels));
  EXPECT_FALSE(small.has_error()) << p.source << ": " << small.geterror();
  if (p.compression) small.specmod().attribute("compression", p.compression);
  small.set_write_format(p.type);
  EXPECT_TRUE(small.write(file.string())) << file << ": " << small.geterror();
  // What the file holds, which is what the command sees.
  auto written = OIIO::ImageInput::open(file.string());
  if (!written) {
    ADD_FAILURE() << file << ": " << OIIO::geterror();
    return {};
  }
  return written->spec();
}

// What each format is known to carry of a photograph's metadata here, where the input has it
// (IPTC:DocumentID stands for XMP). EXR holds no ICC profile; TIFF and JPEG no XMP; PNG no Exif
// fields; DPX and WebP nothing of these.
std::vector<std::string> Carried(const std::string& format) {
  if (format == "tiff" || format == "jpeg")
    return {"Make", "Model", "ExposureTime", "Exif:Flash", "Exif:WhiteBalance", "ICCProfile"};
  if (format == "openexr")
    return {"Make", "Model", "ExposureTime", "Exif:Flash", "IPTC:DocumentID"};
  if (format == "png") return {"Make", "Model", "ICCProfile", "IPTC:DocumentID"};
  return {};
}

// Largest difference between OUT and REF, per sample, as a multiple of what OUT's file type
// allows there: the rounding of a half, half a step of an integer type that has fewer levels
// than the render; nothing where the type holds every value the render makes.
double WorstMiss(const Pixels<float>& out, const Pixels<float>& ref, int renderBits,
                 std::string& where) {
  const TypeDesc t = out.fileType;
  const bool integer = !t.is_floating_point();
  const double levels = integer ? std::ldexp(1.0, int(t.size()) * 8) - 1 : 0;
  const double renderLevels = renderBits ? std::ldexp(1.0, renderBits) - 1 : 0;
  const bool exactInts = integer && renderLevels > 0 && levels >= renderLevels;
  double worst = 0;
  for (size_t i = 0; i < ref.data.size(); ++i) {
    const double o = out.data[i], r = ref.data[i];
    double miss = 0;
    if (t == TypeDesc::FLOAT) {
      miss = o == r ? 0 : 1e9;
    } else if (t == TypeDesc::HALF) {
      miss = std::fabs(o - r) / (std::fabs(r) * std::ldexp(1.0, -11) + std::ldexp(1.0, -25));
    } else {
      // The margins are the float rounding of the values compared, far below a step.
      const double q = r * levels, step = std::fabs(o * levels - (exactInts ? std::round(q) : q));
      miss = exactInts ? (step > 0.02 ? 1e9 : 0) : step / 0.52;
    }
    if (miss > worst) {
      worst = miss;
      const size_t px = i / static_cast<size_t>(ref.channels);
      where = "pixel (" + std::to_string(px % ref.width) + ", " + std::to_string(px / ref.width) +
              ") channel " + std::to_string(i % ref.channels) + ": " + std::to_string(o) +
              " written, " + std::to_string(r) + " rendered";
    }
  }
  return worst;
}

const Photo kPhotoRows[] = {
    {"nature/Dune.jpg",
     320,
     "dune.jpg",
     TypeDesc::UINT8,
     nullptr,
     8,  // Canon
     {"Make", "ExposureTime", "Canon:ModelID"}},
    {"nature/Storm.jpg",
     320,
     "storm.tif",
     TypeDesc::UINT8,
     "zip",
     8,  // Canon
     {"Make", "ExposureTime", "Exif:ColorSpace"}},
    {"nature/Wood.jpg",
     256,
     "wood16.tif",
     TypeDesc::UINT16,
     "lzw",
     16,  // Konica Minolta
     {"Make", "ExposureTime", "Exif:FocalLength"}},
    {"nature/Blinds.jpg",
     320,
     "blinds16.png",
     TypeDesc::UINT16,
     nullptr,
     16,  // XMP
     {"Make", "Model", "Exif:DateTimeOriginal"}},
    {"abstract/Elephants_3840x2160.jpg",
     320,
     "elephants.tif",
     TypeDesc::FLOAT,
     "zip",
     0,
     {"Make", "ExposureTime", "Exif:BrightnessValue"}},
    {"desktop/Ubuntu-Mate-Cold-no-logo.png",
     320,
     "cold.png",
     TypeDesc::UINT8,
     nullptr,
     8,
     {"ICCProfile", "IPTC:DocumentID", "photoshop:ICCProfile"}},
};

void PrintTo(const Photo& p, std::ostream* os) { *os << p.source << " as " << p.file; }

class RealPhotoTest : public RealPhotosTest, public ::testing::WithParamInterface<Photo> {};

TEST_P(RealPhotoTest, EveryOutputFormatReadsBackAsRenderedWithItsMetadata) {
  const Photo& photo = GetParam();
  struct Output {
    const char* file;
    std::vector<std::string> options;
  };
  const Output outputs[] = {
      {"o.exr", {}},
      {"o8.tif", {"-d", "uint8"}},
      {"o16.tif", {"-d", "uint16"}},
      {"of.tif", {"-d", "float"}},
      {"lzw.tif", {"--compression", "lzw"}},
      {"zip16.tif", {"-d", "uint16", "--compression", "zip"}},
      {"o8.png", {"-d", "uint8"}},
      {"o16.png", {"-d", "uint16"}},
      {"o.jpg", {}},
      {"o8.dpx", {"-d", "uint8"}},
      {"o16.dpx", {"-d", "uint16"}},
      {"o.webp", {}},
  };
  const std::vector<std::string> look = {"--set", "width=200",        "--set", "height=120",
                                         "--set", "feather=60",       "--set", "out_gain=0.6",
                                         "--set", "in_saturation=1.3"};
  const OIIO::ImageSpec in = MakePhoto(photo, Path(photo.file));
  for (const char* name : photo.holds) ASSERT_TRUE(in.find_attribute(name)) << name;
  const auto render = [&](const std::string& out, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"render", photo.file, out};
    args.insert(args.end(), look.begin(), look.end());
    args.insert(args.end(), options.begin(), options.end());
    return Ovalith(args);
  };
  const Result r = render("ref.exr", {"-d", "float"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const Pixels<float> ref = Read<float>(Path("ref.exr"));
  for (const Output& o : outputs) {
    SCOPED_TRACE(o.file);
    const Result w = render(o.file, o.options);
    ASSERT_EQ(w.code, 0) << Describe(w);
    // The libraries' own lines (OpenImageIO's debug notes on maker-note fields) stay off stderr.
    EXPECT_EQ(w.err.find("OIIO"), std::string::npos) << w.err;
    auto reader = OIIO::ImageInput::open(Path(o.file).string());
    ASSERT_TRUE(reader) << "the output does not open: " << OIIO::geterror();
    const OIIO::ImageSpec head = reader->spec();
    const std::string format = reader->format_name();
    reader.reset();
    const Pixels<float> out = Read<float>(Path(o.file));
    ASSERT_EQ(out.width, ref.width);
    ASSERT_EQ(out.height, ref.height);
    ASSERT_EQ(out.channels, ref.channels);
    if (format == "jpeg" || format == "webp") {
      double sum = 0, worst = 0;
      for (size_t i = 0; i < ref.data.size(); ++i) {
        const double d = std::fabs(double(out.data[i]) - ref.data[i]);
        sum += d, worst = std::max(worst, d);
      }
      EXPECT_LE(sum / ref.data.size(), 0.02) << "mean difference";
      EXPECT_LE(worst, 0.5) << "largest difference";
    } else {
      std::string where;
      EXPECT_LE(WorstMiss(out, ref, photo.renderBits, where), 1.0)
          << head.format << " output: " << where;
    }
    for (const std::string& name : Carried(format)) {
      const OIIO::ParamValue* a = in.find_attribute(name);
      if (!a) continue;
      const OIIO::ParamValue* b = head.find_attribute(name);
      ASSERT_TRUE(b) << name << " was dropped";
      EXPECT_EQ(in.metadata_val(*a), head.metadata_val(*b)) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Photos, RealPhotoTest, ::testing::ValuesIn(kPhotoRows),
                         [](const ::testing::TestParamInfo<Photo>& info) {
                           std::string name = info.param.file;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace clitest
