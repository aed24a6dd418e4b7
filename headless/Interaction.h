// The headless host's side of on-screen controls: windows, drawing, pictures, and the events a
// user's mouse sends. Contract:
// - EventWindow is a composition or layer window: its PF_Context and the event callbacks
//   (refcon = the window). Layer window: frame = layer x zoom + pan. Composition window:
//   composition = layer + the layer's position, frame = composition x zoom + pan. Every
//   callback converts one PF_FixedPoint in place, rounding to the nearest 1/65536 and holding
//   far points at the edge of the 16.16 range; frame_to_source and comp_to_layer are the
//   inverses. Each callback adds its name ("layer_to_comp", "comp_to_layer",
//   "source_to_frame", "frame_to_source") to the log of the host whose call is running. A
//   window can be set to fail every callback. An EventWindow must stay where it is while
//   events refer to it.
// - Drawing serves, on one Host, "PF Effect Custom UI Suite" (a drawing reference per window
//   context, or none), the four Drawbot suites and "PF Effect Custom UI Overlay Theme Suite",
//   and records what the module draws as a DisplayList: each stroke with its path's commands
//   (MoveTo / LineTo / AddArc / Close with their floats) and either its pen (colour, width) or
//   the theme's shadow flag. Any suite can be withheld, and any of its calls made to fail at
//   its n-th use (DrawCall, counted from 1). A failing ReleaseObject still frees the object
//   (nothing leaks), so paths and pens created equal those released after every complete
//   call.
// - RenderOverlay draws a DisplayList antialiased with cairo over an image of a frame; a theme
//   stroke is a light line over a dark drop shadow, as the host's overlay style draws it.
//   EncodePng / EncodeSvg make a picture file's bytes in memory; writing them to a file is
//   the caller's.
// - Interaction sends events as the host does: Click (send_drag FALSE; reports which handle
//   took it), then DragThrough (one drag event per point, the last with last_time TRUE, only
//   while the effect asks for drags). Each report lists the parameters written with
//   PF_ChangeFlag_CHANGED_VALUE, whose values the Host keeps as the new parameter values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "headless/Headless.h"

namespace headless {

// ---- windows ------------------------------------------------------------------------------
enum class WindowKind { Layer, Composition };

struct View {
  WindowKind kind = WindowKind::Layer;
  double zoom = 1.0;
  double pan_x = 0, pan_y = 0;      // frame pixels
  double layer_x = 0, layer_y = 0;  // composition window: the layer's origin in the composition
};

class EventWindow {
 public:
  explicit EventWindow(const View& view = {});
  EventWindow(const EventWindow&) = delete;
  EventWindow& operator=(const EventWindow&) = delete;

  const View& view() const { return view_; }
  void SetView(const View& view);  // also sets the context's window type from the view's kind
  // The window type the context reports, whatever the view (e.g. PF_Window_EFFECT), until
  // the next SetView.
  void ReportWindowType(PF_WindowType type);
  // Every callback returns PF_Err_INTERNAL_STRUCT_DAMAGED and leaves the point at the far
  // ends of the 16.16 range (x at the end opposite its sign, y at the top).
  void SetFailing(bool on) { failing_ = on; }
  bool failing() const { return failing_; }

  PF_ContextH context() { return &context_ptr_; }
  const PF_EventCallbacks& callbacks() const { return callbacks_; }
  // An event record for this window: context and callbacks set, everything else zero.
  PF_EventExtra NewEvent(PF_EventType type);

  // The mapping the callbacks apply, in pixels.
  void LayerToFrame(double x, double y, double* fx, double* fy) const;
  void FrameToLayer(double fx, double fy, double* x, double* y) const;

 private:
  View view_;
  bool failing_ = false;
  PF_Context context_{};
  PF_Context* context_ptr_ = &context_;
  PF_EventCallbacks callbacks_{};
};

// ---- drawing ------------------------------------------------------------------------------
struct PathCommand {
  enum Op { MoveTo, LineTo, AddArc, Close } op;
  float x = 0, y = 0;                      // point, or arc centre
  float radius = 0, start = 0, sweep = 0;  // arcs: degrees
};

struct StrokeRecord {
  bool theme = false;         // stroked through the overlay theme
  bool shadow = false;        // theme strokes: the shadow flag passed
  DRAWBOT_ColorRGBA color{};  // pen strokes
  float width = 0;            // pen strokes
  std::vector<PathCommand> path;
};

struct DisplayList {
  std::vector<StrokeRecord> strokes;
};

// The calls of the drawing suites, each counted and each able to fail.
enum class DrawCall {
  GetDrawingReference,  // "PF Effect Custom UI Suite"
  GetSupplier,          // "DRAWBOT Draw Suite"
  GetSurface,
  NewPen,  // "DRAWBOT Supplier Suite"
  NewPath,
  ReleaseObject,
  MoveTo,  // "DRAWBOT Path Suite"
  LineTo,
  AddArc,
  Close,
  StrokePath,       // "DRAWBOT Surface Suite"
  ThemeStrokePath,  // "PF Effect Custom UI Overlay Theme Suite"
  Count
};
constexpr int kDrawCalls = static_cast<int>(DrawCall::Count);

struct DrawingFaults {
  bool no_drawing_reference = false;
  // The n-th call (from 1, since the last Reset) of `call` returns `error`; 0 = never.
  void FailAt(DrawCall call, int n, PF_Err error) {
    fail_at[static_cast<int>(call)] = n;
    errors[static_cast<int>(call)] = error;
  }
  int fail_at[kDrawCalls] = {};
  PF_Err errors[kDrawCalls] = {};
};

struct DrawingCounts {
  int paths_created = 0, pens_created = 0, objects_released = 0;
  int live = 0;                // paths and pens not yet released
  int calls[kDrawCalls] = {};  // every call made, failing ones included
  int Calls(DrawCall call) const { return calls[static_cast<int>(call)]; }
};

class Drawing {
 public:
  // Registers all six suites on the host; the destructor removes them.
  explicit Drawing(Host& host);
  ~Drawing();
  Drawing(const Drawing&) = delete;
  Drawing& operator=(const Drawing&) = delete;

