// Parameter setup as the host records it: every definition byte for byte against a table
// written out here, the custom UI registration, and the failing registration paths.
#include <cstring>
#include <string>

#include "Support.h"

namespace {

using headless::CallResult;
using headless::ParamRegistration;
using test::HostTest;

// SIZE, OFFSET, FACTOR and MIX are all float sliders and differ in range and precision; Build
// holds the numbers for each.
enum Kind { POPUP, GROUP, END, POINT, SIZE, OFFSET, FACTOR, MIX, ANGLE, BOX };

// index counts from 1, because 0 is the input layer, and only labels a failure. text is compared
// apart from the rest, as the definition holds it by pointer.
struct Expected {
  int index;
  Kind kind;
  const char* label;
  A_long disk_id;
  double dephault;   // slider value, popup choice, checkbox state
  const char* text;  // popup choices or checkbox text
  A_short num_choices;
};

// Rows must stay in registration order, since row i is checked against the i-th registration. The
// ids do not follow the index: "Window type" is 1 with id 9, and "Clamp input black" is 45 with id
// 48. After Effects matches saved projects by id, so a parameter may move but must keep its id.
const Expected kExpected[] = {
    {1, POPUP, "Window type", 9, 1, "Ellipse|Rectangle|", 2},
    {2, GROUP, "Window controls", 2, 0, nullptr, 0},
    {3, POINT, "Point of origin", 1, 0, nullptr, 0},
    {4, SIZE, "Width", 3, 1920, nullptr, 0},
    {5, SIZE, "Height", 4, 1080, nullptr, 0},
    {6, ANGLE, "Angle", 8, 0, nullptr, 0},
    {7, SIZE, "Feather", 5, 100, nullptr, 0},
    {8, POPUP, "Alpha falloff", 10, 1, "Linear|Quadratic|Cubic|Gamma 2.2|Gaussian|Exponential", 6},
    {9, BOX, "Invert", 6, 0, "Invert mask", 0},
    {10, END, "", 11, 0, nullptr, 0},
    {11, OFFSET, "Offset", 12, 0, nullptr, 0},
    {12, FACTOR, "Gamma", 13, 1, nullptr, 0},
    {13, FACTOR, "Gain", 14, 1, nullptr, 0},
    {14, FACTOR, "Saturation", 15, 1, nullptr, 0},
    {15, GROUP, "Inside RGB Controls", 16, 0, nullptr, 0},
    {16, OFFSET, "Red Offset", 17, 0, nullptr, 0},
    {17, FACTOR, "Red Gamma", 18, 1, nullptr, 0},
    {18, FACTOR, "Red Gain", 19, 1, nullptr, 0},
    {19, OFFSET, "Green Offset", 20, 0, nullptr, 0},
    {20, FACTOR, "Green Gamma", 21, 1, nullptr, 0},
    {21, FACTOR, "Green Gain", 22, 1, nullptr, 0},
    {22, OFFSET, "Blue Offset", 23, 0, nullptr, 0},
    {23, FACTOR, "Blue Gamma", 24, 1, nullptr, 0},
    {24, FACTOR, "Blue Gain", 25, 1, nullptr, 0},
    {25, END, "", 26, 0, nullptr, 0},
    {26, GROUP, "Outside controls", 27, 0, nullptr, 0},
    {27, OFFSET, "Offset", 28, 0, nullptr, 0},
    {28, FACTOR, "Gamma", 29, 1, nullptr, 0},
    {29, FACTOR, "Gain", 30, 1, nullptr, 0},
    {30, FACTOR, "Saturation", 31, 1, nullptr, 0},
    {31, END, "", 32, 0, nullptr, 0},
    {32, GROUP, "Outside RGB controls", 33, 0, nullptr, 0},
    {33, OFFSET, "Red Offset", 34, 0, nullptr, 0},
    {34, FACTOR, "Red Gamma", 35, 1, nullptr, 0},
    {35, FACTOR, "Red Gain", 36, 1, nullptr, 0},
    {36, OFFSET, "Green Offset", 37, 0, nullptr, 0},
    {37, FACTOR, "Green Gamma", 38, 1, nullptr, 0},
    {38, FACTOR, "Green Gain", 39, 1, nullptr, 0},
    {39, OFFSET, "Blue Offset", 40, 0, nullptr, 0},
    {40, FACTOR, "Blue Gamma", 41, 1, nullptr, 0},
    {41, FACTOR, "Blue Gain", 42, 1, nullptr, 0},
    {42, END, "", 43, 0, nullptr, 0},
    {43, BOX, "Clamp output black", 44, 1, "", 0},
    {44, BOX, "Clamp output white", 45, 0, "", 0},
    {45, BOX, "Clamp input black", 48, 1, "", 0},
    {46, MIX, "Mix", 46, 1, nullptr, 0},
    {47, POPUP, "Color model", 49, 2, "Legacy|CDL compliant", 2},
};

// The definition as it should arrive, built from nothing but the row. Pointer fields are
// checked by their text and left null here.
PF_ParamDef Build(const Expected& e) {
  PF_ParamDef d;
  // Clears the padding too, because the result is compared with memcmp. The bytes of the name
  // after its end must therefore also be zero in what the effect registers.
  std::memset(&d, 0, sizeof d);
  d.uu.id = e.disk_id;
  std::strcpy(d.name, e.label);
  const bool ctv = e.kind == POPUP || e.kind == BOX;
  d.flags = ctv ? 2 : 0;
  // The valid range limits what can be typed and the slider range what can be dragged: a FACTOR
  // takes 0 to 10 but its slider ends at 2. The value is a double and the default a float, hence
  // the one cast.
  auto slider = [&](float vmin, float vmax, float smin, float smax, A_short precision) {
    d.param_type = 10;
    d.u.fs_d.value = e.dephault;
    d.u.fs_d.dephault = static_cast<float>(e.dephault);
    d.u.fs_d.valid_min = vmin;
    d.u.fs_d.valid_max = vmax;
    d.u.fs_d.slider_min = smin;
    d.u.fs_d.slider_max = smax;
    d.u.fs_d.precision = precision;
    d.u.fs_d.curve_tolerance = 0.05f;
  };
  // The type numbers are written as literals, so a constant changed in the header shows as a
  // failure too.
  switch (e.kind) {
    case POPUP:
      d.param_type = 7;
      d.u.pd.value = static_cast<A_long>(e.dephault);
      d.u.pd.dephault = static_cast<A_short>(e.dephault);
      d.u.pd.num_choices = e.num_choices;
      break;
    case GROUP:
      d.param_type = 13;
      break;
    case END:
      d.param_type = 14;
      break;
    case POINT:
      d.param_type = 6;
      // 50 in 16.16 fixed point, meaning percent of the layer: points are registered this way, and
      // the host turns them into pixels.
      d.u.td.x_value = d.u.td.x_dephault = 0x320000;
      d.u.td.y_value = d.u.td.y_dephault = 0x320000;
      break;
    case SIZE:
      slider(0, 15000, 0, 15000, 1);
      break;
    case OFFSET:
      slider(-5, 5, -1, 1, 4);
      break;
    case FACTOR:
      slider(0, 10, 0, 2, 2);
      break;
    case MIX:
      slider(0, 1, 0, 1, 2);
      break;
    // Only the type is set; the value and the default are the zeros from the memset, so the row's
    // dephault is not read here.
    case ANGLE:
      d.param_type = 3;
      break;
    case BOX:
      d.param_type = 4;
      d.u.bd.value = static_cast<A_long>(e.dephault);
      d.u.bd.dephault = static_cast<PF_Boolean>(e.dephault);
      break;
  }
  return d;
}

using ParamsTest = HostTest;

TEST_F(ParamsTest, FortySevenDefinitionsInIndexOrderByteForByte) {
  PF_OutData start{};
  // A count that is neither 0 nor 48, so the check below shows that the effect wrote it.
  start.num_params = 7;
  const CallResult r = host->ParamsSetup(&start);
  ASSERT_EQ(r.err, PF_Err_NONE);
  EXPECT_EQ(r.out.num_params, 48);
  // These two stop the test at once, since the loop reads 47 entries by index.
  ASSERT_EQ(host->Registrations().size(), 47u);
  ASSERT_EQ(host->AddParamCalls(), 47);
  for (std::size_t i = 0; i < 47; ++i) {
    const Expected& e = kExpected[i];
    SCOPED_TRACE("index " + std::to_string(e.index) + " " + e.label);
    // A copy, so the text pointers can be set to null without changing the host's record.
    ParamRegistration got = host->Registrations()[i];
    // -1 asks the host to add the parameter at the end, so the order of the calls alone decides
    // the index.
    EXPECT_EQ(got.index, -1);
    if (e.kind == POPUP) {
      ASSERT_NE(got.def.u.pd.u.namesptr, nullptr);
      EXPECT_STREQ(got.def.u.pd.u.namesptr, e.text);
      // The pointer differs from run to run and Build leaves it null, so it has to go before the
      // byte comparison.
      got.def.u.pd.u.namesptr = nullptr;
    }
    if (e.kind == BOX) {
      ASSERT_NE(got.def.u.bd.u.nameptr, nullptr);
      EXPECT_STREQ(got.def.u.bd.u.nameptr, e.text);
      got.def.u.bd.u.nameptr = nullptr;
    }
    const PF_ParamDef want = Build(e);
    // These fields are compared one by one first, so a failure names the field; the memcmp then
    // covers everything else, such as ranges and precision.
    EXPECT_STREQ(got.def.name, want.name);
    EXPECT_EQ(got.def.uu.id, want.uu.id);
    EXPECT_EQ(got.def.param_type, want.param_type);
    EXPECT_EQ(got.def.flags, want.flags);
    EXPECT_EQ(std::memcmp(&got.def, &want, sizeof want), 0) << "some other field is not as built";
  }
}

TEST_F(ParamsTest, CustomUIRegisteredForCompositionAndLayerWindowsOnly) {
  ASSERT_EQ(host->ParamsSetup().err, PF_Err_NONE);
  ASSERT_EQ(host->RegisterUICalls(), 1);
  // Stops here if nothing was registered, as the optional is read below.
  ASSERT_TRUE(host->RegisteredUI().has_value());
  PF_CustomUIInfo want;
  std::memset(&want, 0, sizeof want);
  // Only the event bits are set. All other bytes of the record must be zero, so an extra window or
  // a size given by the effect would fail the comparison.
  want.events = 3;
  const PF_CustomUIInfo got = *host->RegisteredUI();
  EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0);
}

