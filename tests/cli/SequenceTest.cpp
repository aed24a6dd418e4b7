// `ovalith render` on frame sequences: several frames at once, each written only when complete.
// Built as its own program with the CTest label "threads", so the parallel frames run under
// ThreadSanitizer in CI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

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
  // Without a terminal the run says nothing until its last line.
  EXPECT_THAT(
      r.err, testing::MatchesRegex(
                 R"(ovalith: 3 frames in [0-9]+\.[0-9][0-9] s \([0-9]+\.[0-9] fps\)[[:space:]]*)"));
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

std::string Name(const char* stem, int f) {
  char name[64];
  std::snprintf(name, sizeof name, "%s.%d.png", stem, f);
  return name;
}

// A sequence with a damaged frame: --keep-going renders the others and lists the failure;
// once the frame is fixed, --skip-existing renders only it, then only a frame whose input (or
// the preset) changed after its output was written.
TEST_F(CliTest, KeepGoingThenSkipExistingResumes) {
  const std::vector<unsigned char> px(8 * 8 * 3, 90);
  for (int f = 1; f <= 5; ++f) Write(Path(Name("f", f)), 8, 8, 3, px);
  std::ofstream(Path(Name("f", 3))) << "garbage";
  std::ofstream(Path("look.json")) << R"({"out_gain": 0.5, "width": 2})";
  const std::vector<std::string> run = {"render",   "f.#.png",   "g.#.png",   "--frames", "1-5",
                                        "--preset", "look.json", "--threads", "2"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = run;
    args.insert(args.end(), more.begin(), more.end());
    return Ovalith(args);
  };

  const Result first = with({"--keep-going"});
  EXPECT_EQ(first.code, 1) << Describe(first);
  EXPECT_NE(first.err.find("1 of 5 frames failed (4 written"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("frame 3: "), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("f.3.png"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("ovalith: 5 frames: 4 rendered, 1 failed, in "), std::string::npos)
      << first.err;
  auto times = Times("g.");
  EXPECT_EQ(times.size(), 4u);
  EXPECT_FALSE(times.count(Name("g", 3)));

  // Without --skip-existing the outputs there are refused before anything is rendered.
  EXPECT_EQ(with({}).code, 2);

  Write(Path(Name("f", 3)), 8, 8, 3, px);
  const Result resumed = with({"--skip-existing"});
  ASSERT_EQ(resumed.code, 0) << Describe(resumed);
  EXPECT_THAT(resumed.err,
              testing::MatchesRegex(R"(ovalith: 5 frames: 1 rendered, 4 skipped \(up to date\), )"
                                    R"(in [0-9.]+ s \([0-9.]+ fps\)[[:space:]]*)"));
  auto after = Times("g.");
  ASSERT_EQ(after.size(), 5u);
  for (const auto& [name, time] : times) EXPECT_EQ(after[name], time) << name << " was rewritten";
  EXPECT_EQ(Read<unsigned char>(Path(Name("g", 3))).at(0, 0, 0), 45);

  // An input touched after its output: that frame alone is rendered again.
  const auto later = after[Name("g", 5)] + std::chrono::seconds(10);
  std::filesystem::last_write_time(Path(Name("f", 2)), later);
  ASSERT_EQ(with({"--skip-existing"}).code, 0);
  auto again = Times("g.");
  for (const auto& [name, time] : after)
    EXPECT_EQ(again[name] != time, name == Name("g", 2)) << name;
  // A preset changed after every output: all of them.
  std::filesystem::last_write_time(Path("look.json"), later + std::chrono::seconds(10));
  ASSERT_EQ(with({"--skip-existing"}).code, 0);
  for (const auto& [name, time] : Times("g.")) EXPECT_NE(time, again[name]) << name;
}

// The progress lines count every frame written, and the last one counts them all; the
// summary follows them.
TEST_F(CliTest, ProgressCountsEveryFrame) {
  const std::vector<unsigned char> px(8 * 8 * 3, 90);
  for (int f = 1; f <= 6; ++f) Write(Path(Name("f", f)), 8, 8, 3, px);
  const Result r =
      Ovalith({"render", "f.#.png", "g.#.png", "--frames", "1-6", "--progress", "--threads", "2"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  std::istringstream lines(r.err);
  std::string line, last, summary;
  unsigned long previous = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("ovalith: ", 0) == 0) {
      EXPECT_TRUE(summary.empty()) << "one summary, after every progress line: " << r.err;
      summary = line;
      continue;
    }
    EXPECT_TRUE(summary.empty()) << "a progress line after the summary: " << r.err;
    unsigned long done = 0, total = 0;
    const size_t bar = line.find("] ");
    ASSERT_NE(bar, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + bar + 2, "%lu/%lu", &done, &total), 2) << line;
    EXPECT_EQ(total, 6u);
    // The bar is drawn at once (0 frames), then as the clock allows, and last with every frame.
    if (!last.empty()) {
      EXPECT_GT(done, previous) << "each line counts more frames: " << r.err;
    }
    previous = done;
    last = line;
  }
  EXPECT_EQ(previous, 6u) << r.err;
  EXPECT_NE(last.find("fps"), std::string::npos) << last;
  EXPECT_NE(last.find("0:00 left"), std::string::npos) << last;
  EXPECT_EQ(summary.rfind("ovalith: 6 frames in ", 0), 0u) << r.err;
}

// Frames come back in order, so the lines of --progress never count a frame before those ahead
// of it, skipped ones included and named, whichever worker finished first: a line at once, then
// at the clock's rhythm (none for frames this quick), and a last one with every frame.
TEST_F(CliTest, ProgressCountsFramesInOrder) {
  const std::vector<unsigned char> px(8 * 8 * 3, 90);
  for (int f = 1; f <= 5; ++f) Write(Path(Name("f", f)), 8, 8, 3, px);
  ASSERT_EQ(Ovalith({"render", "f.#.png", "g.#.png", "--frames", "2-3"}).code, 0);
  const Result r = Ovalith({"render", "f.#.png", "g.#.png", "--frames", "1-5", "--progress",
                            "--threads", "3", "--skip-existing"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  std::istringstream lines(r.err);
  std::string line;
  std::vector<std::pair<unsigned long, unsigned long>> counts;  // frames done, skipped
  while (std::getline(lines, line)) {
    if (line.rfind("rendering ", 0) != 0) continue;
    unsigned long done = 0, total = 0, skipped = 0;
    const size_t bar = line.find("] ");
    ASSERT_NE(bar, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + bar + 2, "%lu/%lu", &done, &total), 2) << line;
    EXPECT_EQ(total, 5u) << line;
    const size_t open = line.find(" (");
    if (open != std::string::npos) std::sscanf(line.c_str() + open + 2, "%lu", &skipped);
    counts.emplace_back(done, skipped);
  }
  ASSERT_GE(counts.size(), 2u) << r.err;
  EXPECT_EQ(counts.front(), (std::pair<unsigned long, unsigned long>{0, 0})) << r.err;
  EXPECT_EQ(counts.back(), (std::pair<unsigned long, unsigned long>{5, 2})) << r.err;
  // Frames 2 and 3 are the skipped ones: a line with N done has skipped those of 1..N.
  for (size_t i = 1; i < counts.size(); ++i) {
    const auto [done, skipped] = counts[i];
    EXPECT_GE(done, counts[i - 1].first) << r.err;
    EXPECT_EQ(skipped, std::min(2ul, done > 0 ? done - 1 : 0)) << r.err;
  }
  EXPECT_NE(r.err.find("ovalith: 5 frames: 3 rendered, 2 skipped (up to date), in "),
            std::string::npos)
      << r.err;
}

// Ctrl-C in the middle of a sequence exits 130 at once, leaving complete frames and no
// temporaries; --skip-existing then renders the rest and leaves the earlier frames as they are.
TEST_F(CliTest, InterruptedSequenceResumes) {
  std::vector<unsigned char> px(256 * 256 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 13);
  Write(Path("src.png"), 256, 256, 3, px);
  const int frames = 120;
  for (int f = 1; f <= frames; ++f) std::filesystem::create_symlink("src.png", Path(Name("f", f)));
  const std::vector<std::string> args = {"render",    "f.#.png", "g.#.png", "--frames",    "1-120",
                                         "--threads", "2",       "--set",   "out_gain=0.5"};
  const Started s = Start(args, dir_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (Times("g.").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::kill(s.pid, SIGINT);
  const Result r = Wait(s);
  EXPECT_EQ(r.code, 130) << Describe(r);
  const auto written = Times("g.");
  EXPECT_LT(written.size(), static_cast<size_t>(frames));
  for (const std::string& f : Files())
    EXPECT_EQ(f.find(".ovalith-"), std::string::npos) << "temporary left: " << f;

  std::vector<std::string> resume = args;
  resume.push_back("--skip-existing");
  const Result rest = Ovalith(resume);
  ASSERT_EQ(rest.code, 0) << Describe(rest);
  const auto all = Times("g.");
  EXPECT_EQ(all.size(), static_cast<size_t>(frames));
  for (const auto& [name, time] : written) EXPECT_EQ(all.at(name), time) << name;
  const auto reference = Read<unsigned char>(Path(Name("g", 1))).data;
  for (int f = 2; f <= frames; ++f)
    EXPECT_EQ(Read<unsigned char>(Path(Name("g", f))).data, reference) << Name("g", f);
}

// FRAMES frames of 256 x 256, each a link to one picture: long enough to be signalled mid-run.
void WriteLongSequence(const std::filesystem::path& dir, int frames) {
  std::vector<unsigned char> px(256 * 256 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 7);
  Write(dir / "src.png", 256, 256, 3, px);
  for (int f = 1; f <= frames; ++f) std::filesystem::create_symlink("src.png", dir / Name("f", f));
}

std::vector<std::string> Temporaries(const std::vector<std::string>& files) {
  std::vector<std::string> found;
  for (const std::string& f : files)
    if (f.find(".ovalith-") != std::string::npos) found.push_back(f);
  return found;
}

// A closed terminal, Ctrl-\ or a kill with SIGPIPE end a run as Ctrl-C does: the command itself
// exits, with 128 + the signal, the output in flight is removed and the frames written stay. Into
// frames (several in flight) and into a clip (whose temporary lives as long as the run; the
// signal comes once it exists).
TEST_F(CliTest, HangupQuitAndPipeSignalsEndTheRunCleanly) {
  struct Case {
    int sig, code;
    const char* message;  // the last line, "" for none
  };
  const Case cases[] = {
      {SIGHUP, 129, "\novalith: hung up; unfinished outputs removed\n"},
      {SIGQUIT, 131, "\novalith: quit; unfinished outputs removed\n"},
      {SIGPIPE, 141, ""},
  };
  WriteLongSequence(dir_, 1000);
  for (const char* out : {"g.#.png", "g.mkv"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(out) + " " + std::to_string(c.sig));
      for (const auto& [name, time] : Times("g.")) std::filesystem::remove(Path(name));
      const Started s = Start({"render", "f.#.png", out, "--frames", "1-1000", "--threads", "2",
                               "--set", "out_gain=0.5"},
                              dir_);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (Times("g.").empty() && Temporaries(Files()).empty() &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::kill(s.pid, c.sig);
      const Result r = Wait(s);
      EXPECT_EQ(r.signal, 0) << "killed by the signal: " << Describe(r);
      EXPECT_EQ(r.code, c.code) << Describe(r);
      const std::string message = c.message;
      EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), message.size())), message)
          << r.err;
      EXPECT_EQ(Temporaries(Files()), std::vector<std::string>{});
      EXPECT_FALSE(std::filesystem::exists(Path("g.mkv")));
      EXPECT_LT(Times("g.").size(), 1000u);
    }
  }
}

// A reader that has gone away (`ovalith render ... 2>&1 | head -1`): the first line the run
// writes fails, and the run ends at once with 141 through the same clean exit instead of being
// killed. The same for stdout.
TEST_F(CliTest, ClosedPipeEndsTheRunCleanly) {
  WriteLongSequence(dir_, 120);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // --progress draws a line at once.
  const Started s =
      StartOn({"render", "f.#.png", "g.#.png", "--frames", "1-120", "--threads", "2", "--progress"},
              dir_, -1, fds[1]);
  ::close(fds[1]);
  const Result r = Wait(s);
  EXPECT_EQ(r.signal, 0) << Describe(r);
  EXPECT_EQ(r.code, 141) << Describe(r);
  EXPECT_EQ(Temporaries(Files()), std::vector<std::string>{});
  EXPECT_LT(Times("g.").size(), 120u);

  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const Started info = StartOn({"info"}, dir_, fds[1], -1);
  ::close(fds[1]);
  const Result i = Wait(info);
  EXPECT_EQ(i.signal, 0) << Describe(i);
  EXPECT_EQ(i.code, 141) << Describe(i);
}

}  // namespace
}  // namespace clitest
