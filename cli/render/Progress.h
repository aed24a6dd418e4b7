// What a render of many frames tells while it runs and when it ends, for sequences and clips
// alike: the progress line, drawn as a bar on a terminal or printed as lines in a log, and the
// closing summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ovalith {

// The progress line: "[####------] 12/100 frames  3.4 fps  0:26 left", skipped frames counted
// as done and named; the rate is of the frames rendered in ELAPSED seconds. With ESTIMATED the
// total is an estimate, shown as "~100".
std::string ProgressLine(std::uint64_t done, std::uint64_t skipped, std::uint64_t total,
                         double elapsed, bool estimated = false);

// The last line of a sequence, in the form of a clip's: "24 frames in 3.10 s (7.7 fps)", or
// when some were skipped or failed "100 frames: 40 rendered, 60 skipped (up to date), in
// 3.20 s (12.5 fps)". The rate is of the frames rendered, and left out when none was.
std::string SequenceSummary(std::uint64_t total, std::uint64_t rendered, std::uint64_t skipped,
                            std::uint64_t failed, double elapsed);

// The last line of a clip: "WHAT: 24 frames in 3.10 s (7.7 fps)".
std::string ClipSummary(const std::string& what, std::uint64_t frames, double elapsed);

// Where and how often the line shows. Sequences and clips keep one rhythm: the bar is redrawn
// at most ten times a second, a log gets a line every five seconds. A sequence shows the line in
// a log only when asked, and ends it with a last line; a clip logs unasked, and its summary
// stands for the last line.
struct ProgressStyle {
  bool bar = false;       // redrawn in place on stderr (a terminal)
  bool lines = false;     // one line per update (a log)
  double barEvery = 0;    // seconds at least between two redraws
  double linesEvery = 0;  // likewise between two lines
  const char* linePrefix = "";
  const char* barPad = "";  // after the bar, over the end of a longer one drawn before
  bool finalLine = true;    // a log gets the line of the forced last update too
  const char* verb = "rendering";

  static ProgressStyle Sequence(bool shown, bool terminal);
  static ProgressStyle Clip(bool terminal);
};

class ProgressPrinter {
 public:
  ProgressPrinter(std::uint64_t total, bool estimated, ProgressStyle style);

  // DONE frames so far, SKIPPED of them left as they were. An estimated total grows to DONE.
  // FORCE shows it whatever the time since the last.
  void Update(std::uint64_t done, std::uint64_t skipped = 0, bool force = false);
  // Ends the bar's line (redrawn with the final count) so that what follows starts a line.
  void EndBar(std::uint64_t done, std::uint64_t skipped = 0);
  // Ends the bar's line as it stands, for a run that failed.
  void Abandon();
  // "ovalith: TEXT" on a line of its own.
  static void Summary(const std::string& text);
  double Elapsed() const;

 private:
  using Clock = std::chrono::steady_clock;
  std::uint64_t total_;
  bool estimated_;
  ProgressStyle style_;
  bool drawn_ = false;
  Clock::time_point start_, last_;
};

}  // namespace ovalith
