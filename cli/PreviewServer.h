// The local web server of `ovalith preview`: the page, its script and style (built into the
// command), and a small JSON API over one PreviewSession.
//
// Safety:
// - it listens on 127.0.0.1 only;
// - every path starts with a random 128-bit token (/TOKEN/...), so only who was shown the
//   address can reach it; anything else is 404;
// - the Host header must name 127.0.0.1 or localhost at the server's port (no DNS rebinding),
//   and an Origin header, when sent, this server itself (no cross-site requests);
// - bodies are capped at 16 KiB; coordinates, zoom and scale are checked against their ranges,
//   values go through the key table as --set does; a refused request answers 400 with
//   {"error": message} and changes nothing;
// - only the built-in page, script and style and the API are served, never a path from a
//   request; a failed render answers 500 with the module's message and the server goes on.
//
// Frames: GET api/frame?scale=N (1, 2 or 4) answers raw RGBA bytes with the size, scale and
// values' version in X-Frame-* headers. A frame request that is still waiting when a newer one
// comes answers 204 at once, and a render never runs twice at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cli/PreviewSession.h"

namespace httplib {
class Server;
}

namespace ovalith {

struct PreviewServerOptions {
  int port = 0;              // 0: any free port
  std::string token;         // empty: a random one
  unsigned httpThreads = 8;  // connections served at once (a browser keeps about six open)
  // Test seams: a frame request has taken its place in line (with its ticket, counted from 1);
  // a render is about to start (on the thread serving the request).
  std::function<void(long ticket)> onFrameQueued;
  std::function<void()> onRenderStart;
};

class PreviewServer {
 public:
  PreviewServer(PreviewSession& session, PreviewServerOptions options);
  ~PreviewServer();
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own. RunError when the port cannot be had.
  void Start();
  // Stops accepting, cancels a render in progress and waits for the requests being served.
  void Stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string Address() const;  // http://127.0.0.1:PORT/TOKEN/

 private:
  void Routes();
  bool Allowed(const std::string& host, const std::string& origin) const;

  PreviewSession& session_;
  PreviewServerOptions options_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> listening_{false};

  std::mutex lineMutex_;  // the frame line
  std::condition_variable lineCv_;
  long latestTicket_ = 0;
  bool rendering_ = false;
};

// 32 hex digits from the system's random source.
std::string RandomToken();

}  // namespace ovalith
