// Builds the frame's shading record. Everything here runs once per frame, so the per-pixel
// code finds every square, reciprocal, product and folded grading value ready to read.
#include "effect/VignetteInfo.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "effect/ExactPow.h"
#include "effect/Ovalith.h"

// Out-of-range values (a huge slider, a zero scale numerator) are carried as IEEE infinities
// and NaNs; the per-pixel code has defined results for them.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "IEEE float and double are assumed");

namespace {

double SliderValue(PF_ParamDef* const params[], A_long index) {
  return params[index]->u.fs_d.value;
}
float SliderFloat(PF_ParamDef* const params[], A_long index) {
  return static_cast<float>(SliderValue(params, index));
}
A_long PopupValue(PF_ParamDef* const params[], A_long index) { return params[index]->u.pd.value; }
// Checkboxes count by their low byte only.
bool CheckboxValue(PF_ParamDef* const params[], A_long index) {
  return (params[index]->u.bd.value & 0xFF) != 0;
}
float RatioOf(const PF_RationalScale& r) {
  return static_cast<float>(r.num) / static_cast<float>(r.den);
}

// Buffer pixel -> window axes: offset from the origin, scaled to full-resolution square
// pixels, then turned against the window's clockwise angle.
void BuildMapping(PF_InData* in_data, PF_ParamDef* const params[], VignetteInfo* info) {
  const double degrees = params[PARAM_ANGLE]->u.ad.value / 65536.0;
  const double a = degrees * -kRadiansPerDegree;
  const float c = static_cast<float>(std::cos(a));
  const float s = static_cast<float>(std::sin(a));

  const float ox = static_cast<float>(params[PARAM_ORIGIN]->u.td.x_value) / 65536.0f;
  const float oy = static_cast<float>(params[PARAM_ORIGIN]->u.td.y_value) / 65536.0f;
  const float dsx = RatioOf(in_data->downsample_x);
  const float dsy = RatioOf(in_data->downsample_y);
  const PF_RationalScale& par = in_data->pixel_aspect_ratio;
  const float kx = (static_cast<float>(par.den) / static_cast<float>(par.num)) * dsx;

  float(&m)[3][3] = info->toWindow;
  m[0][0] = c / kx;
  m[0][1] = -s / dsy;
  m[0][2] = (oy * s) / dsy - (ox * c) / kx;
  m[1][0] = s / kx;
  m[1][1] = c / dsy;
  m[1][2] = (-ox * s) / kx - (oy * c) / dsy;
  m[2][0] = 0.0f;
  m[2][1] = 0.0f;
  m[2][2] = 1.0f;
}

void BuildShape(PF_ParamDef* const params[], VignetteInfo* info) {
  // A negative size (a corner dragged past the centre) is the same window mirrored: its
  // magnitude, so that the feather band never turns inside out.
  const float halfWidth = static_cast<float>(std::fabs(SliderValue(params, PARAM_WIDTH)) * 0.5);
  const float halfHeight = static_cast<float>(std::fabs(SliderValue(params, PARAM_HEIGHT)) * 0.5);
  const float aspect = halfWidth / halfHeight;
  float feather = SliderFloat(params, PARAM_FEATHER);
  // Minus one, not zero: a feather filling the half width keeps an inner shape of one unit.
  // Written as a negated comparison so that a NaN feather takes this widest feather too.
  if (!(feather < halfWidth)) feather = halfWidth - 1.0f;
  const float featherY = feather / aspect;
  const float innerHalfWidth = halfWidth - feather;
  const float innerHalfHeight = halfHeight - featherY;

  info->halfWidth = halfWidth;
  info->halfHeight = halfHeight;
  info->aspect = aspect;
  info->feather = feather;
  info->innerHalfWidth = innerHalfWidth;
  info->innerHalfHeight = innerHalfHeight;

  if (PopupValue(params, PARAM_WINDOW_TYPE) == WINDOW_RECTANGLE) {
    info->isEllipse = false;
    info->featherY = featherY;
    info->scaleX = 1.0f / feather;
    info->scaleY = 1.0f / featherY;
    return;
  }
  info->isEllipse = true;
  info->outerA2 = halfWidth * halfWidth;
  info->outerB2 = halfHeight * halfHeight;
  info->scaleX = 1.0f / info->outerA2;
  info->scaleY = 1.0f / info->outerB2;
  info->outerAB = halfWidth * halfHeight;
  info->innerAB = innerHalfWidth * innerHalfHeight;
  info->innerA2 = innerHalfWidth * innerHalfWidth;
  info->innerB2 = innerHalfHeight * innerHalfHeight;
  info->innerInvA2 = 1.0f / info->innerA2;
  info->innerInvB2 = 1.0f / info->innerB2;
}

// One correction (inside or outside). first is the index of its common Offset; Gamma and
// Gain follow, and the red, green and blue (Offset, Gamma, Gain) triples start at firstRed.
// The common value is folded into each channel, so gammas become exponents
// 1 / (Gamma * channel Gamma).
void BuildGrading(PF_ParamDef* const params[], A_long first, A_long firstRed, float offset[4],
                  float invGamma[4], float gain[4]) {
  offset[0] = SliderFloat(params, first);
  invGamma[0] = static_cast<float>(1.0 / SliderValue(params, first + 1));
  gain[0] = SliderFloat(params, first + 2);
  for (A_long k = 1; k <= 3; ++k) {
    const A_long channel = firstRed + 3 * (k - 1);
    offset[k] = SliderFloat(params, channel) + offset[0];
    invGamma[k] = static_cast<float>((1.0 / SliderValue(params, channel + 1)) * invGamma[0]);
    gain[k] = SliderFloat(params, channel + 2) * gain[0];
  }
}

// Exact comparisons, as the per-pixel identity tests make them: a NaN counts as a change.
bool ColorIsIdentity(const VignetteInfo& info) {
  for (int k = 1; k <= 3; ++k) {
    if (!(info.inOffset[k] == 0.0f && info.inInvGamma[k] == 1.0f && info.inGain[k] == 1.0f &&
          info.outOffset[k] == 0.0f && info.outInvGamma[k] == 1.0f && info.outGain[k] == 1.0f)) {
      return false;
    }
  }
  return info.inSaturation == 1.0f && info.outSaturation == 1.0f;
}

bool SetIsIdentity(const float offset[4], const float invGamma[4], const float gain[4], int k) {
  return offset[k] == 0.0f && invGamma[k] == 1.0f && gain[k] == 1.0f;
}

void DeriveFlags(VignetteInfo* info) {
  info->grade = !info->colorIsIdentity &&
                (info->colorModel == COLOR_MODEL_LEGACY || info->colorModel == COLOR_MODEL_CDL);
  for (int k = 1; k <= 3; ++k) {
    info->channelIdentity[0][k] =
        SetIsIdentity(info->outOffset, info->outInvGamma, info->outGain, k);
    info->channelIdentity[1][k] = SetIsIdentity(info->inOffset, info->inInvGamma, info->inGain, k);
    info->bandIdentity[k] = info->channelIdentity[0][k] && info->channelIdentity[1][k];
  }
  info->saturate[0] = !(info->outSaturation == 1.0f);
  info->saturate[1] = !(info->inSaturation == 1.0f);
  info->bandSaturate = info->saturate[0] || info->saturate[1];
}

}  // namespace

