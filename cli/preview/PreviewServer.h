// The local web server of `ovalith preview`: the page, its script and style (built into the
// command), and a small JSON API over one PreviewSession.
//
// Safety:
// - it listens on 127.0.0.1 only;
// - every path starts with a random 128-bit token (/TOKEN/...), so only who was shown the
//   address can reach it; anything else is 404;
// - the Host header must name 127.0.0.1 or localhost at the server's port (no DNS rebinding),
//   and an Origin header, when sent, this server itself (no cross-site requests);
// - a request is read whole before a worker thread takes it: its line and headers are capped
//   (kMaxHead bytes, kMaxHeaders lines: 431), the whole of it must arrive within
//   kRequestDeadline of its first byte (408), so a connection that sends slowly or endlessly
//   holds a little memory on the reading thread and never a worker;
// - bodies are capped at 16 KiB and must say their length; JSON nested deeper than
//   kMaxJsonDepth is refused while parsing; coordinates, zoom and scale are checked against
//   their ranges, values go through the key table as --set does; a refused request answers 400
//   with {"error": message} and changes nothing;
// - only the built-in page, script and style and the API are served, never a path from a
//   request; a failed render answers 500 with the module's message and the server goes on.
//
// Tracking: POST api/track {direction, method, box} starts "Track from here" on the frame shown
// (409 while one runs), GET api/track?since=N answers its progress and the path from entry N
// on, POST api/track/stop {keep} ends it, keeping the keys tracked so far or none.
//
// Frames: GET api/frame?scale=N (1, 2 or 4) answers raw RGBA bytes with the size, scale and
// values' version in X-Frame-* headers, with the timeline's frame number (X-Frame-Number) and
// the time its picture took to fetch (X-Decode-Ms); with rgb=1 an opaque frame comes as RGB
// (X-Frame-Channels says 3 or 4). POST api/goto {frame, scale} moves the timeline and, with a
// scale, starts rendering the new frame before the page asks for it; POST api/key {key, on} puts a
// key on the frame shown or takes it away. A frame request that is still waiting when a newer one
// comes answers 204 at once, and a render never runs twice at once.
//
// A frame asked for with then=M (a far move: reduced first, then at 1/M) has the frame at 1/M
// rendered next, while it is sent, so that the page's request for that one finds it under way;
// so has the frame a move with a scale shows (RenderBeside).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cli/preview/PreviewSession.h"

namespace ovalith {

class PreviewGate;

// What one request may send. A browser's request line and headers come to 1 or 2 KiB in about
// 15 lines (more with cookies other local servers set for 127.0.0.1); the API's bodies are a
// few hundred bytes, nested three deep.
constexpr std::size_t kMaxHead = 32 * 1024;
constexpr std::size_t kMaxHeaders = 100;
constexpr std::size_t kMaxBody = 16 * 1024;
constexpr int kMaxJsonDepth = 8;
constexpr std::chrono::seconds kRequestDeadline{10};
// A connection waits this long for its next request; up to kMaxWaiting connections wait at
// once (the longest waiting is closed to admit another).
constexpr std::chrono::seconds kKeepAlive{2};
constexpr std::size_t kMaxWaiting = 128;

struct PreviewServerOptions {
  int port = 0;              // 0: any free port
  std::string token;         // empty: a random one
  unsigned httpThreads = 8;  // connections served at once (a browser keeps about six open)
  // Test seams: a frame request has taken its place in line (with its ticket, counted from 1);
  // a render is about to start (on the thread serving the request); a request passed the
  // host, origin and token checks and goes to its handler.
  std::function<void(long ticket)> onFrameQueued;
  std::function<void()> onRenderStart;
  // A render beside the answers is about to start (on the server's thread for them).
  std::function<void()> onRenderBeside;
  std::function<void(const std::string& method, const std::string& path)> onAdmitted;
};

class PreviewServer {
 public:
  PreviewServer(PreviewSession& session, PreviewServerOptions options);
  ~PreviewServer();
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own. RunError when the port cannot be had.
  void Start();
  // Stops accepting, cancels a render in progress (a render beside the answers too) and waits
  // for the requests being served and that render.
  void Stop();

  // The bytes a connection would be answered with had it sent `request` (one request or
  // several in a row) and then waited: the same reading, limits and handlers as a socket's,
  // without one. Needs no Start(); the Host header must name the port given in the options.
  std::string Answer(std::string_view request);

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string Address() const;  // http://127.0.0.1:PORT/TOKEN/

 private:
  // The checks every request passes (host, origin, token), the answers' headers and errors,
  // then the routes: the page's files under BASE (/TOKEN), and the API's values, tracking and
  // frames under API (/TOKEN/api/).
  void Routes();
  void PageRoutes(const std::string& base);
  void ValueRoutes(const std::string& api);
  void TrackRoutes(const std::string& api);
  void FrameRoutes(const std::string& api);
  bool Allowed(const std::string& host, const std::string& origin) const;

  PreviewSession& session_;
  PreviewServerOptions options_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<PreviewGate> server_;
  std::thread thread_;
  std::atomic<bool> listening_{false};

  std::mutex lineMutex_;  // the frame line
  std::condition_variable lineCv_;
  long latestTicket_ = 0;
  bool rendering_ = false;

  // Renders beside the answers: the frame a move of the timeline shows, started while the move
  // is answered, and the frame at the other scale of a two-step request (a reduced one first,
  // then the full one), started while the first is sent; the page's request for either then
  // finds it done or under way. One runs at a time on a thread of the server's own, and the
  // newest wish waits while it runs (an older waiting one is dropped). With ONLYVERSION, nothing
  // is rendered once the values have moved on from it; without FETCHAHEAD the frame after is
  // not fetched (the same frame at another scale is to follow). Stop() cancels the one running
  // and waits for it.
  void RenderBeside(int scale, long onlyVersion, bool fetchAhead);
  void BesideLoop();
  void StopBeside();
  struct BesideWish {
    int scale = 1;
    long onlyVersion = 0;
    bool fetchAhead = true;
  };
  std::mutex besideMutex_;  // the three below
  std::condition_variable besideCv_;
  std::optional<BesideWish> besideNext_;
  bool besideStopping_ = false;
  std::thread beside_;
};

// 32 hex digits from the system's random source.
std::string RandomToken();

}  // namespace ovalith
