// The iterators on several threads: every pixel once with its own input pixel, the first
// error, cancellation; and whole renders through the module on the pool, equal to the
// per-pixel functions called directly.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Support.h"

namespace {

using headless::Frame;
using headless::Host;
using headless::HostApp;
using headless::PixelKind;
using test::HostTest;

const unsigned kThreadCounts[] = {1, 3, 0};  // 0: one per hardware thread

class IteratorTest : public HostTest {
 protected:
  // The host's 8-bit iterator, taken from its registry as a module would.
  const PF_Iterate8Suite1* Iterate8() {
    // Acquired on first use and kept, so repeated calls in a loop still owe a single release. The
    // pointer comes from the current host's registry, so a test should not change hosts after
    // calling this.
    if (!suite_) {
      EXPECT_EQ(host->Suites().Acquire(kPFIterate8Suite, 1, &suite_), kSPNoError);
    }
    return static_cast<const PF_Iterate8Suite1*>(suite_);
  }
  void TearDown() override {
    // Must come before the base TearDown, which would otherwise find the suite still acquired and
    // report an imbalance.
    if (suite_) host->Suites().Release(kPFIterate8Suite, 1);
    HostTest::TearDown();
  }
  const void* suite_ = nullptr;
};

// Each call marks its pixel and checks that it got the input pixel of the same place, whose
// bytes encode x and y.
struct Visit {
  // Sized once in the constructor, because atomics can be neither copied nor moved and the vector
  // could not grow.
  std::vector<std::atomic<int>> calls;
  std::atomic<int> wrong_input{0};
  A_long width;
  explicit Visit(A_long w, A_long h) : calls(static_cast<std::size_t>(w * h)), width(w) {}
};

// Coordinates are stored in one byte each, so they stay distinct only below 256. Pixel (5, 3) gets
// red 5, green 3 and blue 5 ^ 3 = 6.
PF_Pixel Encode(A_long x, A_long y) {
  return {0xFF, static_cast<A_u_char>(x), static_cast<A_u_char>(y), static_cast<A_u_char>(x ^ y)};
}

// Runs on several threads at once, hence the atomic counters: a pixel handed out twice shows as 2
// instead of being lost in a race. The alpha of 1 it writes is the mark the test looks for in the
// output.
PF_Err Mark(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out) {
  auto* v = static_cast<Visit*>(refcon);
  v->calls[static_cast<std::size_t>(y * v->width + x)].fetch_add(1);
  const PF_Pixel want = Encode(x, y);
  if (in->red != want.red || in->green != want.green || in->blue != want.blue) v->wrong_input++;
  *out = {1, 2, 3, 4};
  return PF_Err_NONE;
}

TEST_F(IteratorTest, EveryPixelOfTheAreaOnceWithItsOwnInputPixel) {
  const A_long w = 37, h = 29;
  // Only the input is padded, so the iterator has to step the two frames by different row sizes.
  Frame in(PixelKind::ARGB8, w, h, 8), out(PixelKind::ARGB8, w, h);
  for (A_long y = 0; y < h; ++y)
    for (A_long x = 0; x < w; ++x) in.Row<PF_Pixel>(y)[x] = Encode(x, y);
  // Right and bottom are exclusive: x runs from 5 to 19 and y from 3 to 26, which makes 15 * 24 =
  // 360 pixels.
  const PF_LRect part{5, 3, 20, 27};
  for (unsigned threads : kThreadCounts) {
    // The cast gives both list elements the same type; a bare nullptr would keep the list's type
    // from being deduced.
    for (const PF_LRect* area : {static_cast<const PF_LRect*>(nullptr), &part}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + (area ? ", area" : ", whole"));
      host->SetThreadCount(threads);
      // A fresh copy for each pass, so marks from the previous one cannot pass for new ones.
      Frame dst = out;
      Visit visit(w, h);
      Host::Prepared p = host->Prepare(&in);
      ASSERT_EQ(
          Iterate8()->iterate(&p.in_data, 0, h, &in.world(), area, &visit, Mark, &dst.world()),
          PF_Err_NONE);
      EXPECT_EQ(visit.wrong_input.load(), 0);
      int misses = 0;
      for (A_long y = 0; y < h; ++y) {
        for (A_long x = 0; x < w; ++x) {
          const bool inside =
              !area || (x >= part.left && x < part.right && y >= part.top && y < part.bottom);
          const int calls = visit.calls[static_cast<std::size_t>(y * w + x)].load();
          const PF_Pixel o = dst.Row<PF_Pixel>(y)[x];
          // Two independent signs must agree with the area: the call count, and the mark in the
          // output pixel, which shows that the function was given the right place to write.
          if (calls != (inside ? 1 : 0) || (o.alpha == 1) != inside) {
            if (misses++ < 5) ADD_FAILURE() << "pixel (" << x << ", " << y << ") called " << calls;
          }
        }
      }
    }
  }
}

PF_Err FailAt(void* refcon, A_long x, A_long y, PF_Pixel*, PF_Pixel*) {
  const auto* at = static_cast<const PF_Point*>(refcon);
  return x == at->h && y == at->v ? PF_Err_OUT_OF_MEMORY : PF_Err_NONE;
}