  // The suite names this class serves (all version 1).
  static const std::vector<std::string>& SuiteNames();
  // Withholds (false) or serves again (true) one of them.
  void Serve(const std::string& suite_name, bool on);

  DrawingFaults& faults();
  const DisplayList& list() const;
  DrawingCounts counts() const;
  // Forgets the display list and the call counts (objects still alive stay counted as live).
  void Reset();

  struct State;

 private:
  Host& host_;
  std::shared_ptr<State> state_;
};

// ---- pictures -----------------------------------------------------------------------------
// 8-bit RGBA, not premultiplied, rows packed.
struct RgbaImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint8_t* at(int x, int y) { return &pixels[(static_cast<std::size_t>(y) * width + x) * 4]; }
  const std::uint8_t* at(int x, int y) const {
    return &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
  }
};

// Any frame kind as 8-bit RGBA (16-bit white 32768 and float white 1.0 become 255).
RgbaImage ImageFromFrame(const Frame& frame);
// A plain image of one colour.
RgbaImage SolidImage(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Strokes the list over the image, antialiased, in frame pixels.
void RenderOverlay(const DisplayList& list, RgbaImage& image);
// The PNG file of an image. Throws std::runtime_error when cairo fails.
std::vector<std::uint8_t> EncodePng(const RgbaImage& image);
// An SVG file: the background (if any) embedded as an image, the strokes as vector paths over
// it. Throws std::runtime_error when cairo fails.
std::vector<std::uint8_t> EncodeSvg(const DisplayList& list, const RgbaImage* background, int width,
                                    int height);

// ---- the host's point control ------------------------------------------------------------
// A host draws a point parameter as a control of its own, beneath the effect's drawing: a ring
// with a cross through it at the point, of one size on screen at any zoom. A click that the
// effect's own handles do not take and that lands within kPointReach screen pixels of the point
// drags it: the point follows the pointer in layer pixels (through the window's mapping, as the
// event callbacks convert), keeping the offset between the point and where it was taken.
constexpr double kPointRing = 7;    // the ring's radius, screen pixels
constexpr double kPointReach = 10;  // screen pixels from the point

// The control for the layer point (X, Y), as theme strokes appended to LIST.
void DrawPointControl(const EventWindow& window, double x, double y, DisplayList& list);
// Whether a click at frame point AT takes the control of the layer point (X, Y).
bool HitsPointControl(const EventWindow& window, double x, double y, PF_Point at);
// The layer point that a drag of the control of (X, Y), taken at frame point CLICK, puts it at
// with the pointer at AT.
void DragPointControl(const EventWindow& window, double x, double y, PF_Point click, PF_Point at,
                      double* to_x, double* to_y);

// ---- interaction --------------------------------------------------------------------------
struct ParamWrite {
  int index;
  PF_ParamDef value;  // the value now held by the Host
};

struct EventReport {
  PF_Err err = PF_Err_NONE;  // EntryPointFunc's result
  bool handled = false;      // evt_out_flags has PF_EO_HANDLED_EVENT
  std::vector<ParamWrite> written;
  std::string message;  // return_msg, when the module asked the host to show it
};

struct ClickReport : EventReport {
  A_long handle = 0;  // the handle that took the click (continue_refcon[0]), 0 for none
};

struct DragReport {
  std::vector<EventReport> events;  // one per drag event sent
  bool ended = false;  // after the last event the effect ended the drag (send_drag FALSE)
};

class Interaction {
 public:
  Interaction(Host& host, EventWindow& window);

  // A draw event; what is drawn goes to the Drawing registered on the host.
  EventReport Draw();
  // A click at a frame point, with no drag in progress.
  ClickReport Click(PF_Point at);
  // After a click that started a drag: one drag event per point, the last with last_time
  // TRUE. Sends nothing when the effect has not asked for drags.
  DragReport DragThrough(const std::vector<PF_Point>& points);
  // One drag event at a frame point, the button released when LAST; a live viewer sends one
  // per pointer move. Sends nothing (and returns an empty report) unless dragging().
  EventReport DragStep(PF_Point at, bool last);
  // The effect has asked for drag events (send_drag TRUE) and the drag has not ended.
  bool dragging() const { return extra_.u.do_click.send_drag != FALSE; }

  // The event record as it stands (the click's continue_refcon travels with the drags).
  const PF_EventExtra& event() const { return extra_; }

 private:
  EventReport Send();
  Host& host_;
  EventWindow& window_;
  PF_EventExtra extra_{};
};

}  // namespace headless
