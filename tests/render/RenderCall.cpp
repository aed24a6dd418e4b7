/*
 * Shades single pixels through the effect without rendering a frame. A RenderCall sets up an
 * in-process host, its setters write parameter records, Build turns those into info_, and Shade
 * runs Blend_Float on it. A setter called after Build has no effect on Shade until Build runs
 * again. The pow counters read whichever host is current and throw if there is none.
 */
#include "RenderCall.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "tests/module/Support.h"  // the effect linked in as a module

namespace {
headless::Host& CurrentHost() {
  headless::Host* host = headless::Host::Current();
  if (!host) throw std::logic_error("pow counts need a RenderCall on this thread");
  return *host;
}
// The host with the parameters the effect registers, ready for the call's records.
headless::Host& SetUp(headless::Host& host) {
  EXPECT_EQ(host.ParamsSetup().err, PF_Err_NONE);
  return host;
}
}  // namespace

long PowCalls() { return CurrentHost().AnsiPowCalls(); }
void ResetPowCalls() { CurrentHost().ResetAnsiCounts(); }
double LastPowBase() { return CurrentHost().LastAnsiPowBase(); }

// SetUp runs inside the initialiser so the parameters are registered before scope_ is made from
// the host.
RenderCall::RenderCall() : host_(test::InProcessOvalith()), scope_(SetUp(host_)) {
  // Counts start at zero here, leaving out any pow calls made during setup.
  host_.ResetAnsiCounts();
}

// The registered type picks the record field. Popup and checkbox values truncate, so 2.9 selects
// choice 2.
void RenderCall::Set(A_long index, double value) {
  switch (scope_.param(index).param_type) {
    case PF_Param_POPUP:
      SetPopup(index, static_cast<A_long>(value));
      break;
    case PF_Param_CHECKBOX:
      SetCheckbox(index, static_cast<A_long>(value));
      break;
    default:
      SetFloat(index, value);
  }
}

void RenderCall::SetOrigin(double x, double y) { SetOriginFixed(FLOAT2FIX(x), FLOAT2FIX(y)); }

void RenderCall::SetOriginFixed(PF_Fixed x, PF_Fixed y) {
  scope_.param(PARAM_ORIGIN).u.td.x_value = x;
  scope_.param(PARAM_ORIGIN).u.td.y_value = y;
}

void RenderCall::SetAngle(double degrees) {
  scope_.param(PARAM_ANGLE).u.ad.value = FLOAT2FIX(degrees);
}

// Also returns origin and angle to 0, so set those after this call.
void RenderCall::SetWindow(A_long type, double width, double height, double feather) {
  SetPopup(PARAM_WINDOW_TYPE, type);
  SetFloat(PARAM_WIDTH, width);
  SetFloat(PARAM_HEIGHT, height);
  SetFloat(PARAM_FEATHER, feather);
  SetOrigin(0, 0);
  SetAngle(0);
}

void RenderCall::ClampsOff() {
  SetCheckbox(PARAM_CLAMP_OUT_BLACK, 0);
  SetCheckbox(PARAM_CLAMP_OUT_WHITE, 0);
  SetCheckbox(PARAM_CLAMP_IN_BLACK, 0);
}

const VignetteInfo& RenderCall::Build() {
  BuildVignetteInfo(&scope_.in_data(), scope_.params(), &info_);
  return info_;
}

PF_PixelFloat RenderCall::Shade(A_long x, A_long y, PF_PixelFloat in) {
  PF_PixelFloat out{};
  Blend_Float(&info_, x, y, &in, &out);
  return out;
}

bool SameFloat(float want, float got, float tol) {
  // NaN matches only NaN, whatever the tolerance.
  if (std::isnan(want) || std::isnan(got)) return std::isnan(want) && std::isnan(got);
  // Exact comparison accepts equal infinities and treats 0 and -0 as equal. With a tolerance,
  // equal infinities do not match: their difference is NaN.
  if (tol == 0.0f) return want == got;
  return std::fabs(static_cast<double>(want) - got) <= tol;
}

std::string Miss(int row, const char* channel, double want, double got) {
  std::ostringstream s;
  // Nine significant digits tell any two different floats apart.
  s.precision(9);
  s << "row " << row << ", " << channel << ": want " << want << ", got " << got;
  return s.str();
}

void ExpectPixel(int row, const PF_PixelFloat& want, const PF_PixelFloat& got, float tol) {
  const struct {
    const char* name;
    float want, got;
  } channels[] = {{"red", want.red, got.red},
                  {"green", want.green, got.green},
                  {"blue", want.blue, got.blue},
                  {"alpha", want.alpha, got.alpha}};
  for (const auto& c : channels) {
    EXPECT_TRUE(SameFloat(c.want, c.got, tol)) << Miss(row, c.name, c.want, c.got);
  }
}
