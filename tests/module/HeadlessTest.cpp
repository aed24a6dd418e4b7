// The headless host's own bookkeeping: suites by name and version with their counts, and the
// parameter store's values.
#include <string>

#include "Support.h"

namespace {

using headless::Frame;
using headless::HostApp;
using headless::PixelKind;
using headless::SuiteRegistry;
using test::HostTest;

TEST(SuiteRegistryTest, ServesByNameAndVersionAndCountsEachSuite) {
  SuiteRegistry reg;
  // Only the addresses matter: the registry hands back the pointer it was given, and two variables
  // make the versions distinguishable.
  const int table_a = 1, table_b = 2;
  reg.Add("Some Suite", 1, &table_a);
  reg.Add("Some Suite", 2, &table_b);
  const void* got = nullptr;
  EXPECT_EQ(reg.Acquire("Some Suite", 2, &got), kSPNoError);
  EXPECT_EQ(got, &table_b);
  EXPECT_EQ(reg.Acquire("Some Suite", 1, &got), kSPNoError);
  EXPECT_EQ(got, &table_a);
  // The pointer held table_a before this call, so the null below shows that a refusal clears it
  // and leaves no stale table behind.
  EXPECT_EQ(reg.Acquire("Some Suite", 3, &got), kSPSuiteNotFoundError);
  EXPECT_EQ(got, nullptr);
  // Names are compared with case, so this is another suite, which was never added.
  EXPECT_EQ(reg.Acquire("some suite", 1, &got), kSPSuiteNotFoundError);
  EXPECT_FALSE(reg.Balanced());
  EXPECT_EQ(reg.Release("Some Suite", 1), kSPNoError);
  EXPECT_EQ(reg.Release("Some Suite", 2), kSPNoError);
  EXPECT_TRUE(reg.Balanced()) << reg.Describe();
  // Refusals are counted under the name and version asked for, even if that version was never
  // added.
  EXPECT_EQ(reg.CountsFor("Some Suite", 3).refused, 1);

  // A release after removal still counts, and shows as one too many.
  ASSERT_TRUE(reg.Remove("Some Suite", 1));
  EXPECT_EQ(reg.Acquire("Some Suite", 1, &got), kSPSuiteNotFoundError);
  // Version 1 was acquired once and is now released a second time. The call reports an error but
  // is counted, giving 2 releases to 1 acquire, so the registry no longer balances.
  EXPECT_EQ(reg.Release("Some Suite", 1), kSPSuiteNotFoundError);
  EXPECT_FALSE(reg.Balanced());
  EXPECT_EQ(reg.CountsFor("Some Suite", 1).released, 2);
}

// Has the signature of the suite's sprintf but ignores the format and its arguments. Like sprintf
// it returns the length without the terminating null.
A_long WriteK(A_char* dst, const A_char*, ...) {
  dst[0] = 'k';
  dst[1] = '\0';
  return 1;
}

TEST(SuiteRegistryTest, ASuiteAddedToAHostReachesTheModulesBasicSuite) {
  headless::Host host(test::Ovalith());
  // Replacing the ANSI suite: the about text now comes from this sprintf.
  PF_ANSICallbacksSuite1 ansi{};
  // The other callbacks stay null, so the about command may call nothing else from this suite.
  ansi.sprintf = WriteK;
  host.Suites().Add(kPFANSISuite, 1, &ansi);
  const headless::CallResult r = host.About();
  EXPECT_EQ(r.err, PF_Err_NONE);
  EXPECT_STREQ(r.out.return_msg, "k");
  EXPECT_TRUE(host.Suites().Balanced());
}

using ParamStoreTest = HostTest;

TEST_F(ParamStoreTest, PointDefaultsArePercentOfTheCallsLayerInLayerPixels) {
  StartHost(HostApp::AfterEffects);
  const PF_ParamDef origin = host->Value(PARAM_ORIGIN);
  EXPECT_EQ(origin.u.td.x_value, 960 << 16);  // 50 % of the default 1920 x 1080 layer
  EXPECT_EQ(origin.u.td.y_value, 540 << 16);

  // Half of an odd size is not a whole pixel, so rounding would show. It also shows that an
  // untouched point follows the layer in use: 50 % is now 50.5 and no longer 960.
  Frame odd(PixelKind::ARGB8, 101, 51);
  headless::Host::Prepared p = host->Prepare(&odd);
  // The 47 registered parameters and the input layer at index 0.
  ASSERT_EQ(p.params.size(), 48u);
  EXPECT_EQ(p.params[PARAM_ORIGIN]->u.td.x_value, 0x328000);  // 50.5 pixels
  EXPECT_EQ(p.params[PARAM_ORIGIN]->u.td.y_value, 0x198000);  // 25.5 pixels
  EXPECT_EQ(p.params[PARAM_INPUT]->param_type, PF_Param_LAYER);
  EXPECT_EQ(p.params[PARAM_INPUT]->u.ld.data, odd.world().data);
  EXPECT_EQ(p.in_data.width, 101);
  EXPECT_EQ(p.in_data.num_params, 48);

  // A point that has been set is in pixels and is not scaled to the layer: 10.25 * 65536 is
  // 0xA4000. The negative value is checked with a product because shifting a negative number left
  // was undefined before C++20.
  host->SetPoint(PARAM_ORIGIN, 10.25, -3);
  p = host->Prepare(&odd);
  EXPECT_EQ(p.params[PARAM_ORIGIN]->u.td.x_value, 0xA4000);
  EXPECT_EQ(p.params[PARAM_ORIGIN]->u.td.y_value, -3 * 65536);
}

TEST_F(ParamStoreTest, ValuesAreSetByTheirRegisteredType) {
  StartHost(HostApp::AfterEffects);
  host->SetValue(PARAM_WINDOW_TYPE, 2);
  host->SetValue(PARAM_INVERT, 1);
  host->SetValue(PARAM_WIDTH, 123.5);
  host->SetValue(PARAM_ANGLE, -45.5);
  EXPECT_EQ(host->Value(PARAM_WINDOW_TYPE).u.pd.value, 2);
  EXPECT_EQ(host->Value(PARAM_INVERT).u.bd.value, 1);
  EXPECT_EQ(host->Value(PARAM_WIDTH).u.fs_d.value, 123.5);
  // Angles are 16.16 fixed point, and the fraction goes the same way as the sign: -45.5 is -45 *
  // 65536 less half of 65536.
  EXPECT_EQ(host->Value(PARAM_ANGLE).u.ad.value, -45 * 65536 - 32768);
  // What one number cannot set is refused: a point needs two, a group has no value, 0 is the input
  // layer, and 48 is one past the last index. 1e12 is refused for its size.
  EXPECT_THROW(host->SetValue(PARAM_ORIGIN, 1), std::invalid_argument);
  EXPECT_THROW(host->SetValue(PARAM_WINDOW_GROUP_START, 1), std::invalid_argument);
  EXPECT_THROW(host->SetValue(0, 1), std::invalid_argument);
  EXPECT_THROW(host->SetValue(48, 1), std::invalid_argument);
  EXPECT_THROW(host->SetValue(PARAM_FALLOFF, 1e12), std::invalid_argument);
  host->ResetValues();
  EXPECT_EQ(host->Value(PARAM_WIDTH).u.fs_d.value, 1920);
}

// The fixture's host has not sent the parameter setup yet, so there are no values to render with.
// The host throws and does not call the module.
TEST_F(ParamStoreTest, RenderBeforeParameterSetupIsRefused) {
  Frame in(PixelKind::ARGB8, 2, 2), out(PixelKind::ARGB8, 2, 2);
  EXPECT_THROW(host->Render(in, out), std::logic_error);
}

}  // namespace

