// What `ovalith preview` shows and edits, without the HTTP around it: one layer, the values in
// effect, and the module behind them through two headless hosts, one for the viewer's events
// (click, drag, draw) and one for renders, so an event never waits for a frame.
//
// Coordinates: the viewer is a layer window whose frame is the layer times the page's zoom, so
// the module sees the pointer in screen pixels and sizes its handles and its 15-pixel reach in
// them, as in a host's viewer. Points are whole frame pixels; the zoom is 0.01 to 16.
//
// Values go in as a preset does (the same key table as --set), so every value is checked
// against its range and a bad one is refused whole with a message naming the key and range.
// The JSON answers are the bodies the server sends; State() documents their shape.
//
// Values: the Animation holds them, keys and all; the Settings are its values at the frame on
// screen, evaluated again whenever either changes. A change to a keyed value (a drag, the
// panel) writes a key on the frame on screen, any other a value for every frame.
//
// Frames: a still has one; a clip or a sequence has a timeline of frame numbers (FIRST..LAST)
// and the frame on screen, whose picture is fetched from the FrameSource when a render needs it.
//
// Files: PreviewSession.cpp holds the values, the events and the JSON answers;
// PreviewRender.cpp the frames (fetching, rendering, rendering ahead); PreviewTrack.cpp
// "Track from here".
//
// The Settings of the frame on screen are the only copy the hosts see. The event host keeps none of
// its own: each event loads them into it first, and what the module writes during a drag goes back
// into them, so a render, the panel and the next event all read the same values.
//
// Threads: every call may come from any thread. Event calls are serialised on one lock; at
// most one render runs at a time (Render holds its own lock), and a render reads a copy of the
// values taken when it starts.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/files/Errors.h"
#include "cli/image/Images.h"
#include "cli/module/Animation.h"
#include "cli/module/Keys.h"
#include "cli/module/Module.h"
#include "cli/preview/PreviewFrames.h"
#include "cli/render/KeptWorlds.h"
#include "headless/Headless.h"
#include "headless/Interaction.h"

namespace ovalith {

struct PreviewSource {
  Image image;        // full resolution, at setup.depth
  std::string name;   // shown on the page: the file name, or "test chart"
  RenderSetup setup;  // host, depth, pixel aspect, threads; fullWidth/Height = the image
  // A clip or a sequence: its frames (IMAGE is frame START's), the frame numbers the timeline
  // runs over and the rate its timecode counts at. None for a still.
  std::shared_ptr<FrameSource> frames;
  long long first = 0, last = 0, start = 0;
  bool clip = false;
  int rateNum = 24, rateDen = 1;
};

// A frame as the page draws it: 8-bit RGBA, not premultiplied, rows packed.
struct DisplayFrame {
  int width = 0, height = 0;
  int scale = 1;        // downsampling: 1, 2 or 4
  long version = 0;     // the values' version rendered
  long long frame = 0;  // the timeline's frame number
  double decodeMs = 0;  // time to fetch the frame's picture, 0 when it was at hand
  double renderMs = 0;  // render time of the module, 0 for the untouched frame
  std::vector<std::uint8_t> rgba;
};

class PreviewSession {
 public:
  // RunError when the module cannot be set up; UsageError for a layer the 16.16 points cannot
  // hold.
  PreviewSession(const LoadedModule& module, PreviewSource source, Settings start);
  // Keyed values; their times must be resolved.
  PreviewSession(const LoadedModule& module, PreviewSource source, Animation start);
  ~PreviewSession();

  // The layer, the host setup and the parameters as the module registered them, for the
  // controls panel: [{index, key, label, type, ...range, precision, choices, default}].
  nlohmann::json Describe() const;

  // {"version", "values": {key: {"text", "value"}}, "set_line", "selected", "dragging",
  //  "overlay": {"zoom", "strokes": [{"theme", "shadow", "color", "width", "path"}]},
  //  "frame"}; a keyed value also has "keys": [{"frame", "interpolation"}], and a keyed origin
  //  "path": [[frame, x, y], ...] in layer pixels.
  // path entries: ["M", x, y], ["L", x, y], ["A", cx, cy, r, start, sweep], ["Z"].
  nlohmann::json State(double zoom);

  // A preset's JSON object of keys and values, applied together or not at all.
  nlohmann::json Set(const std::string& json, double zoom);
  // One key back to its default ("" = every key).
  nlohmann::json Reset(const std::string& key, double zoom);

