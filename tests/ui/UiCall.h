// The on-screen controls' unit tests run on the headless host, with the effect linked into
// the test program: a host whose parameters the effect registered itself (its defaults: the
// full 1920 x 1080 ellipse about the centre, feather 100, Mix 1), the drawing suites, one
// event window, and the records of one event call held open so that the effect's functions
// are called directly with them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "effect/Ovalith.h"
#include "headless/Interaction.h"

class UiCall {
 public:
  explicit UiCall(headless::HostApp app = headless::HostApp::AfterEffects);

  headless::Host host;
  headless::Drawing drawing;
  headless::EventWindow window;

  // ---- the host and window, before the call's records are taken
  void SetPremiere(bool on);  // the host's application and the call's appl_id
  // Layer or composition window; any other type is only reported by the context.
  void SetWindow(PF_WindowType type);
  void SetZoom(double zoom);
  void SetPan(double x, double y);      // frame pixels
  void SetLayerAt(double x, double y);  // composition window: the layer's origin in it
  void Withhold(const char* suite) { host.Suites().Remove(suite, 1); }
  headless::DrawingFaults& faults() { return drawing.faults(); }

  // ---- the records of the call (taken on first use; host settings after that are not seen)
  PF_InData& in_data() { return Records().in_data(); }
  PF_OutData& out_data() { return Records().out_data(); }
  PF_ParamDef** params() { return Records().params(); }
  PF_ParamDef& param(int index) { return Records().param(index); }
  PF_EventExtra extra{};

  void SetOrigin(double x, double y);
  double& Width() { return param(PARAM_WIDTH).u.fs_d.value; }
  double& Height() { return param(PARAM_HEIGHT).u.fs_d.value; }
  double& Feather() { return param(PARAM_FEATHER).u.fs_d.value; }
  double& Mix() { return param(PARAM_MIX).u.fs_d.value; }
  void SetAngle(double degrees) { param(PARAM_ANGLE).u.ad.value = FLOAT2FIX(degrees); }
  void SetWindowType(A_long type) { param(PARAM_WINDOW_TYPE).u.pd.value = type; }
  void ClearChangeFlags();
  // Whether every parameter record is byte for byte what it was in `before` (a Snapshot).
  std::vector<PF_ParamDef> Snapshot();
  bool SameParams(const std::vector<PF_ParamDef>& before);

  // Event records as the host sends them; the pointer in frame pixels.
  void Click(A_long h, A_long v);
  void Drag(A_long h, A_long v, bool last);
  void Draw();

  // Layer pixel to frame pixel of the window, for expectations.
  double FrameX(double layer_x) const;
  double FrameY(double layer_y) const;

  // ---- what happened
  const std::vector<headless::StrokeRecord>& strokes() const { return drawing.list().strokes; }
  // The coordinate callbacks made, in order, separated by spaces.
  std::string Callbacks() const;
  bool SuitesBalanced() const { return host.Suites().Balanced(); }
  bool NothingAcquired() const;
  long AnsiRequests() const;
  int LiveObjects() const { return drawing.counts().live; }

 private:
  void EditView(const std::function<void(headless::View&)>& edit);
  headless::CallScope& Records();
  std::optional<headless::CallScope> scope_;
};
