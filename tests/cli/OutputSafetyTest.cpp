// What the command leaves on disk when things go wrong: a full disk, an interrupt, a render
// that fails, temporaries of a run that was killed.
#include <OpenImageIO/filesystem.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "Support.h"
#include "cli/files/Errors.h"
#include "cli/image/Images.h"

namespace clitest {
namespace {

namespace fs = std::filesystem;

void WriteNoise(const fs::path& file, int w, int h) {
  std::vector<unsigned char> v(static_cast<size_t>(w) * h * 3);
  unsigned k = 12345;
  for (auto& c : v) c = static_cast<unsigned char>((k = k * 1103515245u + 12345u) >> 23);
  Write(file, w, h, 3, v);
}

bool HasTemporary(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".ovalith-") != std::string::npos) return true;
  return false;
}

// A disk too small for the output: every writer reports it, and the file already there (replaced
// only with -y) stays as it was, with no temporary left beside it.
class FullDiskTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    disk_ = Path("disk");
    fs::create_directories(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=64k") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                   << "); the full-disk cases need root";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount(disk_.c_str());
    CliTest::TearDown();
  }
  fs::path disk_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, NoWriterReportsATruncatedFileAsWritten) {
  WriteNoise(Path("noise.png"), 512, 512);
  ASSERT_EQ(Ovalith({"render", "noise.png", "noise.tif"}).code, 0);
  for (const char* out : {"keep.png", "keep.jpg", "keep.tif", "keep.exr"}) {
    SCOPED_TRACE(out);
    std::ofstream(disk_ / out) << "a good file";
    const Result r = Ovalith({"render", "noise.png", (disk_ / out).string(), "-y"});
    EXPECT_EQ(r.code, 1) << Describe(r);
    EXPECT_NE(r.err.find(out), std::string::npos) << Describe(r);
    EXPECT_NE(r.err.find("No space left"), std::string::npos) << Describe(r);
    EXPECT_EQ(Slurp(disk_ / out), "a good file");
    EXPECT_FALSE(HasTemporary(disk_));
  }
  const Result r = Ovalith({"overlay", "noise.png", (disk_ / "controls.png").string()});
  EXPECT_EQ(r.code, 1) << Describe(r);
  EXPECT_FALSE(fs::exists(disk_ / "controls.png"));
  EXPECT_FALSE(HasTemporary(disk_));
}

// The first SIGINT or SIGTERM ends a sequence at once with 128 + the signal; the frames
// written are complete, the one in flight is gone.
TEST_F(CliTest, InterruptEndsTheRunAndLeavesNoPartialFile) {
  WriteNoise(Path("big.png"), 1024, 1024);
  for (int f = 1; f <= 400; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "in.%04d.png", f);
    fs::create_symlink("big.png", Path(name));
  }
  fs::create_directories(Path("out"));
  for (const auto& [sig, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(sig);
    for (const auto& e : fs::directory_iterator(Path("out"))) fs::remove(e.path());
    const Started s = Start(
        {"render", "in.####.png", "out/o.####.exr", "--frames", "1-400", "--threads", "2"}, dir_);
    // Signalled once the run is writing, so the signal lands mid-render.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fs::is_empty(Path("out")) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(s.pid, sig);
    const Result r = Wait(s);
    EXPECT_EQ(r.code, code) << Describe(r);
    EXPECT_FALSE(HasTemporary(Path("out")));
    int frames = 0;
    for (const auto& e : fs::directory_iterator(Path("out"))) {
      ++frames;
      EXPECT_EQ(Read<float>(e.path()).width, 1024) << e.path();
    }
    EXPECT_LT(frames, 400);
  }
}

// A preset is saved only by a render that succeeded.
TEST_F(CliTest, SavedPresetOnlyAfterASuccessfulRender) {
  WriteNoise(Path("in.png"), 8, 8);
  const Result r =
      Ovalith({"render", "in.png", "out.png", "--save-preset", "p.json", "--module", "no.so"});
  EXPECT_EQ(r.code, 1) << Describe(r);
  EXPECT_FALSE(fs::exists(Path("p.json")));
  ASSERT_EQ(Ovalith({"render", "in.png", "out.png", "--save-preset", "p.json"}).code, 0);
  EXPECT_TRUE(fs::exists(Path("p.json")));
}