  // The mouse: a click (the handle that took it, 0 for none), then drag steps while the
  // module asks for them, the last one releasing the button. Cancel puts back the values of
  // before the click and ends the drag. A click that no handle of the module takes and that
  // lands on the origin's own control (the host's, headless::DrawPointControl; drawn in the
  // overlay's "host" strokes) takes that, as kOriginHandle: its drag steps move the origin in
  // layer pixels (a key on the frame shown when the origin is keyed), and a nudge moves it by
  // (dx, dy) layer pixels.
  static constexpr A_long kOriginHandle = -1;
  nlohmann::json Click(int x, int y, double zoom);
  nlohmann::json Drag(int x, int y, bool last);
  nlohmann::json Cancel();
  // The handle a click at (x, y) would take, asked of the module without starting a drag.
  nlohmann::json Hover(int x, int y, double zoom);
  // Moves the handle last clicked by (dx, dy) frame pixels: a click on the place the module
  // draws it and a one-step drag from there.
  nlohmann::json Nudge(int dx, int dy, double zoom);

  // Moves the timeline to frame N (FIRST..LAST; UsageError otherwise, or during a drag).
  nlohmann::json GoTo(long long n, double zoom);
  // Puts a key of KEY on the frame on screen, holding the value shown (ON), or takes the key
  // there away (the last one leaves its value for every frame).
  nlohmann::json SetKeyHere(const std::string& key, bool on, double zoom);
  long long frame() const;

  // "Track from here": follows the patch under the origin from the frame shown, forward to the
  // last frame or back to the first, on a thread of its own (frames from the preview's own
  // source, the page polling TrackStatus). The origin's keys on the frames tracked are written
  // when it ends: all of them, up to the frame before a lost track, or up to a stop that keeps
  // them; a cancelled one writes nothing, as a cancelled drag leaves the values as they were.
  // Refusals (a still, a drag in progress, a bad method, direction or box, an origin off the
  // layer, nothing left to track) are UsageErrors; TrackBusy while a track runs.
  struct TrackAsk {
    std::string direction = "forward";  // or "backward"
    std::string method = "csrt";        // or "kcf"
    double boxW = 0, boxH = 0;          // layer pixels; 0: a square of a sixth of the picture
  };
  struct TrackBusy : UsageError {
    using UsageError::UsageError;
  };
  // The job's state (see TrackStatus) as it starts.
  nlohmann::json TrackStart(const TrackAsk& ask);
  // {"job", "running", "state" (running, done, lost, stopped, cancelled, failed; none before
  //  any), "direction", "method", "from", "to", "frame", "count", "total", "box": [w, h],
  //  "path": [[frame, x, y], ...] from entry SINCE on, "lost": {"frame", "why"}, "message",
  //  "keys": {"count", "first", "last"}}.
  nlohmann::json TrackStatus(size_t since);
  // Ends a running track: KEEP writes the keys tracked so far, otherwise none; the final state.
  nlohmann::json TrackStop(bool keep);

  std::string Preset();

  // The values' frame at 1/scale resolution (scale 1, 2 or 4), rendered through the module;
  // the last one is kept and returned again while nothing changed. RunError with the module's
  // error when the render fails. With a VERSION, only the values of that version are rendered:
  // null when they have moved on. Without FETCHAHEAD the frame after is not fetched (below):
  // the same frame at another scale is to follow, and the fetch would slow its render.
  std::shared_ptr<const DisplayFrame> Render(int scale, long onlyVersion = 0,
                                             bool fetchAhead = true);
  // The untouched layer at 1/scale.
  std::shared_ptr<const DisplayFrame> Before(int scale);
  // The downsampling a drag renders at: the frame kept near half a megapixel.
  int DragScale() const;

  // Rendering ahead: once a frame of a clip or a sequence is rendered one on from the one
  // before, the next one is fetched and rendered too, with the values it will have and at the
  // same scale, while the page takes this one; a further step forward (the arrow key, playing)
  // then finds it done. A frame asked for meanwhile stops that render. On unless turned off
  // (benchmarks compare the two).
  void SetRenderAhead(bool on) { renderAhead_ = on; }

  int RenderCount() const;  // the renders asked for, not those made ahead
  // For tests: waits for the fetch (and render) ahead under way; the frames shown that had been
  // rendered ahead.
  void WaitAhead() {
    if (ahead_.valid()) ahead_.wait();
  }
  int AheadUsed() const { return aheadUsed_.load(); }
  // For tests: faults, suites, the call logs.
  headless::Host& RenderHost() { return *renderHost_; }
  headless::Host& EventHost() { return *eventHost_; }

