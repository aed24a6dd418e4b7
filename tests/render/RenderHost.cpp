/*
 * Stands in for the host application so the render code can be tested without one. The constructor
 * fills a callback table, scale factors and parameter definitions; setters then overwrite
 * parameter values in place. Build turns the current values into the shading record that Shade and
 * Weight read, so a setter has no effect on them until Build runs again. The pow count and last
 * base are shared by every RenderHost, and constructing one does not reset them.
 */
#include "RenderHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <sstream>

namespace {

// File-wide because the pow callback is a plain function with no host argument to count against.
long g_pow_calls = 0;
double g_last_pow_base = 0;

double CountedPow(double x, double y) {
  ++g_pow_calls;
  g_last_pow_base = x;
  return std::pow(x, y);
}
double Sin(double x) { return std::sin(x); }
double Cos(double x) { return std::cos(x); }
double Fabs(double x) { return std::fabs(x); }
A_char* Strcpy(A_char* dst, const A_char* src) { return std::strcpy(dst, src); }
// Variable arguments can't be passed on to sprintf directly, hence the va_list and vsprintf.
A_long Sprintf(A_char* dst, const A_char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = std::vsprintf(dst, fmt, args);
  va_end(args);
  return n;
}

void Slider(PF_ParamDef& def, double value) {
  def.param_type = PF_Param_FLOAT_SLIDER;
  def.u.fs_d.value = value;
  def.u.fs_d.dephault = static_cast<float>(value);
}
// The number of choices is only recorded: SetPopup doesn't check against it, so tests can store
// values outside the list.
void Popup(PF_ParamDef& def, A_long value, A_short choices) {
  def.param_type = PF_Param_POPUP;
  def.u.pd.value = value;
  def.u.pd.dephault = static_cast<A_short>(value);
  def.u.pd.num_choices = choices;
}
void Checkbox(PF_ParamDef& def, A_long value) {
  def.param_type = PF_Param_CHECKBOX;
  def.u.bd.value = value;
  def.u.bd.dephault = static_cast<PF_Boolean>(value);
}

}  // namespace

long PowCalls() { return g_pow_calls; }
// Clears the count only; LastPowBase keeps the old base until the next pow call.
void ResetPowCalls() { g_pow_calls = 0; }
double LastPowBase() { return g_last_pow_base; }

// Both in_data_.utils and params_ point into this object, so a member-wise copy would still refer
// to the original host. Callbacks not assigned here stay null.
RenderHost::RenderHost() {
  utils_.ansi.sin = Sin;
  utils_.ansi.cos = Cos;
  utils_.ansi.fabs = Fabs;
  utils_.ansi.pow = CountedPow;
  utils_.ansi.sprintf = Sprintf;
  utils_.ansi.strcpy = Strcpy;
  in_data_.utils = &utils_;
  in_data_.downsample_x = {1, 1};
  in_data_.downsample_y = {1, 1};
  in_data_.pixel_aspect_ratio = {1, 1};
  in_data_.width = 1920;
  in_data_.height = 1080;

  for (A_long i = 0; i < PARAM_COUNT; ++i) params_[i] = &defs_[i];
  defs_[PARAM_INPUT].param_type = PF_Param_LAYER;
  for (A_long i : {PARAM_WINDOW_GROUP_START, PARAM_IN_RGB_GROUP_START, PARAM_OUT_GROUP_START,
                   PARAM_OUT_RGB_GROUP_START}) {
    defs_[i].param_type = PF_Param_GROUP_START;
  }
  for (A_long i : {PARAM_WINDOW_GROUP_END, PARAM_IN_RGB_GROUP_END, PARAM_OUT_GROUP_END,
                   PARAM_OUT_RGB_GROUP_END}) {
    defs_[i].param_type = PF_Param_GROUP_END;
  }
  Popup(defs_[PARAM_WINDOW_TYPE], WINDOW_ELLIPSE, 2);
  defs_[PARAM_ORIGIN].param_type = PF_Param_POINT;
  SetOrigin(960, 540);  // the 50 % default on a 1920 x 1080 layer
  Slider(defs_[PARAM_WIDTH], 1920);
  Slider(defs_[PARAM_HEIGHT], 1080);
  // The angle value stays 0 from the zero-initialised defs_.
  defs_[PARAM_ANGLE].param_type = PF_Param_ANGLE;
  Slider(defs_[PARAM_FEATHER], 100);
  Popup(defs_[PARAM_FALLOFF], FALLOFF_LINEAR, 6);
  Checkbox(defs_[PARAM_INVERT], 0);
  // Neutral grading: common and channel offsets add to 0 + 0 = 0, while the gains and gammas below
  // combine to 1 * 1 = 1.
  for (A_long i :
       {PARAM_IN_OFFSET, PARAM_IN_RED_OFFSET, PARAM_IN_GREEN_OFFSET, PARAM_IN_BLUE_OFFSET,
        PARAM_OUT_OFFSET, PARAM_OUT_RED_OFFSET, PARAM_OUT_GREEN_OFFSET, PARAM_OUT_BLUE_OFFSET}) {
    Slider(defs_[i], 0);
  }
  for (A_long i :
       {PARAM_IN_GAMMA, PARAM_IN_GAIN, PARAM_IN_SATURATION, PARAM_IN_RED_GAMMA, PARAM_IN_RED_GAIN,
        PARAM_IN_GREEN_GAMMA, PARAM_IN_GREEN_GAIN, PARAM_IN_BLUE_GAMMA, PARAM_IN_BLUE_GAIN,
        PARAM_OUT_GAMMA, PARAM_OUT_GAIN, PARAM_OUT_SATURATION, PARAM_OUT_RED_GAMMA,
        PARAM_OUT_RED_GAIN, PARAM_OUT_GREEN_GAMMA, PARAM_OUT_GREEN_GAIN, PARAM_OUT_BLUE_GAMMA,
        PARAM_OUT_BLUE_GAIN}) {
    Slider(defs_[i], 1);
  }
  Checkbox(defs_[PARAM_CLAMP_OUT_BLACK], 1);
  Checkbox(defs_[PARAM_CLAMP_OUT_WHITE], 0);
  Checkbox(defs_[PARAM_CLAMP_IN_BLACK], 1);
  Slider(defs_[PARAM_MIX], 1);
  Popup(defs_[PARAM_COLOR_MODEL], COLOR_MODEL_CDL, 2);
}