namespace {

// The fake effect writes to both sliders during the event but flags only the second, so the host
// must take one value and drop the other.
TEST(HostEventTest, ValuesWrittenWithTheirChangeFlagBecomeTheNewValues) {
  headless::Host host(headless::Module::Load(FAKE_EFFECT_PATH));
  ASSERT_EQ(host.ParamsSetup().err, PF_Err_NONE);
  // The effect writes the layer width plus 0.5 into the second slider, which makes 640.5 and shows
  // that the event was given a layer of this size.
  host.SetLayerSize(640, 360);
  PF_EventExtra extra{};
  const headless::CallResult r = host.Event(extra);
  EXPECT_EQ(r.err, PF_Err_NONE);
  EXPECT_EQ(extra.evt_out_flags, PF_EO_HANDLED_EVENT);
  EXPECT_EQ(r.changed, std::vector<int>{2});
  // The effect wrote -1 here without a flag, so the registered 10 stays.
  EXPECT_EQ(host.Value(1).u.fs_d.value, 10.0);
  EXPECT_EQ(host.Value(2).u.fs_d.value, 640.5);  // a frameless layer of the layer size
  // The stored value must not keep the flag, or the next event would seem to change it again.
  EXPECT_EQ(host.Value(2).uu.change_flags, 0);
}

}  // namespace
