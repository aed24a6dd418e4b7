// The preview server's gate: every request read whole, under the limits in PreviewServer.h,
// on a thread of its own before a worker runs cpp-httplib's parser and the routes over it.
#include "cli/preview/PreviewGate.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <list>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/files/Errors.h"

namespace ovalith {
namespace {

using nlohmann::json;

// cpp-httplib reads a request on the worker thread that then serves it, and limits each header
// line but neither their number nor the time the whole takes: one connection could send
// headers until memory ran out, and eight dripping a byte now and then held every worker. It
// has no hook for either, so a thread of our own (PreviewGate::Gate) reads each request whole
// first, under the limits in PreviewServer.h, and only then does a worker run cpp-httplib's own
// parser and the handlers over those bytes (RequestStream), writing the answer to the socket.

constexpr size_t kKeepAliveMax = 1000;                  // requests on one connection
constexpr std::chrono::milliseconds kWriteStall{5000};  // an answer not taken in this long fails
// After the last answer the gate reads on, dropping what comes, this long or this much.
constexpr std::chrono::seconds kLinger{2};
constexpr size_t kLingerBytes = 1 << 20;
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Where the first request in a connection's bytes ends, read as cpp-httplib reads it: lines
// end at LF, a header line counts only if it ends with CRLF, and a bare CRLF ends the head.
struct Extent {
  enum Kind { Partial, Whole, TooLarge } kind = Partial;
  size_t size = 0;             // Whole: its head and body
  bool reusable = true;        // Whole: the bytes after it are the next request's
  bool wantsContinue = false;  // Partial: the head is in and asks for 100 Continue
};

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Extent Measure(std::string_view bytes) {
  Extent e;
  size_t pos = 0, headers = 0, length = 0;
  bool requestLine = true, lengthSeen = false, framingOdd = false, expect = false;
  for (;;) {
    const size_t nl = bytes.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (end > kMaxHead) {
      e.kind = Extent::TooLarge;
      return e;
    }
    if (nl == std::string_view::npos) return e;
    const std::string_view line = bytes.substr(pos, end - pos);
    pos = end;
    if (line == "\r\n") {
      if (!requestLine) break;
      // No request line: cpp-httplib answers 400 and nothing after it can be trusted.
      e.kind = Extent::Whole, e.size = pos, e.reusable = false;
      return e;
    }
    if (requestLine) {
      requestLine = false;
      continue;
    }
    if (++headers > kMaxHeaders) {
      e.kind = Extent::TooLarge;
      return e;
    }
    if (line.size() < 2 || line[line.size() - 2] != '\r') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trimmed(line.substr(colon + 1, line.size() - 2 - colon - 1));
    if (SameName(name, "Content-Length")) {
      size_t n = 0;
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      framingOdd |=
          lengthSeen || value.empty() || ec != std::errc() || p != value.data() + value.size();
      lengthSeen = true;
      length = n;
    } else if (SameName(name, "Transfer-Encoding")) {
      framingOdd = true;  // the page never sends one; cpp-httplib refuses what it cannot read
    } else if (SameName(name, "Expect")) {
      expect = SameName(value, "100-continue");
    }
  }
  // A body too large, or of a length not stated plainly, is not read at all: cpp-httplib
  // answers from the head (413, 400) and the connection closes after it.
  if (framingOdd || length > kMaxBody) {
    e.kind = Extent::Whole, e.size = pos, e.reusable = false;
    return e;
  }
  if (bytes.size() - pos < length) {
    e.wantsContinue = expect;
    return e;
  }
  e.kind = Extent::Whole, e.size = pos + length;
  return e;
}

// An answer the gate gives itself, before any handler: the connection closes after it.
std::string Refusal(int status, const char* reason, const std::string& message) {
  const std::string body = json{{"error", message}}.dump();
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
         "nosniff\r\n\r\n" +
         body;
}

const std::string& TooLargeAnswer() {
  static const std::string text = Refusal(431, "Request Header Fields Too Large",
                                          "the request's line and headers are too large: at most " +
                                              std::to_string(kMaxHeaders) + " lines and " +
                                              std::to_string(kMaxHead / 1024) + " KiB");
  return text;
}

const std::string& TimeoutAnswer() {
  static const std::string text = Refusal(
      408, "Request Timeout",
      "the request did not arrive whole within " + std::to_string(kRequestDeadline.count()) + " s");
  return text;
}

// One request's bytes, already read, for cpp-httplib's parser; the answer goes to the socket,
// or to a string without one.
class RequestStream final : public httplib::Stream {
 public:
  // `continued`: the gate has sent 100 Continue already, and cpp-httplib's own is dropped.
  RequestStream(std::string_view request, int fd, std::string* sink, bool continued = false)
      : in_(request), fd_(fd), sink_(sink), continued_(continued) {}

  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return sink_ || WaitWritable(); }

  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size() - pos_);
    std::copy_n(in_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (continued_ && std::string_view(ptr, size) == kContinue) {
      continued_ = false;
      return static_cast<ssize_t>(size);
    }
    if (sink_) {
      sink_->append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitWritable()) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Name(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Name(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool WaitWritable() const {
    pollfd p{fd_, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(kWriteStall.count()));
    while (r < 0 && errno == EINTR);
    return r > 0;
  }

  template <class F>
  void Name(F f, std::string& ip, int& port) const {
    ip = "127.0.0.1", port = 0;
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (fd_ >= 0 && f(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0 && a.sin_family == AF_INET)
      port = ntohs(a.sin_port);
  }

  std::string_view in_;
  size_t pos_ = 0;
  int fd_;
  std::string* sink_;
  bool continued_;
};

void Close(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// A small answer to a connection that has sent nothing it waits for: it fits the socket's
// empty buffer, so the gate never blocks on it.
void Tell(int fd, std::string_view text) {
  const ssize_t ignored = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

}  // namespace

PreviewGate::PreviewGate(unsigned workers) : workers_(workers) {
  // Accepting only hands the socket to the gate, so that runs on the accepting thread.
  new_task_queue = [] { return new Inline; };
  // cpp-httplib's default socket options set SO_REUSEPORT, which lets a second server listen on a
  // port one already holds, the two then sharing its connections at random. SO_REUSEADDR alone
  // only lets a port be had again while connections of a server gone linger.
  set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Only what the answers' Keep-Alive header tells the client; the gate keeps these limits.
  set_keep_alive_timeout(kKeepAlive.count());
  set_keep_alive_max_count(kKeepAliveMax);
}

PreviewGate::~PreviewGate() { Shutdown(); }

void PreviewGate::StartGate() {
  // cpp-httplib listens with a backlog of 5: a burst of connections (a page's six, or many
  // that the gate would take at once) has its handshakes dropped and retried a second or
  // more later. Linux takes a new backlog for a socket already listening.
  ::listen(svr_sock_, static_cast<int>(kMaxWaiting));
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) throw RunError("cannot start the preview server: no event descriptor");
  pool_ = std::make_unique<httplib::ThreadPool>(workers_);
  gate_ = std::thread([this] { Gate(); });
}

void PreviewGate::Shutdown() {
  if (!gate_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  Wake();
  gate_.join();
  pool_->shutdown();
  ::close(wake_);
}

std::string PreviewGate::Answer(std::string_view rest) {
  // cpp-httplib writes a body from a provider (the frames) only while its listening socket
  // is open, and answering here needs none: a stand-in value, never used as a descriptor
  // while the server is not running, for the length of the call.
  struct StandIn {
    std::atomic<socket_t>& sock;
    const bool set = sock == INVALID_SOCKET;
    explicit StandIn(std::atomic<socket_t>& s) : sock(s) {
      if (set) sock = 0;
    }
    ~StandIn() {
      if (set) sock = INVALID_SOCKET;
    }
  } standIn(svr_sock_);
  std::string out;
  for (size_t served = 1; !rest.empty(); ++served) {
    const Extent e = Measure(rest);
    if (e.kind == Extent::TooLarge) return out + TooLargeAnswer();
    if (e.kind == Extent::Partial)
      return out + (e.wantsContinue ? kContinue : "") + TimeoutAnswer();
    RequestStream strm(rest.substr(0, e.size), -1, &out);
    bool closed = false;
    const bool last = !e.reusable || served >= kKeepAliveMax;
    if (!process_request(strm, last, closed, nullptr) || closed || last) break;
    rest.remove_prefix(e.size);
  }
  return out;
}

void PreviewGate::Linger(Conn& c) {
  ::shutdown(c.fd, SHUT_WR);
  c.step = Step::Lingering;
  c.bytes.clear();
}

bool PreviewGate::process_and_close_socket(socket_t sock) {
  // Small answers (a drag step) must not wait for the browser's delayed acknowledgement.
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Conn c;
  c.fd = sock;
  Admit(std::move(c));
  return true;
}

void PreviewGate::Wake() {
  const std::uint64_t one = 1;
  const ssize_t ignored = ::write(wake_, &one, sizeof one);
  (void)ignored;
}

void PreviewGate::Admit(Conn c) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      incoming_.push_back(std::move(c));
      c.fd = -1;
    }
  }
  if (c.fd >= 0) return Close(c.fd);
  Wake();
}

bool PreviewGate::Advance(Conn& c) {
  const Extent e = Measure(c.bytes);
  switch (e.kind) {
    case Extent::Partial:
      if (e.wantsContinue && c.step != Step::Continued)
        Tell(c.fd, kContinue), c.step = Step::Continued;
      return true;
    case Extent::TooLarge:
      Tell(c.fd, TooLargeAnswer());
      Linger(c);
      c.deadline = Clock::now() + kLinger;
      return true;
    case Extent::Whole:
      break;
  }
  pool_->enqueue(
      [this, c = std::move(c), e]() mutable { Serve(std::move(c), e.size, e.reusable); });
  return false;
}

void PreviewGate::Serve(Conn c, size_t size, bool reusable) {
  const bool last = !reusable || ++c.served >= kKeepAliveMax;
  bool ok = false, closed = false;
  try {
    RequestStream strm(std::string_view(c.bytes).substr(0, size), c.fd, nullptr,
                       c.step == Step::Continued);
    ok = process_request(strm, last, closed, nullptr);
  } catch (...) {
    ok = false;  // the handlers catch their own; this is the parser running out of memory
  }
  if (!ok) return Close(c.fd);
  if (closed || last) {
    Linger(c);
  } else {
    c.bytes.erase(0, size);
    c.step = Step::Idle;
  }
  Admit(std::move(c));
}

void PreviewGate::Gate() {
  std::list<Conn> waiting;  // longest waiting first
  std::vector<pollfd> fds;
  std::vector<std::list<Conn>::iterator> at;
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    std::vector<Conn> arrived;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      arrived.swap(incoming_);
    }
    for (Conn& c : arrived) {
      if (waiting.size() >= kMaxWaiting) {
        Close(waiting.front().fd);
        waiting.pop_front();
      }
      // Bytes that came along with the last request are the next one's start.
      if (c.step != Step::Lingering) c.step = c.bytes.empty() ? Step::Idle : Step::Reading;
      c.deadline = Clock::now() + (c.step == Step::Lingering ? kLinger
                                   : c.step == Step::Reading ? kRequestDeadline
                                                             : kKeepAlive);
      waiting.push_back(std::move(c));
      if (waiting.back().step == Step::Reading && !Advance(waiting.back())) waiting.pop_back();
    }

    fds.assign(1, pollfd{wake_, POLLIN, 0});
    at.clear();
    Clock::time_point next = Clock::time_point::max();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      fds.push_back(pollfd{it->fd, POLLIN, 0});
      at.push_back(it);
      next = std::min(next, it->deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max())
      timeout = static_cast<int>(std::clamp<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1, 0,
          60000));
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      std::uint64_t n;
      const ssize_t ignored = ::read(wake_, &n, sizeof n);
      (void)ignored;
    }
    const Clock::time_point now = Clock::now();
    for (size_t i = 1; i < fds.size(); ++i) {
      Conn& c = *at[i - 1];
      bool keep = true;
      if (fds[i].revents) {
        const ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0 && c.step == Step::Lingering) {
          c.dropped += static_cast<size_t>(n);
          keep = c.dropped <= kLingerBytes;
          if (!keep) Close(c.fd);
        } else if (n > 0) {
          if (c.step == Step::Idle) c.step = Step::Reading, c.deadline = now + kRequestDeadline;
          c.bytes.append(buffer.data(), static_cast<size_t>(n));
          keep = Advance(c);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          Close(c.fd);
          keep = false;
        }
      } else if (now >= c.deadline) {
        // A request still arriving is told why; it comes slowly, so there is little to drop.
        if (c.step == Step::Reading || c.step == Step::Continued) Tell(c.fd, TimeoutAnswer());
        Close(c.fd);
        keep = false;
      }
      if (!keep) waiting.erase(at[i - 1]);
    }
  }
  for (Conn& c : waiting) Close(c.fd);
  std::lock_guard<std::mutex> lock(mutex_);
  for (Conn& c : incoming_) Close(c.fd);
  incoming_.clear();
}

}  // namespace ovalith