// Every file a run writes is checked against every file it reads and every other file it writes
// before any work: a CDL or preset that names a frame of the input or of the output, the clip
// written, another saved file, or one of those through a link or another spelling, is refused
// with -y too; a dangling link is an existing name. Nothing is written, nothing read is touched.
TEST_F(CliTest, EveryFileWrittenIsCheckedAgainstTheRunsFiles) {
  for (const char* f : {"shot.0001.png", "shot.0002.png", "shot.0003.png"})
    WriteNoise(Path(f), 8, 6);
  const std::string frame = Slurp(Path("shot.0002.png"));
  ASSERT_EQ(Ovalith({"render", "shot.####.png", "clip.mkv", "--frames", "1-3"}).code, 0);
  const std::string clip = Slurp(Path("clip.mkv"));
  fs::create_symlink("shot.0002.png", Path("to-input.ccc"));
  fs::create_symlink("nowhere.ccc", Path("dangling.ccc"));
  fs::create_directory(Path("sub"));
  fs::create_symlink("clip.mkv", Path("to-clip.ccc"));
  fs::create_symlink("shot.0002.png", Path("to-frame.json"));
  const std::vector<std::string> seq = {"render", "shot.####.png", "so.####.png", "--frames",
                                        "1-3"};
  const auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
  };
  struct Row {
    std::vector<std::string> args;
    const char* says;
  };
  const Row rows[] = {
      {with(seq, {"-y", "--save-cdl", "shot.0002.png"}), "name an ASC CDL file by its form"},
      {with(seq, {"-y", "--save-cdl", "to-input.ccc"}), "is the input file 'shot.0002.png'"},
      {with(seq, {"--save-cdl", "dangling.ccc"}), "'dangling.ccc' exists: add -y"},
      {with(seq, {"-y", "--save-cdl", "p.ccc", "--save-preset", "p.ccc"}),
       "--save-cdl 'p.ccc' is also written as --save-preset"},
      {with(seq, {"-y", "--save-preset", "so.0001.png"}), "is also written as OUT"},
      {{"render", "clip.mkv", "copy.mkv", "-y", "--save-cdl", "to-clip.ccc"}, "is the input file"},
      {{"render", "shot.####.png", "seq.mkv", "--frames", "1-3", "-y", "--save-cdl",
        "to-input.ccc"},
       "is the input file 'shot.0002.png'"},
      {{"track", "shot.####.png", "--frames", "1-3", "--at", "4,3", "-y", "--save-preset",
        "to-frame.json"},
       "--save-preset 'to-frame.json' is the input file 'shot.0002.png'"},
      {{"mask", "shot.0001.png", "./shot.0001.png", "-y"}, "is the input file"},
      {{"drag", "--size", "8x6", "--at", "4,3", "--to", "5,3", "--out", "d.png", "--save-preset",
        "d.png", "-y"},
       "--save-preset 'd.png' is also written as --out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    const Result r = Ovalith(row.args);
    EXPECT_EQ(r.code, 2) << Describe(r);
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(Path("shot.0002.png")), frame);
    EXPECT_EQ(Slurp(Path("clip.mkv")), clip);
    for (const char* out : {"so.0001.png", "one.png", "copy.mkv", "seq.mkv", "p.ccc", "d.png"})
      EXPECT_FALSE(fs::exists(Path(out))) << out;
  }
  EXPECT_FALSE(fs::exists(Path("nowhere.ccc")));
}

