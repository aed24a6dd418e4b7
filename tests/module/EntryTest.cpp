// The entry point as a host sees it: about, global setup in both hosts, commands it does not
// answer, and errors that must not escape as exceptions.
#include <cstring>
#include <string>
#include <vector>

#include "Support.h"

namespace {

using headless::CallResult;
using headless::HostApp;
using test::HostTest;

// A record full of a byte pattern: any field the module writes shows.
PF_OutData Filled(unsigned char byte) {
  PF_OutData out;
  // Sets the padding along with the fields, since the tests compare whole records with memcmp.
  // With a nonzero pattern, a field the module sets to zero shows as well.
  std::memset(&out, byte, sizeof out);
  return out;
}

using EntryTest = HostTest;

TEST_F(EntryTest, AboutWritesNameVersionCarriageReturnAndDescription) {
  const CallResult r = host->About();
  ASSERT_EQ(r.err, PF_Err_NONE);
  // The hex escape ends at the O, which is no hex digit; a letter from A to F there would become
  // part of it. The comparison runs over sizeof expected, so the terminating null must match too.
  const char expected[] = "Ovalith v1.2\x0dOvalith plugin for After Effects and Premiere Pro.";
  EXPECT_EQ(std::memcmp(r.out.return_msg, expected, sizeof expected), 0)
      << "got \"" << r.out.return_msg << '"';
  EXPECT_EQ(host->Suites().CountsFor(kPFANSISuite, 1).acquired, 1);
}

TEST_F(EntryTest, AboutWithoutTheAnsiSuiteReturns516AndWritesNothing) {
  for (bool null_basic : {true, false}) {
    SCOPED_TRACE(null_basic ? "null basic suite" : "no ANSI suite");
    // A new host for each round, or the missing basic suite of the first round would still be
    // missing in the second.
    SetUp();
    if (null_basic) {
      host->InDataTemplate().pica_basicP = nullptr;
    } else {
      host->Suites().Remove(kPFANSISuite, 1);
    }
    const PF_OutData start = Filled(0x5A);
    const CallResult r = host->About(&start);
    EXPECT_EQ(r.err, PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(std::memcmp(&r.out, &start, sizeof start), 0);
    // The refused request must not be followed by a release, which would leave the counts uneven.
    EXPECT_TRUE(host->Suites().Balanced()) << host->Suites().Describe();
  }
}

TEST_F(EntryTest, GlobalSetupInAfterEffectsDeclaresVersionAndFlagsOnly) {
  PF_OutData start{};
  start.out_flags = 0x1;  // replaced, not added to
  const CallResult r = host->GlobalSetup(&start);
  EXPECT_EQ(r.err, PF_Err_NONE);
  EXPECT_EQ(r.out.my_version, 0x90001u);
  EXPECT_EQ(r.out.out_flags, 0x6008400);
  EXPECT_EQ(r.out.out_flags2, 0);
  EXPECT_TRUE(host->Log().empty()) << "no suite call in After Effects";
}

TEST_F(EntryTest, GlobalSetupInPremiereDeclaresBothFormatsInOrder) {
  // The pixel format calls' own errors change nothing.
  for (PF_Err suite_err : {PF_Err_NONE, PF_Err_BAD_CALLBACK_PARAM}) {
    SCOPED_TRACE(suite_err);
    // Replaces the fixture's host, so each round starts with an empty log and the log can be
    // compared as a whole.
    host = std::make_unique<headless::Host>(test::Ovalith(), HostApp::PremierePro);
    host->faults().pixel_format_calls_error = suite_err;
    const CallResult r = host->GlobalSetup();
    EXPECT_EQ(r.err, PF_Err_NONE);
    EXPECT_EQ(r.out.my_version, 0x90001u);
    EXPECT_EQ(r.out.out_flags, 0x6008400);
    // The same list is expected when the format calls return an error: the later calls are still
    // made and the suite is still released.
    const std::vector<std::string> expected = {
        "acquire PF Pixel Format Suite 1",    "ClearSupportedPixelFormats",
        "AddSupportedPixelFormat 0x61724742", "AddSupportedPixelFormat 0x61726762",
        "release PF Pixel Format Suite 1",
    };
    EXPECT_EQ(host->Log(), expected);
    EXPECT_EQ(host->DeclaredPixelFormats(), (std::vector<PrPixelFormat>{0x61724742u, 0x61726762u}));
  }
}

TEST_F(EntryTest, GlobalSetupInPremiereWithoutFormatSuiteStillSucceeds) {
  host->SetApp(HostApp::PremierePro);
  host->Suites().Remove(kPFPixelFormatSuite, 1);
  const CallResult r = host->GlobalSetup();
  EXPECT_EQ(r.err, PF_Err_NONE);
  // The usual 0x6008400 with 0x100 added: the failed acquire sets that bit along with its message,
  // and the setup's own flags must not wipe it out. The command itself still returns no error.
  EXPECT_EQ(r.out.out_flags, 0x6008500);
  EXPECT_STREQ(r.out.return_msg, "Not able to acquire AEFX Suite.");
  EXPECT_TRUE(host->DeclaredPixelFormats().empty());
  EXPECT_EQ(host->Log(), std::vector<std::string>{"refuse PF Pixel Format Suite 1"});
}

TEST_F(EntryTest, OtherCommandsSucceedAndTouchNothing) {
  StartHost(HostApp::AfterEffects);
  headless::Frame in(headless::PixelKind::ARGB8, 4, 3), out(headless::PixelKind::ARGB8, 4, 3);
  // Drops what starting the host has logged, so the check after the loop covers these commands
  // alone.
  host->ClearLog();
  // Named commands are mixed with bare numbers, one negative and one far too large, so the module
  // must let unknown values pass without using them as an index.
  const PF_Cmd others[] = {PF_Cmd_GLOBAL_SETDOWN, PF_Cmd_UPDATE_PARAMS_UI, 23, -1, 1000,
                           PF_Cmd_SEQUENCE_SETUP, PF_Cmd_FRAME_SETUP};
  for (PF_Cmd cmd : others) {
    SCOPED_TRACE(cmd);
    const PF_OutData start = Filled(0xA5);
    const headless::Frame before = out;
    const CallResult r = host->Send(cmd, &in, &out, nullptr, &start);
    EXPECT_EQ(r.err, PF_Err_NONE);
    EXPECT_EQ(std::memcmp(&r.out, &start, sizeof start), 0);
    EXPECT_TRUE(out.SamePixels(before));
  }
  EXPECT_TRUE(host->Log().empty());
}

// The host's add_param callback throws from inside the module. The exception must be caught before
// it leaves the entry point: bad_alloc becomes the out of memory code, and anything else becomes
// the general one.
TEST_F(EntryTest, ExceptionsBecomeErrorCodes) {
  using Action = headless::Faults::AddParamAction;
  const struct {
    Action action;
    PF_Err expected;
  } cases[] = {
      {Action::ThrowBadAlloc, PF_Err_OUT_OF_MEMORY},
      {Action::ThrowOther, PF_Err_INTERNAL_STRUCT_DAMAGED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    SetUp();
    // The third call throws, so exactly two definitions have been recorded by then.
    host->faults().fail_add_param_at = 3;
    host->faults().add_param_action = c.action;
    CallResult r;
    EXPECT_NO_THROW(r = host->ParamsSetup());
    EXPECT_EQ(r.err, c.expected);
    EXPECT_EQ(host->Registrations().size(), 2u);
  }
}

}  // namespace