// Dispatches on the param_type set by the constructor. Casting drops the fraction, so 2.9 selects
// popup entry 2. Points and angles would fall into the slider case and write the wrong union
// member; use SetOrigin and SetAngle for them.
void RenderHost::Set(A_long index, double value) {
  switch (defs_[index].param_type) {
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

// PF_Fixed is 16.16: 100.5 becomes 6586368, and 0.1 is stored only to the nearest 1/65536 or so.
void RenderHost::SetOrigin(double x, double y) { SetOriginFixed(FLOAT2FIX(x), FLOAT2FIX(y)); }

void RenderHost::SetOriginFixed(PF_Fixed x, PF_Fixed y) {
  defs_[PARAM_ORIGIN].u.td.x_value = x;
  defs_[PARAM_ORIGIN].u.td.y_value = y;
}

void RenderHost::SetAngle(double degrees) { defs_[PARAM_ANGLE].u.ad.value = FLOAT2FIX(degrees); }

// Resets origin and angle, so call SetOrigin or SetAngle after it. Falloff and inversion are kept.
void RenderHost::SetWindow(A_long type, double width, double height, double feather) {
  SetPopup(PARAM_WINDOW_TYPE, type);
  SetFloat(PARAM_WIDTH, width);
  SetFloat(PARAM_HEIGHT, height);
  SetFloat(PARAM_FEATHER, feather);
  SetOrigin(0, 0);
  SetAngle(0);
}

void RenderHost::ClampsOff() {
  SetCheckbox(PARAM_CLAMP_OUT_BLACK, 0);
  SetCheckbox(PARAM_CLAMP_OUT_WHITE, 0);
  SetCheckbox(PARAM_CLAMP_IN_BLACK, 0);
}

// Refills the same record, so references from earlier calls show the new values.
const VignetteInfo& RenderHost::Build() {
  BuildVignetteInfo(&in_data_, params_, &info_);
  return info_;
}

PF_PixelFloat RenderHost::Shade(A_long x, A_long y, PF_PixelFloat in) {
  PF_PixelFloat out{};
  Blend_Float(&info_, x, y, &in, &out);
  return out;
}

// Exact comparison has its own branch because equal infinities subtract to NaN, which fails any
// tolerance test.
bool SameFloat(float want, float got, float tol) {
  if (std::isnan(want) || std::isnan(got)) return std::isnan(want) && std::isnan(got);
  if (tol == 0.0f) return want == got;
  return std::fabs(static_cast<double>(want) - got) <= tol;
}

// Nine significant digits tell any two different floats apart.
std::string Miss(int row, const char* channel, double want, double got) {
  std::ostringstream s;
  s.precision(9);
  s << "row " << row << ", " << channel << ": want " << want << ", got " << got;
  return s.str();
}

// EXPECT rather than ASSERT, so one bad channel doesn't hide the others.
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