// A clip render plans its files as an image render does: IN (each frame of a sequence), OUT
// (each frame of a sequence, as it comes) and the preset are checked against one another,
// through links and other spellings, with -y too. Nothing is written, nothing read is touched.
TEST_F(CliTest, ClipRenderFilesAreCheckedAgainstTheRunsFiles) {
  for (const char* f : {"shot.0001.png", "shot.0002.png", "shot.0003.png"})
    WriteNoise(Path(f), 8, 6);
  ASSERT_EQ(Ovalith({"render", "shot.####.png", "clip.mkv", "--frames", "1-3"}).code, 0);
  const std::string clip = Slurp(Path("clip.mkv"));
  const std::string frame = Slurp(Path("shot.0003.png"));
  fs::create_symlink("clip.mkv", Path("alias.mkv"));
  fs::create_symlink("shot.0003.png", Path("third.mkv"));
  fs::create_symlink("clip.mkv", Path("f.0000.png"));
  struct Row {
    std::vector<std::string> args;
    const char* says;
  };
  const Row rows[] = {
      {{"render", "clip.mkv", "./clip.mkv", "-y"}, "OUT './clip.mkv' is the input file"},
      {{"render", "clip.mkv", "alias.mkv", "-y"}, "OUT 'alias.mkv' is the input file 'clip.mkv'"},
      // A sequence into a clip: OUT is one of the frames read.
      {{"render", "shot.####.png", "third.mkv", "--frames", "1-3", "-y"},
       "OUT 'third.mkv' is the input file 'shot.0003.png'"},
      {{"render", "shot.####.png", "c.mkv", "--frames", "1-3", "--save-preset", "shot.0003.png",
        "-y"},
       "--save-preset 'shot.0003.png' is the input file"},
      // A clip into a sequence: a frame that is the clip read, a preset named as a frame.
      {{"render", "clip.mkv", "f.####.png", "-y"}, "OUT 'f.0000.png' is the input file 'clip.mkv'"},
      {{"render", "clip.mkv", "g.####.png", "--save-preset", "g.0001.png", "-y"},
       "--save-preset 'g.0001.png' is also written as OUT"},
      // The preset onto OUT, or onto IN.
      {{"render", "clip.mkv", "c.mkv", "--save-preset", "c.mkv", "-y"},
       "--save-preset 'c.mkv' is also written as OUT"},
      {{"render", "clip.mkv", "c.mkv", "--save-preset", "alias.mkv", "-y"},
       "--save-preset 'alias.mkv' is the input file 'clip.mkv'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[2]);
    const Result r = Ovalith(row.args);
    EXPECT_EQ(r.code, 2) << Describe(r);
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(Path("clip.mkv")), clip);
    EXPECT_EQ(Slurp(Path("shot.0003.png")), frame);
    EXPECT_TRUE(fs::is_symlink(Path("f.0000.png")));
    for (const char* out : {"c.mkv", "f.0001.png", "g.0000.png", "g.0001.png"})
      EXPECT_FALSE(fs::exists(Path(out))) << out;
  }
}

// Temporaries of a run that no longer exists are swept by the next run in the folder; those of
// a live process, and names that merely look alike, are left alone.
TEST_F(CliTest, TemporariesOfADeadRunAreRemoved) {
  WriteNoise(Path("in.png"), 8, 8);
  const std::string live = ".a.ovalith-" + std::to_string(::getppid()) + "-0123456789abcdef.png";
  const std::vector<std::string> kept = {live, ".b.ovalith-77-short.png", "c.ovalith-1-x.png"};
  for (const std::string& n : kept) std::ofstream(Path(n)) << "x";
  std::ofstream(Path(".d.ovalith-999999999-fedcba9876543210.png")) << "left by a killed run";
  fs::create_symlink("in.png", Path(".e.ovalith-999999999-00112233445566ff.png"));
  ASSERT_EQ(Ovalith({"render", "in.png", "out.png"}).code, 0);
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {"in.png", "out.png"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Files(), expected);
}

