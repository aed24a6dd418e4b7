/*
 * Builds a headless host around the in-process effect and holds one event call's records, so a
 * test can edit parameters and event data, call the effect directly, then check what happened. The
 * first access to any record opens the call scope that later accesses share. Click, Drag and Draw
 * only fill in the event record; they dispatch nothing.
 */
#include "UiCall.h"

#include <cmath>
#include <cstring>

#include "tests/module/Support.h"  // the effect linked in as a module

using namespace headless;

UiCall::UiCall(HostApp app) : host(test::InProcessOvalith(), app), drawing(host) {
  EXPECT_EQ(host.ParamsSetup().err, PF_Err_NONE);
  // Reset after parameter setup, so the counts and log cover only what the test itself causes.
  host.Suites().ResetCounts();
  host.ClearLog();
  extra = window.NewEvent(PF_Event_NEW_CONTEXT);
}

CallScope& UiCall::Records() {
  if (!scope_) scope_.emplace(host);
  return *scope_;
}

void UiCall::SetPremiere(bool on) {
  host.SetApp(on ? HostApp::PremierePro : HostApp::AfterEffects);
  // in_data() opens the scope if it is still closed, so other host settings must come before this
  // call.
  in_data().appl_id = host.InDataTemplate().appl_id;
}

void UiCall::SetWindow(PF_WindowType type) {
  View v = window.view();
  v.kind = type == PF_Window_COMP ? WindowKind::Composition : WindowKind::Layer;
  window.SetView(v);
  if (type != PF_Window_COMP && type != PF_Window_LAYER) window.ReportWindowType(type);
}

void UiCall::SetZoom(double zoom) {
  EditView([&](View& v) { v.zoom = zoom; });
}

void UiCall::SetPan(double x, double y) {
  EditView([&](View& v) { v.pan_x = x, v.pan_y = y; });
}

void UiCall::SetLayerAt(double x, double y) {
  EditView([&](View& v) { v.layer_x = x, v.layer_y = y; });
}

// Changes the view, keeping the window type the context reports.
void UiCall::EditView(const std::function<void(headless::View&)>& edit) {
  View v = window.view();
  edit(v);
  // Read before SetView and reported again after it, so a type that SetWindow merely reported
  // survives a zoom or pan.
  const PF_WindowType type = (*window.context())->w_type;
  window.SetView(v);
  window.ReportWindowType(type);
}

void UiCall::SetOrigin(double x, double y) {
  param(PARAM_ORIGIN).u.td.x_value = FLOAT2FIX(x);
  param(PARAM_ORIGIN).u.td.y_value = FLOAT2FIX(y);
}

void UiCall::ClearChangeFlags() {
  for (int i = 0; i < PARAM_COUNT; ++i) param(i).uu.change_flags = 0;
}

std::vector<PF_ParamDef> UiCall::Snapshot() {
  std::vector<PF_ParamDef> v;
  for (int i = 0; i < PARAM_COUNT; ++i) v.push_back(param(i));
  return v;
}

bool UiCall::SameParams(const std::vector<PF_ParamDef>& before) {
  for (int i = 0; i < PARAM_COUNT; ++i) {
    // Compares bytes, so a changed flag counts as a difference, and so does -0.0 against 0.
    if (std::memcmp(&before.at(i), &param(i), sizeof(PF_ParamDef)) != 0) return false;
  }
  return true;
}

void UiCall::Click(A_long h, A_long v) {
  extra.e_type = PF_Event_DO_CLICK;
  extra.evt_out_flags = 0;
  PF_DoClickEventInfo& c = extra.u.do_click;
  c = PF_DoClickEventInfo{};
  c.screen_point = {h, v};
}

void UiCall::Drag(A_long h, A_long v, bool last) {
  extra.e_type = PF_Event_DRAG;
  extra.evt_out_flags = 0;
  // Not cleared, unlike in Click: whatever the effect stored there during the click carries into
  // the drag.
  PF_DoClickEventInfo& c = extra.u.do_click;
  c.screen_point = {h, v};
  c.last_time = last ? TRUE : FALSE;
}

void UiCall::Draw() {
  extra.e_type = PF_Event_DRAW;
  extra.evt_out_flags = 0;
  extra.u.draw = PF_DrawEventInfo{};
}

double UiCall::FrameX(double x) const {
  double fx, fy;
  // Passing 0 for y relies on the mapping treating each axis separately.
  window.LayerToFrame(x, 0, &fx, &fy);
  return fx;
}
double UiCall::FrameY(double y) const {
  double fx, fy;
  window.LayerToFrame(0, y, &fx, &fy);
  return fy;
}

std::string UiCall::Callbacks() const {
  std::string s;
  for (const std::string& line : host.Log()) {
    // Each name keeps a trailing space, so one call gives "layer_to_comp ".
    if (line == "layer_to_comp" || line == "comp_to_layer" || line == "source_to_frame" ||
        line == "frame_to_source")
      s += line + " ";
  }
  return s;
}

bool UiCall::NothingAcquired() const {
  for (const auto& kv : host.Suites().AllCounts()) {
    // A refused request also counts, so true means no suite was even asked for.
    if (kv.second.acquired || kv.second.refused) return false;
  }
  return true;
}

long UiCall::AnsiRequests() const { return host.Suites().CountsFor(kPFANSISuite, 1).acquired; }
