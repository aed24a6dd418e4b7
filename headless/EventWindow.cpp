// Event callbacks of a composition or layer window.
#include <algorithm>
#include <cmath>
#include <limits>

#include "headless/HostImpl.h"
#include "headless/Interaction.h"

namespace headless {
namespace {

PF_Fixed ToFixed(double pixels) {
  const double v = std::round(pixels * 65536.0);
  if (!(v == v)) return 0;
  return static_cast<PF_Fixed>(std::clamp(v, -2147483648.0, 2147483647.0));
}
double ToPixels(PF_Fixed v) { return v / 65536.0; }

const View& ViewOf(void* refcon) { return static_cast<EventWindow*>(refcon)->view(); }

// Logs the callback on the current host; true when the window is set to fail, in which case
// the point is left at the far ends of the 16.16 range.
bool Called(void* refcon, const char* name, PF_FixedPoint* pt) {
  if (Host::Impl* host = CurrentImpl()) host->Log(name);
  if (!static_cast<EventWindow*>(refcon)->failing()) return false;
  pt->x = pt->x >= 0 ? std::numeric_limits<PF_Fixed>::min() : std::numeric_limits<PF_Fixed>::max();
  pt->y = std::numeric_limits<PF_Fixed>::max();
  return true;
}

PF_Err LayerToComp(void* refcon, PF_ContextH, A_long, A_long, PF_FixedPoint* pt) {
  if (Called(refcon, "layer_to_comp", pt)) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  const View& v = ViewOf(refcon);
  pt->x = ToFixed(ToPixels(pt->x) + v.layer_x);
  pt->y = ToFixed(ToPixels(pt->y) + v.layer_y);
  return PF_Err_NONE;
}

PF_Err CompToLayer(void* refcon, PF_ContextH, A_long, A_long, PF_FixedPoint* pt) {
  if (Called(refcon, "comp_to_layer", pt)) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  const View& v = ViewOf(refcon);
  pt->x = ToFixed(ToPixels(pt->x) - v.layer_x);
  pt->y = ToFixed(ToPixels(pt->y) - v.layer_y);
  return PF_Err_NONE;
}

// "Source" is the layer in a layer window and the composition in a composition window: there
// the effect has already moved the point into the composition.
PF_Err SourceToFrame(void* refcon, PF_ContextH, PF_FixedPoint* pt) {
  if (Called(refcon, "source_to_frame", pt)) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  const View& v = ViewOf(refcon);
  pt->x = ToFixed(ToPixels(pt->x) * v.zoom + v.pan_x);
  pt->y = ToFixed(ToPixels(pt->y) * v.zoom + v.pan_y);
  return PF_Err_NONE;
}

PF_Err FrameToSource(void* refcon, PF_ContextH, PF_FixedPoint* pt) {
  if (Called(refcon, "frame_to_source", pt)) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  const View& v = ViewOf(refcon);
  pt->x = ToFixed((ToPixels(pt->x) - v.pan_x) / v.zoom);
  pt->y = ToFixed((ToPixels(pt->y) - v.pan_y) / v.zoom);
  return PF_Err_NONE;
}

}  // namespace

EventWindow::EventWindow(const View& view) {
  SetView(view);
  callbacks_ = {this, LayerToComp, CompToLayer, SourceToFrame, FrameToSource};
}

void EventWindow::SetView(const View& view) {
  view_ = view;
  context_.w_type = view.kind == WindowKind::Composition ? PF_Window_COMP : PF_Window_LAYER;
}

void EventWindow::ReportWindowType(PF_WindowType type) { context_.w_type = type; }

PF_EventExtra EventWindow::NewEvent(PF_EventType type) {
  PF_EventExtra e{};
  e.contextH = context();
  e.e_type = type;
  e.cbs = callbacks_;
  return e;
}

void EventWindow::LayerToFrame(double x, double y, double* fx, double* fy) const {
  if (view_.kind == WindowKind::Composition) {
    x += view_.layer_x;
    y += view_.layer_y;
  }
  *fx = x * view_.zoom + view_.pan_x;
  *fy = y * view_.zoom + view_.pan_y;
}

void EventWindow::FrameToLayer(double fx, double fy, double* x, double* y) const {
  *x = (fx - view_.pan_x) / view_.zoom;
  *y = (fy - view_.pan_y) / view_.zoom;
  if (view_.kind == WindowKind::Composition) {
    *x -= view_.layer_x;
    *y -= view_.layer_y;
  }
}

}  // namespace headless
