// Test host for the render path: a PF_InData whose utils table points at the C library (pow
// counted), full-resolution square-pixel scale factors, and the 48 parameters at their
// defaults, with setters in the units a user would type.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "AE_Effect.h"
#include "Blend.h"
#include "BlendingModes.h"
#include "Ovalith.h"
#include "VignetteInfo.h"

// Number of host pow calls since the last ResetPowCalls (tests run on one thread).
long PowCalls();
void ResetPowCalls();
// The base of the last host pow call: the channel value as the core received it.
double LastPowBase();

class RenderHost {
 public:
  RenderHost();
  RenderHost(const RenderHost&) = delete;
  RenderHost& operator=(const RenderHost&) = delete;

  void SetFloat(A_long index, double value) { defs_[index].u.fs_d.value = value; }
  // Any slider, popup or checkbox by its type: popups and checkboxes take the integer.
  void Set(A_long index, double value);
  // Several settings at once, for case tables.
  using Settings = std::vector<std::pair<A_long, double>>;
  void Set(const Settings& settings) {
    for (const auto& s : settings) Set(s.first, s.second);
  }
  void SetPopup(A_long index, A_long value) { defs_[index].u.pd.value = value; }
  void SetCheckbox(A_long index, A_long value) { defs_[index].u.bd.value = value; }
  void SetOrigin(double x, double y);  // buffer pixels
  void SetOriginFixed(PF_Fixed x, PF_Fixed y);
  void SetAngle(double degrees);
  void SetAngleFixed(PF_Fixed value) { defs_[PARAM_ANGLE].u.ad.value = value; }
  // A window of the given size and feather at (0, 0), unrotated: u = x and v = y.
  void SetWindow(A_long type, double width, double height, double feather);
  // Grading off: clamps off, so every output equals its input under the defaults.
  void ClampsOff();

  PF_InData& InData() { return in_data_; }
  PF_ParamDef* const* Params() const { return params_; }

  // The record for the current values. The record points at this host's PF_InData.
  const VignetteInfo& Build();
  const VignetteInfo& Info() const { return info_; }
  void* Refcon() { return &info_; }

  // Blend_Float of one pixel with the record last built.
  PF_PixelFloat Shade(A_long x, A_long y, PF_PixelFloat in);
  float Weight(A_long x, A_long y) const { return WindowWeight(&info_, x, y); }

 private:
  PF_UtilCallbacks utils_{};
  PF_InData in_data_{};
  PF_ParamDef defs_[PARAM_COUNT]{};
  PF_ParamDef* params_[PARAM_COUNT]{};
  VignetteInfo info_{};
};

// Same value, or both NaN; with tol > 0, |want - got| <= tol.
bool SameFloat(float want, float got, float tol = 0.0f);

// Gtest assertion text for a miss: row, channel and both values.
std::string Miss(int row, const char* channel, double want, double got);

// Checks red, green, blue and alpha of one table row.
void ExpectPixel(int row, const PF_PixelFloat& want, const PF_PixelFloat& got, float tol = 0.0f);

inline PF_PixelFloat Px(float r, float g, float b, float a = 1.0f) {
  return PF_PixelFloat{a, r, g, b};
}