 private:
  struct Gesture;
  nlohmann::json StateLocked();
  void Commit(const Settings& s);
  // The values of the frame on screen from the animation.
  void Evaluate();
  // Writes into the animation what S changes from the values shown: a key on the frame on
  // screen for a keyed value, a value for every frame otherwise.
  void StoreChanges(const Settings& s);
  KeyValue ValueFor(const KeySpec& k, const Settings& s) const;
  // The values into the event host, before anything asks the module.
  void LoadEventHost();
  // The module's writes of one event into the values.
  void TakeWrites(const headless::EventReport& r);
  // Ends any drag and starts a fresh click record.
  void ForgetGesture();
  void SetViewLocked(double zoom);
  // The origin on the frame shown, layer pixels (its default when unset); MoveOrigin commits
  // another.
  std::array<double, 2> OriginShown() const;
  void MoveOrigin(std::array<double, 2> to);
  // Frame N's picture at 1/scale; DECODEMS gets the time its fetch took.
  std::shared_ptr<const Image> InputAt(long long n, int scale, double* decodeMs = nullptr);
  std::string SetLine() const;

  const KeyTable keys_;  // the module's, never changed: read by both hosts' sides unlocked
  PreviewSource source_;
  RenderSetup eventSetup_;                 // full resolution, as events see the layer
  std::array<int, kParamCount> digits_{};  // decimals the panel shows, by parameter index
  std::string originLabel_;                // the origin's name in the panel

  mutable std::mutex stateMutex_;  // everything below up to renderMutex_
  Animation animation_;
  long long frame_ = 0;
  Settings settings_;
  long version_ = 1;
  std::unique_ptr<headless::Host> eventHost_;
  std::unique_ptr<headless::Drawing> drawing_;
  std::unique_ptr<headless::EventWindow> window_, probeWindow_;
  std::unique_ptr<headless::Interaction> ui_, probe_;
  std::unique_ptr<Gesture> gesture_;
  int selected_ = 0;

  std::mutex renderMutex_;  // the render host and the last frame
  std::unique_ptr<headless::Host> renderHost_;
  // The render host's worlds, kept from frame to frame: a frame-sized pair asked of the system
  // (and cleared by it) costs a good part of a render.
  KeptWorlds worlds_;
  Image RenderLocked(const Image& input, const Settings& s, int scale);
  std::shared_ptr<const DisplayFrame> lastFrame_;
  std::atomic<int> renders_{0};

  std::mutex inputMutex_;  // frame inputFrame_'s picture, downsampled and untouched, by scale
  long long inputFrame_ = 0;
  std::map<int, std::shared_ptr<const Image>> inputs_;
  std::map<int, std::shared_ptr<const DisplayFrame>> before_;
  // The pictures of the frames shown last, oldest first: scrubbing to and fro fetches nothing.
  static constexpr size_t kRecentFrames = 8;
  std::vector<std::pair<long long, std::shared_ptr<const Image>>> recent_;
  // Frame N's picture fetched ahead into recent_ while the page takes the frame before it
  // (stepping and playing go on to it), then rendered at SCALE when RENDER; one at a time,
  // waited for on destruction.
  void FetchAhead(long long n, int scale, bool render);
  void RenderAhead(long long n, int scale, const std::shared_ptr<const Image>& picture);
  // Frame N rendered ahead with these values, under renderMutex_.
  struct Rendered {
    long long frame = 0;
    int scale = 1;
    Settings settings;
    std::shared_ptr<DisplayFrame> display;
  };
  std::unique_ptr<Rendered> renderedAhead_;
  long long lastNumber_ = -2;  // the frame rendered last, under renderMutex_
  std::atomic<bool> renderAhead_{true};
  std::atomic<int> aheadUsed_{0};
  std::atomic<int> rendersWaiting_{0};       // frames asked for, waiting for the render host
  std::atomic<bool> aheadRendering_{false};  // a render ahead holds the render host
  std::atomic<bool> aheadCancelled_{false};  // and was asked to stop; cleared under renderMutex_
  std::future<void> ahead_;

  // The track in progress or the last one; last, so that it ends before anything it reads goes.
  struct TrackJob;
  void RunTrack(TrackJob& job);
  void WriteTrackKeys(TrackJob& job);
  nlohmann::json TrackJson(const TrackJob& job, size_t since) const;
  // The origin's keys as layer pixels, for the page's path: [[frame, x, y], ...].
  nlohmann::json OriginPath() const;
  std::mutex trackMutex_;  // track_ itself
  std::unique_ptr<TrackJob> track_;
};

}  // namespace ovalith
