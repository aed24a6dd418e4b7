// The render path's unit tests run on the headless host, with the effect linked into the test
// program: the parameters the effect registers (at their own defaults), and the records of
// one render call held open (full-resolution, square-pixel 1920 x 1080 layer), with setters
// in the units a user would type. The shading record and the per-pixel functions are called
// directly with those records.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "BlendingModes.h"
#include "effect/Blend.h"
#include "effect/Ovalith.h"
#include "effect/VignetteInfo.h"
#include "headless/Headless.h"
#include "host/AE_Effect.h"

// Host pow calls made on this thread since the last ResetPowCalls, and the base of the last:
// the channel value as the core received it. They are the counts of the current RenderCall's
// host.
long PowCalls();
void ResetPowCalls();
double LastPowBase();

class RenderCall {
 public:
  RenderCall();
  RenderCall(const RenderCall&) = delete;
  RenderCall& operator=(const RenderCall&) = delete;

  void SetFloat(A_long index, double value) { scope_.param(index).u.fs_d.value = value; }
  // Any slider, popup or checkbox by its type: popups and checkboxes take the integer as it
  // stands (a checkbox may hold any value).
  void Set(A_long index, double value);
  // Several settings at once, for case tables.
  using Settings = std::vector<std::pair<A_long, double>>;
  void Set(const Settings& settings) {
    for (const auto& s : settings) Set(s.first, s.second);
  }
  void SetPopup(A_long index, A_long value) { scope_.param(index).u.pd.value = value; }
  void SetCheckbox(A_long index, A_long value) { scope_.param(index).u.bd.value = value; }
  void SetOrigin(double x, double y);  // buffer pixels
  void SetOriginFixed(PF_Fixed x, PF_Fixed y);
  void SetAngle(double degrees);
  void SetAngleFixed(PF_Fixed value) { scope_.param(PARAM_ANGLE).u.ad.value = value; }
  // A window of the given size and feather at (0, 0), unrotated: u = x and v = y.
  void SetWindow(A_long type, double width, double height, double feather);
  // Grading off: clamps off, so every output equals its input under the defaults.
  void ClampsOff();

  PF_InData& InData() { return scope_.in_data(); }
  PF_ParamDef* const* Params() { return scope_.params(); }

  // The record for the current values. The record points at this call's PF_InData.
  const VignetteInfo& Build();
  const VignetteInfo& Info() const { return info_; }
  void* Refcon() { return &info_; }

  // Blend_Float of one pixel with the record last built.
  PF_PixelFloat Shade(A_long x, A_long y, PF_PixelFloat in);
  float Weight(A_long x, A_long y) const { return WindowWeight(&info_, x, y); }

 private:
  headless::Host host_;
  headless::CallScope scope_;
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
