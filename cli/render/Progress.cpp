/*
 * Formats progress lines and closing summaries, and prints them on stderr at a limited rate.
 * ProgressPrinter notes the time when it is made; Update then hands the counts and elapsed time to
 * ProgressLine and shows the result as a redrawn bar or as log lines, as its style says. A drawn
 * bar leaves the cursor on its line, so EndBar or Abandon must run before other text is printed.
 */
#include "cli/render/Progress.h"

#include <algorithm>
#include <cstdio>

namespace ovalith {
namespace {

std::string ClockText(double seconds) {
  // Rounding comes before the split so that it carries over: 59.6 seconds gives 1:00, and 3725.4
  // gives 1:02:05.
  const auto s = static_cast<long long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  return buf;
}

// One rhythm for sequences and clips: a frame may take a millisecond or a minute, so the line
// follows the clock, not the frames.
constexpr double kBarEvery = 0.1;    // seconds between two redraws of the bar
constexpr double kLinesEvery = 5.0;  // likewise between two lines of a log

}  // namespace

std::string ProgressLine(std::uint64_t done, std::uint64_t skipped, std::uint64_t total,
                         double elapsed, bool estimated) {
  constexpr std::uint64_t kWidth = 30;
  // Integer division rounds down, so 50 of 200 fills 7 of the 30 cells. DONE is capped to keep the
  // count of dashes from wrapping, and a total of zero shows a full bar.
  const std::uint64_t filled = total ? std::min(done, total) * kWidth / total : kWidth;
  std::string line = "[" + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(kWidth - filled), '-') + "] " +
                     std::to_string(done) + "/" + (estimated ? "~" : "") + std::to_string(total) +
                     " frames";
  if (skipped) line += " (" + std::to_string(skipped) + " skipped)";
  // Skipped frames count as done but not towards the speed. With 60 of 100 done, 20 of them
  // skipped, in 10 seconds, the rate is 4.00 fps and the 40 left take 0:10.
  const std::uint64_t rendered = done - std::min(done, skipped);
  if (rendered == 0 || !(elapsed > 0)) return line + "  -- fps  --:-- left";
  const double fps = static_cast<double>(rendered) / elapsed;
  char rate[32];
  std::snprintf(rate, sizeof rate, fps < 10 ? "%.2f" : "%.1f", fps);
  // The subtraction is unsigned, so TOTAL must not be below DONE; Update sees to that.
  return line + "  " + rate + " fps  " + ClockText(static_cast<double>(total - done) / fps) +
         " left";
}

// Gives "1 frame in 0.50 s (2.0 fps)" when all went well, or "10 frames: 6 rendered, 3 skipped (up
// to date), 1 failed, in 2.00 s (3.0 fps)". The rate counts rendered frames only and is left out
// when there are none.
std::string SequenceSummary(std::uint64_t total, std::uint64_t rendered, std::uint64_t skipped,
                            std::uint64_t failed, double elapsed) {
  std::string text = std::to_string(total) + (total == 1 ? " frame" : " frames");
  if (skipped || failed) {
    text += ": " + std::to_string(rendered) + " rendered";
    if (skipped) text += ", " + std::to_string(skipped) + " skipped (up to date)";
    if (failed) text += ", " + std::to_string(failed) + " failed";
    text += ",";
  }
  char tail[64];
  std::snprintf(tail, sizeof tail, " in %.2f s", elapsed);
  text += tail;
  if (rendered) {
    std::snprintf(tail, sizeof tail, " (%.1f fps)",
                  elapsed > 0 ? static_cast<double>(rendered) / elapsed : 0.0);
    text += tail;
  }
  return text;
}

std::string ClipSummary(const std::string& what, std::uint64_t frames, double elapsed) {
  char tail[96];
  std::snprintf(tail, sizeof tail, ": %llu frame%s in %.2f s (%.1f fps)",
                static_cast<unsigned long long>(frames), frames == 1 ? "" : "s", elapsed,
                elapsed > 0 ? static_cast<double>(frames) / elapsed : 0.0);
  // WHAT is joined outside the fixed buffer, so a long name is not cut.
  return what + tail;
}

// When not shown, bar and lines are both off and Update returns at once.
ProgressStyle ProgressStyle::Sequence(bool shown, bool terminal) {
  ProgressStyle s;
  s.bar = shown && terminal;
  s.lines = shown && !terminal;
  s.barEvery = kBarEvery;
  s.linesEvery = kLinesEvery;
  s.linePrefix = "";
  return s;
}

ProgressStyle ProgressStyle::Clip(bool terminal) {
  ProgressStyle s;
  s.bar = terminal;
  s.lines = !terminal;
  s.barEvery = kBarEvery;
  s.linesEvery = kLinesEvery;
  s.linePrefix = "ovalith: ";
  // A shorter line drawn over a longer one would leave its last characters behind; the trailing
  // blanks cover up to three.
  s.barPad = "   ";
  s.finalLine = false;
  return s;
}

// The last print is set to the start, so even the first unforced update waits a full interval.
ProgressPrinter::ProgressPrinter(std::uint64_t total, bool estimated, ProgressStyle style)
    : total_(total), estimated_(estimated), style_(style), start_(Clock::now()), last_(start_) {}

double ProgressPrinter::Elapsed() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

void ProgressPrinter::Update(std::uint64_t done, std::uint64_t skipped, bool force) {
  if (!style_.bar && !style_.lines) return;
  const auto now = Clock::now();
  const double since = std::chrono::duration<double>(now - last_).count();
  if (!force && since < (style_.bar ? style_.barEvery : style_.linesEvery)) return;
  last_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // More frames may arrive than an estimated total foresaw; raising the total to DONE keeps the
  // time left from wrapping.
  const std::string line = ProgressLine(done, skipped, std::max(total_, done), elapsed, estimated_);
  if (style_.bar) {
    std::fprintf(stderr, "\r%s %s%s", style_.verb, line.c_str(), style_.barPad);
    drawn_ = true;
  } else if (!force || style_.finalLine) {
    std::fprintf(stderr, "%s%s %s\n", style_.linePrefix, style_.verb, line.c_str());
  }
  std::fflush(stderr);
}

// Does nothing unless a bar is on screen. The forced update shows the final counts even when the
// last redraw was too recent.
void ProgressPrinter::EndBar(std::uint64_t done, std::uint64_t skipped) {
  if (!drawn_) return;
  Update(done, skipped, true);
  Abandon();
}

void ProgressPrinter::Abandon() {
  if (drawn_) std::fputc('\n', stderr);
  // Cleared so that a second call adds no further newline.
  drawn_ = false;
}

void ProgressPrinter::Summary(const std::string& text) {
  std::fprintf(stderr, "ovalith: %s\n", text.c_str());
}

}  // namespace ovalith
