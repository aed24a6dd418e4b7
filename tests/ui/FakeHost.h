// A small in-process host for the on-screen control unit tests: a basic suite serving the
// ANSI, custom UI, overlay theme and Drawbot suites (each can be withheld), a Drawbot that
// records every path and stroke, failure injection on supplier and drawing calls, event
// callbacks for a layer window (frame = layer x zoom + pan) and a composition window (layer
// offset by its position first), and a parameter set with the effect's defaults.
//
// The basic suite's functions carry no context, so one FakeHost at a time is current.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Ovalith.h"
#include "host_interface.h"

struct PathOp {
  enum Kind { kMoveTo, kLineTo, kAddArc, kClose } kind;
  float x = 0, y = 0;  // point or arc centre
  float radius = 0, start = 0, sweep = 0;
};

struct Stroke {
  bool theme = false;   // overlay theme stroke (After Effects)
  bool shadow = false;  // theme strokes only
  DRAWBOT_ColorRGBA color{};  // pen strokes only
  float width = 0;
  bool on_surface = false;  // pen stroke made on the surface the host handed out
  std::vector<PathOp> ops;
};

// Host calls whose n-th use (counting from 0) can be made to fail with `code`.
enum class HostCall {
  kGetDrawingReference,
  kGetSupplier,
  kGetSurface,
  kNewPath,
  kNewPen,
  kReleaseObject,
  kMoveTo,
  kLineTo,
  kAddArc,
  kClose,
  kStrokePath,
  kThemeStroke,
  kCount
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // ---- host configuration
  void SetPremiere(bool on) { in_data.appl_id = on ? PF_APPL_ID_PREMIERE : 0x46585443; }
  void SetWindow(PF_WindowType w) { context.w_type = w; }
  void Withhold(const std::string& suite_name) { withheld.push_back(suite_name); }
  void FailAt(HostCall call, int nth, PF_Err code) {
    fail_at[static_cast<int>(call)] = nth;
    fail_code[static_cast<int>(call)] = code;
  }
  double zoom = 1.0;
  PF_FixedPoint pan{0, 0};        // frame pixels, 16.16
  PF_FixedPoint layer_pos{0, 0};  // composition window: layer origin in the composition
  bool has_draw_ref = true;
  // Every coordinate callback fails, leaving the extremes of the 16.16 range in the point.
  bool failing_callbacks = false;
  std::vector<std::string> withheld;

  // ---- what happened
  std::vector<std::string> calls;  // coordinate callbacks, in order: l2c c2l s2f f2s
  std::vector<Stroke> strokes;
  int paths_created = 0, pens_created = 0, objects_released = 0;
  int live_objects() const { return static_cast<int>(paths.size() + pens.size()); }
  std::map<std::string, int> acquired, released;
  bool SuitesBalanced() const;
  int ansi_requests() const;

  // ---- the records of one call
  PF_InData in_data{};
  PF_OutData out_data{};
  PF_Context context{};
  PF_Context* context_ptr = &context;
  PF_EventExtra extra{};
  PF_ParamDef defs[PARAM_COUNT]{};
  PF_ParamDef* params[PARAM_COUNT]{};

  void SetOrigin(double x, double y) {
    defs[PARAM_ORIGIN].u.td.x_value = FLOAT2FIX(x);
    defs[PARAM_ORIGIN].u.td.y_value = FLOAT2FIX(y);
  }
  double& Width() { return defs[PARAM_WIDTH].u.fs_d.value; }
  double& Height() { return defs[PARAM_HEIGHT].u.fs_d.value; }
  double& Feather() { return defs[PARAM_FEATHER].u.fs_d.value; }
  double& Mix() { return defs[PARAM_MIX].u.fs_d.value; }
  void SetAngle(double degrees) { defs[PARAM_ANGLE].u.ad.value = FLOAT2FIX(degrees); }
  void SetWindowType(A_long t) { defs[PARAM_WINDOW_TYPE].u.pd.value = t; }
  void ClearChangeFlags() {
    for (PF_ParamDef& d : defs) d.uu.change_flags = 0;
  }

  // Event records as the host sends them; the pointer in frame pixels.
  void Click(A_long h, A_long v);
  void Drag(A_long h, A_long v, bool last);
  void Draw();

  // Layer pixel -> frame pixel of the configured window, as doubles (for expectations).
  double FrameX(double layer_x) const;
  double FrameY(double layer_y) const;

  // ---- served suites (public for the trampolines)
  // The injected error of this use of `call`, or PF_Err_NONE; counts the use.
  PF_Err Inject(HostCall call);
  int Count(HostCall call) const { return call_count[static_cast<int>(call)]; }
  std::map<std::uintptr_t, std::vector<PathOp>> paths;  // live paths and their ops
  std::map<std::uintptr_t, std::pair<DRAWBOT_ColorRGBA, float>> pens;  // live pens
  std::uintptr_t next_object = 1;

 private:
  static constexpr int kCalls = static_cast<int>(HostCall::kCount);
  int fail_at[kCalls];
  PF_Err fail_code[kCalls]{};
  int call_count[kCalls]{};
  SPBasicSuite basic_{};
};
