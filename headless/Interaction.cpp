// Events as the host sends them while the user draws, clicks and drags.
#include "headless/Interaction.h"

#include <cmath>
#include <cstring>

namespace headless {

Interaction::Interaction(Host& host, EventWindow& window) : host_(host), window_(window) {
  extra_ = window_.NewEvent(PF_Event_NEW_CONTEXT);
}

// Each event reuses extra_, so the output flags are cleared before the call; otherwise a
// PF_EO_HANDLED_EVENT left from the previous event would count as this one's.
EventReport Interaction::Send() {
  extra_.contextH = window_.context();
  extra_.cbs = window_.callbacks();
  extra_.evt_out_flags = PF_EO_NONE;
  const CallResult r = host_.Event(extra_);
  EventReport report;
  report.err = r.err;
  report.handled = (extra_.evt_out_flags & PF_EO_HANDLED_EVENT) != 0;
  // Values are read back from the host after the call, so they are those it holds once the event
  // is done.
  for (int index : r.changed) report.written.push_back({index, host_.Value(index)});
  // strnlen bounds the copy to the buffer in case the module filled return_msg without a
  // terminator.
  if (r.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE)
    report.message.assign(r.out.return_msg, strnlen(r.out.return_msg, sizeof r.out.return_msg));
  return report;
}

EventReport Interaction::Draw() {
  extra_.e_type = PF_Event_DRAW;
  const PF_DoClickEventInfo keep = extra_.u.do_click;  // a drag may be in progress
  extra_.u.draw = PF_DrawEventInfo{};
  EventReport r = Send();
  // dragging() and the next DragStep read this record, so send_drag and continue_refcon must
  // survive a redraw.
  extra_.u.do_click = keep;
  return r;
}

ClickReport Interaction::Click(PF_Point at) {
  extra_.e_type = PF_Event_DO_CLICK;
  PF_DoClickEventInfo& c = extra_.u.do_click;
  // Clearing the record sets send_drag to FALSE, so dragging() holds afterwards only if the effect
  // asks for it during this click.
  c = PF_DoClickEventInfo{};
  c.screen_point = at;
  c.num_clicks = 1;
  ClickReport report;
  static_cast<EventReport&>(report) = Send();
  if (report.handled && c.send_drag) report.handle = static_cast<A_long>(c.continue_refcon[0]);
  return report;
}

EventReport Interaction::DragStep(PF_Point at, bool last) {
  if (!dragging()) return {};
  PF_DoClickEventInfo& c = extra_.u.do_click;
  extra_.e_type = PF_Event_DRAG;
  // Only the point and last_time change here; send_drag and continue_refcon stay as the effect
  // last left them.
  c.screen_point = at;
  c.last_time = last ? TRUE : FALSE;
  return Send();
}

DragReport Interaction::DragThrough(const std::vector<PF_Point>& points) {
  DragReport report;
  // dragging() is tested before each point: if the effect ends the drag on the second of three,
  // the third is not sent and no event carries last_time TRUE.
  for (std::size_t i = 0; i < points.size() && dragging(); ++i)
    report.events.push_back(DragStep(points[i], i + 1 == points.size()));
  report.ended = !report.events.empty() && !dragging();
  return report;
}

void DrawPointControl(const EventWindow& window, double x, double y, DisplayList& list) {
  double fx = 0, fy = 0;
  window.LayerToFrame(x, y, &fx, &fy);
  const float cx = static_cast<float>(fx), cy = static_cast<float>(fy);
  const float r = static_cast<float>(kPointRing);
  StrokeRecord s;
  s.theme = true;
  s.shadow = true;
  s.path.push_back({PathCommand::AddArc, cx, cy, r, 0, 360});
  // The cross's arms reach through the ring, leaving its centre to the effect's own mark.
  const float in = r * 0.45f, out = r * 1.6f;
  // With a ring radius of 7, each arm runs from 3.15 to 11.2 pixels from the centre.
  for (const auto& [dx, dy] : {std::pair<float, float>{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
    s.path.push_back({PathCommand::MoveTo, cx + dx * in, cy + dy * in});
    s.path.push_back({PathCommand::LineTo, cx + dx * out, cy + dy * out});
  }
  list.strokes.push_back(std::move(s));
}

bool HitsPointControl(const EventWindow& window, double x, double y, PF_Point at) {
  double fx = 0, fy = 0;
  window.LayerToFrame(x, y, &fx, &fy);
  return std::hypot(at.h - fx, at.v - fy) <= kPointReach;
}

void DragPointControl(const EventWindow& window, double x, double y, PF_Point click, PF_Point at,
                      double* to_x, double* to_y) {
  // Pan cancels in the difference: at zoom 2, a pointer move of 10 frame pixels shifts the point
  // by 5 layer pixels.
  double cx = 0, cy = 0, ax = 0, ay = 0;
  window.FrameToLayer(click.h, click.v, &cx, &cy);
  window.FrameToLayer(at.h, at.v, &ax, &ay);
  *to_x = x + (ax - cx);
  *to_y = y + (ay - cy);
}

}  // namespace headless