// The failing call is counted but not recorded, which gives 5 calls and 4 registrations. The error
// is passed on as it is, the UI is not registered, and num_params keeps its starting 7.
TEST_F(ParamsTest, FailingFifthAddParamStopsEverythingAfterIt) {
  host->faults().fail_add_param_at = 5;
  host->faults().add_param_error = PF_Err_OUT_OF_MEMORY;
  PF_OutData start{};
  start.num_params = 7;
  const CallResult r = host->ParamsSetup(&start);
  EXPECT_EQ(r.err, PF_Err_OUT_OF_MEMORY);
  EXPECT_EQ(host->AddParamCalls(), 5);
  EXPECT_EQ(host->Registrations().size(), 4u);
  EXPECT_EQ(host->RegisterUICalls(), 0);
  EXPECT_EQ(r.out.num_params, 7);
  EXPECT_FALSE(host->ParamsReady());
}

// The UI is registered after the last parameter, so all 47 calls have been made when it fails. The
// count is written in spite of the error, unlike after a failed add_param.
TEST_F(ParamsTest, FailingRegisterUIIsReportedButCountIsSet) {
  host->faults().fail_register_ui = true;
  host->faults().register_ui_error = PF_Err_INVALID_CALLBACK;
  const CallResult r = host->ParamsSetup();
  EXPECT_EQ(r.err, PF_Err_INVALID_CALLBACK);
  EXPECT_EQ(host->AddParamCalls(), 47);
  EXPECT_EQ(host->RegisterUICalls(), 1);
  EXPECT_EQ(r.out.num_params, 48);
}

}  // namespace
