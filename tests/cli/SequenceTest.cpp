// `ovalith render` on frame sequences: several frames at once, each written only when complete.
// Built as its own program with the CTest label "threads", so the parallel frames run under
// ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "Support.h"

namespace clitest {
namespace {

// Three frames of different content through patterns of both spellings, in parallel.
TEST_F(CliTest, SequenceRendersEveryFrame) {
  for (int f = 1; f <= 3; ++f) {
    std::vector<unsigned char> px(8 * 8 * 3, static_cast<unsigned char>(60 * f));
    char name[32];
    std::snprintf(name, sizeof name, "shot.%04d.png", f);
    Write(Path(name), 8, 8, 3, px);
  }
  const Result r =
      Ovalith({"render", "shot.####.png", "out.%04d.png", "--frames", "1-3", "--threads", "3"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  for (int f = 1; f <= 3; ++f) {
    char in[32], out[32];
    std::snprintf(in, sizeof in, "shot.%04d.png", f);
    std::snprintf(out, sizeof out, "out.%04d.png", f);
    EXPECT_EQ(Read<unsigned char>(Path(out)).data, Read<unsigned char>(Path(in)).data) << out;
  }
}

// A damaged frame stops the sequence: it is named, the frames before it are complete files,
// nothing is written for it or after it (one worker, so the order is fixed).
TEST_F(CliTest, SequenceNamesTheFirstFailingFrame) {
  const std::vector<unsigned char> px(8 * 8 * 3, 90);
  Write(Path("f.1.png"), 8, 8, 3, px);
  std::ofstream(Path("f.2.png")) << "garbage";
  Write(Path("f.3.png"), 8, 8, 3, px);
  const Result r = Ovalith({"render", "f.#.png", "g.#.png", "--frames", "1-3", "--threads", "1"});
  EXPECT_EQ(r.code, 1) << Describe(r);
  EXPECT_NE(r.err.find("frame 2"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("f.2.png"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 of 3"), std::string::npos) << r.err;
  EXPECT_EQ(Read<unsigned char>(Path("g.1.png")).data, px);
  EXPECT_EQ(Files(), (std::vector<std::string>{"f.1.png", "f.2.png", "f.3.png", "g.1.png"}));
}

// A missing frame is found before anything is rendered.
TEST_F(CliTest, SequenceChecksEveryInputFirst) {
  const std::vector<unsigned char> px(8 * 8 * 3, 90);
  Write(Path("f.1.png"), 8, 8, 3, px);
  Write(Path("f.3.png"), 8, 8, 3, px);
  const Result r = Ovalith({"render", "f.#.png", "g.#.png", "--frames", "1-3"});
  EXPECT_EQ(r.code, 1) << Describe(r);
  EXPECT_NE(r.err.find("f.2.png"), std::string::npos) << r.err;
  EXPECT_EQ(Files(), (std::vector<std::string>{"f.1.png", "f.3.png"}));
}

}  // namespace
}  // namespace clitest