void EnableFastPath(VignetteInfo* info) {
  info->fastPow = exactpow::PowAgrees(info->inData->utils->ansi.pow);
  info->powOne = exactpow::PowOneIsX(info->inData->utils->ansi.pow);
  info->powZero = exactpow::PowZeroIsZero(info->inData->utils->ansi.pow);
  for (int k = 1; k <= 3; ++k)
    info->unitExponent[k] =
        info->powOne && ((info->inInvGamma[k] == 1.0f && !info->channelIdentity[1][k]) ||
                         (info->outInvGamma[k] == 1.0f && !info->channelIdentity[0][k]));
  const auto library = [](double x, double y) { return std::pow(x, y); };
  info->fastCurves = exactpow::PowAgrees(library);
  info->closePow = info->fastPow && exactpow::PowAgreesClosely(info->inData->utils->ansi.pow);
  info->closeCurves = info->fastCurves && exactpow::PowAgreesClosely(library);
}

void BuildVignetteInfo(PF_InData* in_data, PF_ParamDef* const params[], VignetteInfo* info) {
  std::memset(info, 0, sizeof *info);
  BuildMapping(in_data, params, info);
  BuildShape(params, info);

  info->inSaturation = SliderFloat(params, PARAM_IN_SATURATION);
  info->outSaturation = SliderFloat(params, PARAM_OUT_SATURATION);
  info->invert = CheckboxValue(params, PARAM_INVERT);
  info->falloff = PopupValue(params, PARAM_FALLOFF);
  info->colorModel = PopupValue(params, PARAM_COLOR_MODEL);
  info->mix = SliderFloat(params, PARAM_MIX);
  info->clampOutWhite = CheckboxValue(params, PARAM_CLAMP_OUT_WHITE);
  info->clampOutBlack = CheckboxValue(params, PARAM_CLAMP_OUT_BLACK);
  info->clampInBlack = CheckboxValue(params, PARAM_CLAMP_IN_BLACK);

  BuildGrading(params, PARAM_IN_OFFSET, PARAM_IN_RED_OFFSET, info->inOffset, info->inInvGamma,
               info->inGain);
  BuildGrading(params, PARAM_OUT_OFFSET, PARAM_OUT_RED_OFFSET, info->outOffset, info->outInvGamma,
               info->outGain);
  info->inData = in_data;
  info->colorIsIdentity = ColorIsIdentity(*info);
  DeriveFlags(info);
}
