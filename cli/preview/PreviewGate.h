// The connection gate of the preview server: cpp-httplib's server with its reading replaced.
// A thread of its own (Gate) takes every accepted connection and reads each request on it
// whole, under the limits in PreviewServer.h (its head's size and lines, the deadline from its
// first byte, the keep-alive wait, the connections waiting at once), answering 431 or 408
// itself; only then does a worker of the pool run cpp-httplib's parser and the routes over those
// bytes and write the answer. The routes are the server's (PreviewServer.cpp), set on this
// object as on any httplib::Server.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/preview/PreviewServer.h"

namespace ovalith {

class PreviewGate : public httplib::Server {
 public:
  explicit PreviewGate(unsigned workers);
  ~PreviewGate() override;

  // After binding: starts the gate's thread and the workers.
  void StartGate();
  // After stop(): closes the connections still sending and waits for the requests being served.
  void Shutdown();
  // The bytes a connection sending REST would be answered with (PreviewServer::Answer).
  std::string Answer(std::string_view rest);

 private:
  using Clock = std::chrono::steady_clock;

  struct Inline : httplib::TaskQueue {
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
  };

  // Where a connection is between its requests, in the order it goes through them.
  enum class Step {
    Idle,       // waiting for the next request (kKeepAlive), none of its bytes yet
    Reading,    // a byte of a request has come: all of it must within kRequestDeadline
    Continued,  // still reading, and 100 Continue was sent for the body
    Lingering,  // answered for the last time: what still comes is read and dropped (kLinger)
  };

  struct Conn {
    int fd = -1;
    Step step = Step::Idle;
    std::string bytes;  // received and not yet answered
    Clock::time_point deadline;
    size_t dropped = 0;
    size_t served = 0;
  };

  // Closing a socket with unread bytes resets the connection, and the client may lose the
  // answer (a 413 to a body it is still sending), so the gate reads on for a while first.
  static void Linger(Conn& c);
  bool process_and_close_socket(socket_t sock) override;
  void Wake();
  // A new connection, or one whose answer is written, waits for its next request.
  void Admit(Conn c);
  // False once the connection left the gate: to a worker, or closed.
  bool Advance(Conn& c);
  // On a worker: the request in the first SIZE bytes, answered; REUSABLE: the bytes after it
  // are the next request's.
  void Serve(Conn c, size_t size, bool reusable);
  void Gate();

  unsigned workers_;
  std::unique_ptr<httplib::ThreadPool> pool_;
  std::thread gate_;
  int wake_ = -1;
  std::mutex mutex_;  // incoming_ and stopping_
  std::vector<Conn> incoming_;
  bool stopping_ = false;
};

}  // namespace ovalith
