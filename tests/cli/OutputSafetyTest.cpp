// What the command leaves on disk when things go wrong: a full disk, an interrupt, a render
// that fails, temporaries of a run that was killed.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <fstream>
#include <thread>

#include "Support.h"

namespace clitest {
namespace {

namespace fs = std::filesystem;

void WriteNoise(const fs::path& file, int w, int h) {
  std::vector<unsigned char> v(static_cast<size_t>(w) * h * 3);
  unsigned k = 12345;
  for (auto& c : v) c = static_cast<unsigned char>((k = k * 1103515245u + 12345u) >> 23);
  Write(file, w, h, 3, v);
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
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
    const Started s = Start({"render", "in.####.png", "out/o.####.exr", "--frames", "1-400",
                             "--threads", "2"},
                            dir_);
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

}  // namespace
}  // namespace clitest