TEST_F(IteratorTest, APixelFunctionsErrorIsTheResult) {
  Frame in(PixelKind::ARGB8, 16, 40), out(PixelKind::ARGB8, 16, 40);
  // Row 31 of 40 lies well into the frame, so the error has to be carried out of an iteration that
  // has already handled other rows.
  const PF_Point at{7, 31};
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    host->SetThreadCount(threads);
    Host::Prepared p = host->Prepare(&in);
    // The iterator takes its refcon as a non-const pointer; FailAt only reads through it.
    EXPECT_EQ(Iterate8()->iterate(&p.in_data, 0, 40, &in.world(), nullptr,
                                  const_cast<PF_Point*>(&at), FailAt, &out.world()),
              PF_Err_OUT_OF_MEMORY);
  }
}

PF_Err Fill(void*, A_long, A_long, PF_Pixel*, PF_Pixel* out) {
  *out = {9, 9, 9, 9};
  return PF_Err_NONE;
}

TEST_F(IteratorTest, CancelStopsBeforeTheNextRow) {
  const A_long h = 50;
  Frame in(PixelKind::ARGB8, 8, h), out(PixelKind::ARGB8, 8, h);
  // One thread makes the stopping point exact: rows 0 to 9 are written and row 10 is not.
  host->SetThreadCount(1);
  host->SetRowHook([this](A_long rows_done) {
    if (rows_done == 10) host->RequestCancel();
  });
  Host::Prepared p = host->Prepare(&in);
  EXPECT_EQ(
      Iterate8()->iterate(&p.in_data, 0, h, &in.world(), nullptr, nullptr, Fill, &out.world()),
      PF_Interrupt_CANCEL);
  for (A_long y = 0; y < h; ++y) {
    EXPECT_EQ(out.Row<PF_Pixel>(y)[0].alpha, y < 10 ? 9 : 0) << "row " << y;
  }
  // The request stays until cleared: the next iteration stops at once.
  EXPECT_EQ(
      Iterate8()->iterate(&p.in_data, 0, h, &in.world(), nullptr, nullptr, Fill, &out.world()),
      PF_Interrupt_CANCEL);
  host->ClearCancel();
  // The hook goes too, or the full run below would ask for a cancel again at row 10.
  host->SetRowHook(nullptr);
  EXPECT_EQ(
      Iterate8()->iterate(&p.in_data, 0, h, &in.world(), nullptr, nullptr, Fill, &out.world()),
      PF_Err_NONE);
}

using ThreadedRenderTest = HostTest;

TEST_F(ThreadedRenderTest, EachPathOnThePoolEqualsThePerPixelFunctions) {
  const struct {
    HostApp app;
    PixelKind kind;
  } paths[] = {{HostApp::AfterEffects, PixelKind::ARGB8},
               {HostApp::AfterEffects, PixelKind::ARGB16},
               {HostApp::PremierePro, PixelKind::BGRA8},
               {HostApp::PremierePro, PixelKind::BGRA32f}};
  for (const auto& c : paths) {
    for (unsigned threads : kThreadCounts) {
      SCOPED_TRACE(std::string(headless::PixelKindName(c.kind)) + ", threads " +
                   std::to_string(threads));
      StartHost(c.app);
      host->SetThreadCount(threads);
      Frame input(c.kind, 160, 90), output(c.kind, 160, 90);
      // The seed follows the thread count, so the three passes use seeds 8, 10 and 7.
      test::FillPattern(input, threads + 7);
      test::SetMixedGrade(*host, input);
      const Frame expected = test::ExpectedRender(*host, input, output);
      ASSERT_EQ(host->Render(input, output).err, PF_Err_NONE);
      EXPECT_TRUE(test::SameFrames(expected, output));
      EXPECT_TRUE(host->Suites().Balanced()) << host->Suites().Describe();
    }
  }
}

TEST_F(ThreadedRenderTest, ACancelledRenderReturnsTheIteratorsCancel) {
  for (HostApp app : {HostApp::AfterEffects, HostApp::PremierePro}) {
    for (unsigned threads : kThreadCounts) {
      SCOPED_TRACE(threads);
      StartHost(app);
      host->SetThreadCount(threads);
      host->SetRowHook([this](A_long rows_done) {
        // Tested with ==, and early in a frame of 200 rows, so plenty of work is left for the
        // request to stop, whatever the thread count.
        if (rows_done == 5) host->RequestCancel();
      });
      // Both kinds go through a host iterator, which is where the cancel comes from. BGRA32f runs
      // in the module's own loop and would not exercise this.
      const PixelKind kind = app == HostApp::PremierePro ? PixelKind::BGRA8 : PixelKind::ARGB16;
      Frame input(kind, 64, 200), output(kind, 64, 200);
      EXPECT_EQ(host->Render(input, output).err, PF_Interrupt_CANCEL);
      // A cancelled render still has to release the suites it acquired.
      EXPECT_TRUE(host->Suites().Balanced()) << host->Suites().Describe();
    }
  }
}

}  // namespace