// A damaged input is refused in the command's own words, on one line, and nothing is written.
// For PNG, libpng would print a line of its own beside it ("libpng error: IDAT: ..."): cut
// inside the image data, cut where a chunk ends, one byte of the image data changed. JPEG and
// TIFF readers fill what a cut file lacks with grey or black and call it a success.
TEST_F(CliTest, DamagedInputGivesOneMessage) {
  WriteNoise(Path("good.png"), 64, 48);
  ASSERT_EQ(Ovalith({"render", "good.png", "good.jpg"}).code, 0);
  // Written with no metadata, its directory comes before the strips.
  const auto noise = Read<unsigned char>(Path("good.png"));
  Write(Path("good.tif"), noise.width, noise.height, noise.channels, noise.data);
  const std::string png = Slurp(Path("good.png"));
  const std::size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  std::string flipped = png;
  flipped[idat + 20] = static_cast<char>(flipped[idat + 20] ^ 0x10);
  const std::string jpg = Slurp(Path("good.jpg")), tif = Slurp(Path("good.tif"));
  struct Row {
    const char* file;
    std::string bytes;
    const char* why;
  };
  const Row rows[] = {
      {"cut.png", png.substr(0, idat + 40), "ends inside its IDAT chunk"},
      {"noend.png", png.substr(0, png.find("IEND") - 4), "ends before its IEND chunk"},
      {"flipped.png", flipped, "IDAT chunk fails its CRC check"},
      {"cut.jpg", jpg.substr(0, jpg.size() / 2), "Premature end of JPEG file"},
      {"cut.tif", tif.substr(0, tif.size() / 2), "Read error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    std::ofstream(Path(row.file), std::ios::binary) << row.bytes;
    const Result r = Ovalith({"render", row.file, "out.exr"});
    EXPECT_EQ(r.code, 1) << Describe(r);
    EXPECT_EQ(r.err.find("libpng"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("ovalith: '" + std::string(row.file) + "' is damaged", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(row.why), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(Path("out.exr")));
  }
}

// Encoded bytes are opened again before anything is written; bytes whose header says another
// size or layout than was written are refused, naming the output. Here the bytes an IOProxy
// gives OpenImageIO's TIFF writer for an image with Exif fields (which lose the first
// directory's size and strips), and a sound encoding claimed to be of another size.
TEST(ReadBackCheck, RefusesBytesThatDoNotReadBackAsWritten) {
  ovalith::Image img(32, 16, ovalith::Depth::U8);
  ovalith::EncodedImage sound = ovalith::EncodeImage(img, "frame.png");
  EXPECT_NO_THROW(ovalith::CheckEncoded(sound, "frame.png"));
  // Encoding makes the checks writing makes: a format the command does not write, a data type
  // the format cannot hold.
  EXPECT_THROW(ovalith::EncodeImage(img, "frame.bmp"), ovalith::UsageError);
  ovalith::OutputChoice half;
  half.dataType = "half";
  EXPECT_THROW(ovalith::EncodeImage(img, "frame.png", half), ovalith::UsageError);

  OIIO::ImageSpec spec(32, 16, 3, OIIO::TypeDesc::UINT8);
  spec.attribute("ExposureTime", 0.01f);
  std::vector<unsigned char> bytes;
  OIIO::Filesystem::IOVecOutput memory(bytes);
  auto out = OIIO::ImageOutput::create("tiff");
  ASSERT_TRUE(out);
  const std::vector<unsigned char> black(32 * 16 * 3);
  ASSERT_TRUE(out->set_ioproxy(&memory) && out->open("x.tif", spec) &&
              out->write_image(OIIO::TypeDesc::UINT8, black.data()) && out->close());
  out->geterror();
  ovalith::EncodedImage lostDirectory{"tiff", 32, 16, 3, "uint8", bytes};

  ovalith::EncodedImage otherSize = sound;
  otherSize.width = 33;
  struct Row {
    const char* name;
    const ovalith::EncodedImage* encoded;
    const char* why;
  };
  const Row rows[] = {
      {"lost-directory.tif", &lostDirectory, "reads back as damaged"},
      {"other-size.png", &otherSize, "as 32x16, 4 channels, uint8 instead of 33x16"}};
  for (const Row& row : rows) {
    try {
      ovalith::CheckEncoded(*row.encoded, row.name);
      ADD_FAILURE() << row.name << " passed the check";
    } catch (const ovalith::RunError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(std::string("'") + row.name + "' was not written"), std::string::npos)
          << what;
      EXPECT_NE(what.find(row.why), std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace clitest
