// The suite handler and the acquire/release helpers compiled into the effect, against the
// headless host serving only the ANSI suite, which counts what is asked of it.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "Support.h"
#include "host/AEFX_SuiteHelper.h"
#include "host/AEGP_SuiteHandler.h"

namespace {

class HostUtilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These suites go before the scope starts, so a request for one of them is sure to fail in the
    // tests below.
    for (const char* suite : {kPFPixelFormatSuite, kPFIterate8Suite, kPFIterate16Suite})
      host.Suites().Remove(suite, 1);
    scope.emplace(host);
  }
  long Acquired() const { return host.Suites().CountsFor(kPFANSISuite, 1).acquired; }
  long Released() const { return host.Suites().CountsFor(kPFANSISuite, 1).released; }

  // The order of these members matters. The reference to the basic suite is taken from the host,
  // so the host must be built first; the scope is declared after it and so ends before it. The
  // optional lets the scope wait until SetUp has removed the suites.
  headless::Host host{test::InProcessOvalith()};
  std::optional<headless::CallScope> scope;  // the host serves this thread's requests
  SPBasicSuite& basic = *host.InDataTemplate().pica_basicP;
};

// The inner block ends the handler's life before the last check. Two requests return the same
// table for one acquire, so the handler keeps what it loaded.
TEST_F(HostUtilityTest, HandlerLoadsOnFirstRequestAndReleasesWhenDestroyed) {
  {
    AEGP_SuiteHandler suites(&basic);
    EXPECT_EQ(Acquired(), 0);
    const PF_ANSICallbacksSuite1* first = suites.ANSICallbacksSuite1();
    EXPECT_EQ(suites.ANSICallbacksSuite1(), first);
    EXPECT_EQ(Acquired(), 1);
  }
  EXPECT_EQ(Released(), 1);
}

TEST_F(HostUtilityTest, HandlerThrows516ForNullBasicSuiteOrMissingSuite) {
  // The handler throws a bare PF_Err, not a std::exception, so callers must catch that type. FAIL
  // catches the case of no throw at all, which would otherwise pass unseen.
  try {
    AEGP_SuiteHandler suites(nullptr);
    FAIL() << "no throw";
  } catch (PF_Err err) {
    EXPECT_EQ(err, PF_Err_BAD_CALLBACK_PARAM);
  }
  try {
    AEGP_SuiteHandler suites(&basic);
    // Loads one suite that exists before asking for one that was removed, so the handler holds
    // something when it throws and its destructor has to release it.
    suites.ANSICallbacksSuite1();
    suites.Iterate8Suite1();
    FAIL() << "no throw";
  } catch (PF_Err err) {
    EXPECT_EQ(err, PF_Err_BAD_CALLBACK_PARAM);
  }
  EXPECT_EQ(Acquired(), 1);
  EXPECT_EQ(Released(), 1) << "what was loaded is released on the way out";
  EXPECT_TRUE(host.Suites().Balanced()) << host.Suites().Describe();
}

TEST_F(HostUtilityTest, HelpersReportFailureWithTheirMessages) {
  PF_InData in_data{};
  in_data.pica_basicP = &basic;
  const struct {
    bool acquire;
    const char* given;
    const char* expected;
  } cases[] = {
      {true, nullptr, "Not able to acquire AEFX Suite."},
      {true, "own text", "own text"},
      {false, nullptr, "Not able to release AEFX Suite."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    PF_OutData out{};
    // Starts with another bit set: 0x400 must become 0x500, so the helper adds its bit to the
    // flags and does not replace them.
    out.out_flags = 0x400;
    // Any non-null pointer will do; after a failed acquire it must have been set to null.
    void* suite = &out;
    const PF_Err err = c.acquire
                           ? AEFX_AcquireSuite(&in_data, &out, kPFIterate8Suite, 1, c.given, &suite)
                           : AEFX_ReleaseSuite(&in_data, &out, kPFIterate8Suite, 1, c.given);
    EXPECT_EQ(err, PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(out.out_flags, 0x500);
    EXPECT_STREQ(out.return_msg, c.expected);
    if (c.acquire) {
      EXPECT_EQ(suite, nullptr);
    }
  }
  // On success neither helper touches the flags, and a null message is fine.
  PF_OutData out{};
  void* suite = nullptr;
  EXPECT_EQ(AEFX_AcquireSuite(&in_data, &out, kPFANSISuite, 1, nullptr, &suite), PF_Err_NONE);
  EXPECT_NE(suite, nullptr);
  EXPECT_EQ(AEFX_ReleaseSuite(&in_data, &out, kPFANSISuite, 1, nullptr), PF_Err_NONE);
  EXPECT_EQ(out.out_flags, 0);
}

}  // namespace
