// The preview server's API through an HTTP client, with the built module behind it: values in
// and out, the mouse moving handles, what the server refuses (and that a refusal changes
// nothing), the frames and their line, and a failed render. Raw sockets for what no client
// sends: floods of headers, connections that drip, odd framing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/image/Chart.h"
#include "cli/module/Module.h"
#include "cli/module/Presets.h"
#include "cli/preview/PreviewServer.h"
#include "cli/preview/PreviewSession.h"

namespace ovalith {
namespace {

using nlohmann::json;

const char* const kToken = "0123456789abcdef0123456789abcdef";

// A 200 x 100 chart with a 100 x 50 window at its centre (100, 50), darkened outside: the
// corners are at (50, 25) and (150, 75), the mix handle 40 left of and 50 above the origin.
std::unique_ptr<PreviewSession> NewSession(const LoadedModule& module) {
  PreviewSource source;
  source.image = MakeTestChart(200, 100);
  source.name = "chart";
  Settings s = module.keys.Defaults();
  for (const char* a : {"width=100", "height=50", "feather=10", "out_gain=0.5"})
    ApplyAssignment(module.keys, s, a);
  return std::make_unique<PreviewSession>(module, std::move(source), s);
}
std::unique_ptr<PreviewSession> NewSession() { return NewSession(LoadModule(OVALITH_MODULE_PATH)); }
KeyTable ModuleKeys() { return LoadModule(OVALITH_MODULE_PATH).keys; }

// A connection of our own, for requests no client library would send.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const timeval stall{10, 0};  // a hang guard
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // False once the server has closed the connection.
  bool Send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Whether anything (an answer, the end) has come, without waiting.
  bool Answered() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Everything until the server closes, or `wait` passes.
  std::string ReadToEnd(std::chrono::seconds wait = std::chrono::seconds(30)) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
        closed_ = false;
        return got;
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return got;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(PreviewServerOptions options) {
    server.reset();
    session = NewSession();
    options.token = kToken;
    server = std::make_unique<PreviewServer>(*session, std::move(options));
    server->Start();
    host = "127.0.0.1:" + std::to_string(server->port());
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(30, 0);
    return c;
  }
  std::string Path(const std::string& p) const { return std::string("/") + kToken + "/" + p; }

  json Get(const std::string& p, int expect = 200) {
    auto r = Client().Get(Path(p));
    EXPECT_TRUE(r) << p;
    if (!r) return {};
    EXPECT_EQ(r->status, expect) << p << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  }
  json Post(const std::string& p, const json& body, int expect = 200) {
    auto r = Client().Post(Path(p), body.dump(), "application/json");
    EXPECT_TRUE(r) << p;
    if (!r) return {};
    EXPECT_EQ(r->status, expect) << p << " " << body.dump() << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  }
  double Value(const json& state, const char* key) { return state["values"][key]["value"]; }

  std::unique_ptr<PreviewSession> session;
  std::unique_ptr<PreviewServer> server;
  std::string host;
};

TEST_F(ServerTest, ValuesGoInAndComeOutAsPresetAndSetLine) {
  const json d = Get("api/session");
  EXPECT_EQ(d["width"], 200);
  EXPECT_EQ(d["params"].size(), 47u);
  // The panel's rows come from the registrations: a slider with its ranges and precision.
  const json& width = d["params"][3];
  EXPECT_EQ(width["key"], "width");
  EXPECT_EQ(width["type"], "slider");
  EXPECT_EQ(width["slider_max"], 15000);
  EXPECT_EQ(width["precision"], 1);
  EXPECT_EQ(d["params"][7]["choices"][4], "Gaussian");
  EXPECT_EQ(d["params"][9]["type"], "group_end");

  json s = Post("api/set", {{"values",
                             {{"width", 300},
                              {"falloff", "gaussian"},
                              {"invert", true},
                              {"origin", {10, 20}},
                              {"angle", "-30"}}}});
  EXPECT_EQ(Value(s, "width"), 300);
  EXPECT_EQ(s["values"]["falloff"]["text"], "gaussian");
  EXPECT_EQ(Value(s, "falloff"), 5);
  EXPECT_EQ(s["values"]["invert"]["text"], "on");
  EXPECT_EQ(s["values"]["origin"]["value"], json({10, 20}));
  EXPECT_EQ(s["set_line"],
            "--set origin=10,20 --set width=300 --set height=50 --set angle=-30 --set "
            "feather=10 --set falloff=gaussian --set invert=on --set out_gain=0.5");

  auto preset = Client().Get(Path("api/preset"));
  ASSERT_TRUE(preset);
  EXPECT_NE(preset->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
  const KeyTable keys = ModuleKeys();
  Settings back = keys.Defaults();
  LoadPresetText(keys, back, preset->body, "the downloaded preset");
  EXPECT_EQ(back.value[4], 300);
  EXPECT_EQ(back.value[8], 5);
  EXPECT_EQ(back.origin, (std::array<double, 2>{10, 20}));

  s = Post("api/reset", {{"key", "width"}});
  EXPECT_EQ(Value(s, "width"), 1920);
  s = Post("api/reset", {{"key", "origin"}});
  EXPECT_EQ(s["values"]["origin"]["value"], json({100, 50}));  // the layer's centre again
  s = Post("api/reset", json::object());
  EXPECT_EQ(s["set_line"], "");
}

// A click takes the handle the module hit-tests; each drag step writes what the module's drag
// code computes; the release ends the drag. The frame is the layer times the zoom.
TEST_F(ServerTest, ClickAndDragMoveTheCornerHandle) {
  struct Case {
    double zoom;
    int scale;  // frame pixels per layer pixel
  };
  for (const Case c : {Case{1, 1}, Case{2, 2}}) {
    SCOPED_TRACE(c.zoom);
    Post("api/set", {{"values", {{"width", 100}, {"height", 50}}}, {"zoom", c.zoom}});
    EXPECT_EQ(Get("api/hover?x=" + std::to_string(150 * c.scale) + "&y=" +
                  std::to_string(75 * c.scale) + "&zoom=" + std::to_string(c.zoom))["handle"]["id"],
              4);
    json s = Post("api/click", {{"x", 150 * c.scale}, {"y", 75 * c.scale}, {"zoom", c.zoom}});
    EXPECT_EQ(s["handle"]["name"], "bottom_right");
    EXPECT_TRUE(s["dragging"]);
    s = Post("api/drag", {{"x", 160 * c.scale}, {"y", 80 * c.scale}});
    EXPECT_EQ(Value(s, "width"), 120);
    EXPECT_EQ(Value(s, "height"), 60);
    EXPECT_TRUE(s["dragging"]);
    s = Post("api/drag", {{"x", 170 * c.scale}, {"y", 90 * c.scale}, {"last", true}});
    EXPECT_EQ(Value(s, "width"), 140);
    EXPECT_EQ(Value(s, "height"), 80);
    EXPECT_FALSE(s["dragging"]);
    EXPECT_EQ(s["selected"]["id"], 4);
    Post("api/drag", {{"x", 1}, {"y", 1}}, 400);  // the drag is over
  }
}

TEST_F(ServerTest, MissCancelAndNudge) {
  json s = Post("api/click", {{"x", 5}, {"y", 95}});
  EXPECT_EQ(s["handle"]["id"], 0);
  EXPECT_FALSE(s["dragging"]);
  Post("api/nudge", {{"dx", 1}, {"dy", 0}}, 400);  // nothing selected

  // Escape: the values of before the click come back.
  Post("api/click", {{"x", 150}, {"y", 75}});
  EXPECT_EQ(Value(Post("api/drag", {{"x", 190}, {"y", 95}}), "width"), 180);
  s = Post("api/cancel", json::object());
  EXPECT_EQ(Value(s, "width"), 100);
  EXPECT_EQ(Value(s, "height"), 50);
  EXPECT_FALSE(s["dragging"]);

  // Arrow keys: the handle moves by frame pixels from where the module draws it.
  struct Nudge {
    int x, y;  // a click on the handle
    int dx, dy;
    const char* key;
    double expect;
  };
  for (const Nudge n : {Nudge{150, 75, 1, 0, "width", 102}, Nudge{150, 75, 0, -10, "height", 30},
                        Nudge{60, 0, 0, 10, "mix", 0.9}}) {
    SCOPED_TRACE(n.key);
    Post("api/set", {{"values", {{"width", 100}, {"height", 50}, {"mix", 1}}}});
    Post("api/click", {{"x", n.x}, {"y", n.y}});
    Post("api/drag", {{"x", n.x}, {"y", n.y}, {"last", true}});
    s = Post("api/nudge", {{"dx", n.dx}, {"dy", n.dy}});
    EXPECT_NEAR(Value(s, n.key), n.expect, 1e-9);
  }
}

// Refused requests answer with a message and leave everything as it was.
TEST_F(ServerTest, RefusedRequests) {
  const long version = Get("api/state")["version"];
  struct Case {
    const char* name;
    std::string method, path;
    httplib::Headers headers;
    std::string body;
    int status;
    const char* mention;
    const char* absent = nullptr;
  };
  const std::string port = std::to_string(server->port());
  const std::string big(20000, ' ');
  // Values nested as deep as the body cap lets them be: each level takes two bytes, or one
  // left open.
  const auto nested = [](size_t depth) {
    return R"({"values":{"width":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  const size_t deepest = (kMaxBody - nested(0).size()) / 2;
  ASSERT_LE(nested(deepest).size(), kMaxBody);
  const Case cases[] = {
      {"other host (DNS rebinding)",
       "GET",
       Path("api/session"),
       {{"Host", "evil.example:" + port}},
       "",
       403,
       "answers only"},
      {"host without the port", "GET", Path("api/session"), {{"Host", "127.0.0.1"}}, "", 403, ""},
      {"other origin",
       "POST",
       Path("api/set"),
       {{"Origin", "http://evil.example"}},
       R"({"values":{"width":300}})",
       403,
       ""},
      {"no token", "GET", "/api/session", {}, "", 404, ""},
      {"wrong token", "GET", "/0123456789abcdef0123456789abcdee/api/session", {}, "", 404, ""},
      {"token prefix", "GET", std::string("/") + kToken + "x/api/session", {}, "", 404, ""},
      {"a path", "GET", Path("../../etc/passwd"), {}, "", 404, ""},
      {"a file beside the page", "GET", Path("Embed.cmake"), {}, "", 404, ""},
      {"body too large", "POST", Path("api/set"), {}, big, 413, "too large"},
      {"not JSON", "POST", Path("api/set"), {}, "{width", 400, "not valid JSON"},
      {"values not an object", "POST", Path("api/set"), {}, R"({"values":[1]})", 400, "object"},
      {"out of range",
       "POST",
       Path("api/set"),
       {},
       R"({"values":{"width":20000}})",
       400,
       "width takes 0 to 15000"},
      {"unknown key",
       "POST",
       Path("api/set"),
       {},
       R"({"values":{"widht":300}})",
       400,
       "did you mean 'width'"},
      {"bad choice",
       "POST",
       Path("api/set"),
       {},
       R"({"values":{"falloff":"soft"}})",
       400,
       "linear, quadratic"},
      {"all or nothing",
       "POST",
       Path("api/set"),
       {},
       R"({"values":{"width":300,"height":"tall"}})",
       400,
       "height"},
      {"point out of range",
       "POST",
       Path("api/set"),
       {},
       R"({"values":{"origin":[40000,0]}})",
       400,
       "origin"},
      {"nested 8150 deep", "POST", Path("api/set"), {}, nested(8150), 400, "nested more than 8"},
      {"nested to the body cap", "POST", Path("api/set"), {}, nested(deepest), 400, "nested"},
      {"left open to the body cap",
       "POST",
       Path("api/set"),
       {},
       std::string(kMaxBody, '['),
       400,
       "nested"},
      {"nested 100000 deep", "POST", Path("api/set"), {}, nested(100000), 413, "too large"},
      {"deep in a click", "POST", Path("api/click"), {}, nested(8150), 400, "nested"},
      {"unknown reset",
       "POST",
       Path("api/reset"),
       {},
       R"({"key":"nope"})",
       400,
       "unknown key 'nope'",
       "did you mean"},
      {"mistyped reset",
       "POST",
       Path("api/reset"),
       {},
       R"({"key":"widht"})",
       400,
       "did you mean 'width'"},
      {"coordinate not a number", "POST", Path("api/click"), {}, R"({"x":"a","y":1})", 400, "'x'"},
      {"coordinate too far", "POST", Path("api/click"), {}, R"({"x":1e9,"y":1})", 400, "'x'"},
      {"fractional coordinate", "POST", Path("api/click"), {}, R"({"x":1.5,"y":1})", 400, "whole"},
      {"zoom 0", "POST", Path("api/click"), {}, R"({"x":1,"y":1,"zoom":0})", 400, "zoom"},
      {"nudge too far", "POST", Path("api/nudge"), {}, R"({"dx":1000,"dy":0})", 400, "'dx'"},
      {"hover without y", "GET", Path("api/hover?x=1"), {}, "", 400, "y"},
      {"scale 3", "GET", Path("api/frame?scale=3"), {}, "", 400, "scale"},
      {"scale 8", "GET", Path("api/frame?scale=8"), {}, "", 400, "scale"},
      {"then at scale 3", "GET", Path("api/frame?scale=2&then=3"), {}, "", 400, "then"},
      {"state with a bad zoom", "GET", Path("api/state?zoom=nan"), {}, "", 400, "zoom"},
      {"goto from another origin",
       "POST",
       Path("api/goto"),
       {{"Origin", "http://evil.example"}},
       R"({"frame":0})",
       403,
       ""},
      {"goto without the token", "POST", "/api/goto", {}, R"({"frame":0})", 404, ""},
      {"another frame of a still", "POST", Path("api/goto"), {}, R"({"frame":3})", 400, "still"},
      {"goto at scale 3", "POST", Path("api/goto"), {}, R"({"frame":0,"scale":3})", 400, "'scale'"},
      {"goto then at scale 3",
       "POST",
       Path("api/goto"),
       {},
       R"({"frame":0,"scale":2,"then":3})",
       400,
       "'then'"},
      {"frame not whole", "POST", Path("api/goto"), {}, R"({"frame":1.5})", 400, "'frame'"},
      {"frame negative", "POST", Path("api/goto"), {}, R"({"frame":-1})", 400, "'frame'"},
      {"deep in a goto", "POST", Path("api/goto"), {}, nested(8150), 400, "nested"},
      {"key of no key", "POST", Path("api/key"), {}, R"({"key":"nope","on":true})", 400, "nope"},
      {"key without on", "POST", Path("api/key"), {}, R"({"key":"width"})", 400, "'on'"},
      {"key not a name", "POST", Path("api/key"), {}, R"({"key":3,"on":true})", 400, "'key'"},
      {"track on a still", "POST", Path("api/track"), {}, "{}", 400, "a still image"},
      {"track from another origin",
       "POST",
       Path("api/track"),
       {{"Origin", "http://evil.example"}},
       "{}",
       403,
       ""},
      {"track without the token", "POST", "/api/track", {}, "{}", 404, ""},
      {"track status from another host",
       "GET",
       Path("api/track"),
       {{"Host", "evil.example:" + port}},
       "",
       403,
       ""},
      {"deep in a track", "POST", Path("api/track"), {}, nested(8150), 400, "nested"},
      {"track body too large", "POST", Path("api/track"), {}, big, 413, "too large"},
      {"track box not a pair", "POST", Path("api/track"), {}, R"({"box":"big"})", 400, "'box'"},
      {"track status since negative", "GET", Path("api/track?since=-1"), {}, "", 400, "since"},
      {"stop from another origin",
       "POST",
       Path("api/track/stop"),
       {{"Origin", "http://evil.example"}},
       R"({"keep":true})",
       403,
       ""},
      {"stop with nothing running",
       "POST",
       Path("api/track/stop"),
       {},
       R"({"keep":false})",
       400,
       "no track"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client cl = Client();
    httplib::Headers h = c.headers;
    const auto r =
        c.method == "GET" ? cl.Get(c.path, h) : cl.Post(c.path, h, c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_NE(r->body.find(c.mention), std::string::npos) << r->body;
    if (c.absent) {
      EXPECT_EQ(r->body.find(c.absent), std::string::npos) << r->body;
    }
  }
  const json s = Get("api/state");
  EXPECT_EQ(s["version"], version);
  EXPECT_EQ(Value(s, "width"), 100);

  // What is served: the page (with its policy), its script and style, from this host by name.
  httplib::Headers localhost{{"Host", "localhost:" + port}};
  const auto page = Client().Get(Path(""), localhost);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  for (const char* file :
       {"app.js", "core.js", "viewer.js", "panel.js", "timeline.js", "tracking.js", "style.css"})
    EXPECT_EQ(Client().Get(Path(file))->status, 200) << file;
}

// The --set box holds the values as the panel shows them (a slider at its precision, the point
// and the angle at one decimal), and --set takes every one of them back.
TEST_F(ServerTest, SetLineAtThePanelsPrecision) {
  const json d = Get("api/session");
  const json s = Post("api/set", {{"values",
                                   {{"width", 1162.99560546875},
                                    {"height", 50.25},
                                    {"feather", 99.96},
                                    {"angle", -12.3456},
                                    {"origin", {10.26, 20.04}},
                                    {"mix", 0.123456},
                                    {"in_gamma", 1.23456},
                                    {"out_offset", -0.00001}}}});
  const std::string line = s["set_line"];
  // 50.25 is a half exactly: the page's toFixed shows 50.3, where printf's rounding says 50.2.
  for (const char* part : {"--set width=1163 ", "--set height=50.3 ", "--set angle=-12.3 ",
                           "--set origin=10.3,20 ", "--set feather=100 ", "--set out_offset=0 "})
    EXPECT_NE((line + " ").find(part), std::string::npos) << part << " in " << line;

  std::istringstream words(line);
  std::string word;
  const KeyTable keys = ModuleKeys();
  Settings back = keys.Defaults();
  while (words >> word) {
    if (word == "--set") continue;
    SCOPED_TRACE(word);
    ApplyAssignment(keys, back, word);  // throws on a form --set refuses
    const std::string key = word.substr(0, word.find('='));
    for (const json& p : d["params"]) {
      if (p["key"] != key || p["type"] != "slider") continue;
      const int index = p["index"];
      const double shown = Value(s, key.c_str());
      EXPECT_LE(std::abs(back.value[index] - shown),
                0.5 * std::pow(10.0, -p["precision"].get<int>()) + 1e-9);
    }
  }
}

// A connection that sends headers without end is cut off after a bounded amount, whatever
// form the flood takes, and the server's memory does not follow it.
TEST_F(ServerTest, HeaderFloodsAreCutOff) {
  struct Flood {
    const char* name;
    std::string start, repeat;
  };
  const std::string head = "GET " + Path("api/session") + " HTTP/1.1\r\nHost: " + host + "\r\n";
  const Flood floods[] = {
      {"many small headers", head, "X-a: b\r\n"},
      {"one endless header line", head + "X-a: ", "aaaaaaaa"},
      {"an endless request line", "GET /", "aaaaaaaa"},
      {"headers before a body", "POST " + Path("api/set") + " HTTP/1.1\r\nContent-Length: 5\r\n",
       "X-b: c\r\n"},
  };
  constexpr size_t kFlood = 64 << 20;   // the old server took all of this, and 20x in memory
  constexpr size_t kCutOff = 16 << 20;  // our limit plus what the socket buffers hold
  constexpr size_t kGrowth = 64 << 20;
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    const size_t before = ResidentBytes();
    Raw raw(server->port());
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += f.repeat;
    size_t sent = 0;
    bool open = raw.Send(f.start);
    while (open && sent < kFlood && !raw.Answered()) {
      open = raw.Send(chunk);
      sent += chunk.size();
    }
    EXPECT_LT(sent, kCutOff);
    const std::string answer = raw.ReadToEnd();
    EXPECT_TRUE(raw.closed());
    if (!answer.empty()) {  // the answer may be lost to the reset of what the server left unread
      EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer.substr(0, 80);
    }
    EXPECT_LT(ResidentBytes(), before + kGrowth);
  }
  EXPECT_EQ(Get("api/session")["width"], 200);
}

// Connections that send a byte now and then, more of them than there are worker threads and
// than the server keeps waiting, neither keep real requests from being answered nor stay open
// past the deadline for a whole request.
TEST_F(ServerTest, SlowConnectionsDoNotHoldTheServer) {
  const std::string head =
      "GET " + Path("api/session") + " HTTP/1.1\r\nHost: " + host + "\r\nX-a: ";
  std::vector<std::unique_ptr<Raw>> slow;
  for (size_t i = 0; i < kMaxWaiting + 32; ++i) {
    slow.push_back(std::make_unique<Raw>(server->port()));
    slow.back()->Send(head);
  }
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    while (dripping) {
      for (auto& r : slow) r->Send("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Get("api/session")["width"], 200);
  }
  // The deadline is kRequestDeadline from a request's first byte: every one is closed well
  // within three times that, those the server kept told why.
  size_t timedOut = 0;
  for (auto& r : slow) {
    const std::string answer = r->ReadToEnd(3 * kRequestDeadline);
    EXPECT_TRUE(r->closed());
    timedOut += answer.rfind("HTTP/1.1 408 ", 0) == 0;
  }
  dripping = false;
  drip.join();
  EXPECT_GE(timedOut, kMaxWaiting / 2);
}

// Framing the page never uses is answered at once, never waited on, and what follows an answer
// on the same connection is served in turn.
TEST_F(ServerTest, OddFramingIsAnsweredWithoutWaiting) {
  struct Case {
    const char* name;
    std::string request;
    std::vector<const char*> answers;  // status lines, in order
  };
  const std::string get = "GET " + Path("api/session") + " HTTP/1.1\r\nHost: " + host + "\r\n";
  const std::string set = "POST " + Path("api/set") + " HTTP/1.1\r\nHost: " + host + "\r\n";
  const std::string body = R"({"values":{"width":300}})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const Case cases[] = {
      {"two requests in a row",
       get + "\r\n" + get + "Connection: close\r\n\r\n",
       {"HTTP/1.1 200 ", "HTTP/1.1 200 "}},
      {"a body without a length", set + "Connection: close\r\n\r\n", {"HTTP/1.1 400 "}},
      {"a chunked body",
       set + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + get + "\r\n",
       {"HTTP/1.1 400 "}},
      {"two lengths", set + length + length + "\r\n" + body + get + "\r\n", {"HTTP/1.1 "}},
      {"a length past the cap",
       set + "Content-Length: 99999999999999999999\r\n\r\n{}",
       {"HTTP/1.1 4"}},
      {"100-continue",
       set + length + "Expect: 100-continue\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 100 ", "HTTP/1.1 200 "}},  // one 100, though cpp-httplib would send its own too
      {"no request line", "\r\n" + get + "\r\n", {"HTTP/1.1 400 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(server->port());
    ASSERT_TRUE(raw.Send(c.request));
    std::string answer;
    if (std::string(c.name) == "100-continue") {
      answer = raw.ReadToEnd(std::chrono::seconds(1));  // the 100 only; the body waits for it
      raw.Send(body);
    }
    answer += raw.ReadToEnd();
    EXPECT_TRUE(raw.closed()) << answer;
    EXPECT_EQ(Count(answer, "HTTP/1.1 "), c.answers.size()) << answer;
    size_t at = 0;
    for (const char* status : c.answers) {
      at = answer.find(status, at);
      EXPECT_NE(at, std::string::npos) << status << " in " << answer;
      if (at == std::string::npos) break;
      ++at;
    }
  }
}

TEST_F(ServerTest, FramesAtEachScaleAndTheUntouchedOne) {
  for (int scale : {1, 2, 4}) {
    SCOPED_TRACE(scale);
    const auto r = Client().Get(Path("api/frame?scale=" + std::to_string(scale)));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const int w = (200 + scale - 1) / scale, h = (100 + scale - 1) / scale;
    EXPECT_EQ(r->get_header_value("X-Frame-Width"), std::to_string(w));
    EXPECT_EQ(r->get_header_value("X-Frame-Height"), std::to_string(h));
    EXPECT_EQ(r->body.size(), static_cast<size_t>(w) * h * 4);
    EXPECT_EQ(r->get_header_value("X-Frame-Channels"), "4");
    // Opaque, so the page taking RGB gets the same pixels without their alpha.
    const auto rgb = Client().Get(Path("api/frame?rgb=1&scale=" + std::to_string(scale)));
    EXPECT_EQ(rgb->get_header_value("X-Frame-Channels"), "3");
    std::string dropped;
    for (size_t i = 0; i < r->body.size(); i += 4) dropped.append(r->body, i, 3);
    EXPECT_EQ(rgb->body, dropped);
    // The untouched frame is the layer itself; outside the window the effect darkens it.
    const auto before = Client().Get(Path("api/frame?before=1&scale=" + std::to_string(scale)));
    const Image layer = Downsample(MakeTestChart(200, 100), scale);
    EXPECT_EQ(before->body, std::string(layer.bytes.begin(), layer.bytes.end()));
    EXPECT_NE(r->body, before->body);
  }
  // Nothing changed since: the same frame again, not rendered again.
  const int renders = session->RenderCount();
  Client().Get(Path("api/frame?scale=4"));
  EXPECT_EQ(session->RenderCount(), renders);
}

// A reduced frame asked for with the full one to follow: the full one is rendered beside it, and
// the page's request for it that follows takes that render, done or under way.
TEST_F(ServerTest, FrameAskedWithThenHasTheOtherScaleRenderedBeside) {
  const auto reduced = Client().Get(Path("api/frame?rgb=1&scale=2&then=1"));
  ASSERT_TRUE(reduced);
  EXPECT_EQ(reduced->get_header_value("X-Frame-Scale"), "2");
  const auto full = Client().Get(Path("api/frame?rgb=1&scale=1"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->get_header_value("X-Frame-Scale"), "1");
  EXPECT_EQ(full->get_header_value("X-Frame-Version"),
            reduced->get_header_value("X-Frame-Version"));
  EXPECT_EQ(full->body.size(), 200u * 100 * 3);
  EXPECT_EQ(session->RenderCount(), 2);
}

// A render beside the answers (a move's frame, or the other scale of a frame) that runs when
// the server stops is cancelled and waited for: no render is made, then or after Stop returns,
// and the session renders again afterwards.
TEST_F(ServerTest, StopCancelsAndWaitsForTheRenderBesideTheAnswers) {
  const struct {
    const char* name;
    bool move;
  } cases[] = {{"a move's frame", true}, {"the full frame after a reduced one", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> began{false};
    PreviewServerOptions o;
    o.onRenderBeside = [&] {
      began = true;
      while (!session->RenderHost().CancelRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    Start(o);
    if (c.move)
      Post("api/goto", {{"frame", 0}, {"scale", 1}});
    else
      ASSERT_EQ(Client().Get(Path("api/frame?scale=4&then=1"))->status, 200);
    while (!began) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int renders = session->RenderCount();
    server->Stop();
    EXPECT_FALSE(session->RenderHost().CancelRequested());
    EXPECT_EQ(session->RenderCount(), renders) << "the render beside was cancelled";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(session->RenderCount(), renders) << "and had ended";
    EXPECT_EQ(session->Render(1)->scale, 1);
    EXPECT_EQ(session->RenderCount(), renders + 1);
  }
}

// A port another preview or another program listens on is refused, naming it: two previews
// never share one (they would take its connections in turn, each refusing the other's token).
TEST_F(ServerTest, APortInUseIsRefusedWithThePortNamed) {
  const int ours = server->port();
  const int plain = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(plain, 1), 0);
  socklen_t n = sizeof a;
  ::getsockname(plain, reinterpret_cast<sockaddr*>(&a), &n);
  for (const int port : {ours, static_cast<int>(ntohs(a.sin_port))}) {
    SCOPED_TRACE(port);
    PreviewServerOptions o;
    o.port = port;
    auto other = NewSession();
    PreviewServer second(*other, o);
    try {
      second.Start();
      ADD_FAILURE() << "a second server listens on " << port;
    } catch (const RunError& e) {
      EXPECT_NE(std::string(e.what()).find("port " + std::to_string(port) + " is in use"),
                std::string::npos)
          << e.what();
    }
  }
  ::close(plain);
  EXPECT_EQ(Get("api/session")["width"], 200) << "the first goes on";
}

TEST_F(ServerTest, FailedRenderShowsTheModulesErrorAndTheServerGoesOn) {
  session->RenderHost().RemoveBuiltinSuites();
  const json e = Get("api/frame", 500);
  EXPECT_NE(e["error"].get<std::string>().find("516"), std::string::npos) << e;
  session->RenderHost().RestoreBuiltinSuites();
  EXPECT_EQ(Client().Get(Path("api/frame"))->status, 200);
}

// While one render runs, a frame request waits; a newer one supersedes it (answered 204 at
// once), and the newest is rendered once the running one is done. Never two renders at once.
TEST_F(ServerTest, NewerFrameRequestSupersedesAWaitingOne) {
  std::mutex m;
  std::condition_variable cv;
  long queued = 0;
  bool release = false, started = false;
  int running = 0, most = 0;
  PreviewServerOptions o;
  o.onFrameQueued = [&](long ticket) {
    std::lock_guard<std::mutex> l(m);
    queued = ticket;
    cv.notify_all();
  };
  o.onRenderStart = [&] {
    std::unique_lock<std::mutex> l(m);
    most = std::max(most, ++running);
    started = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    --running;
  };
  Start(o);
  const auto frame = [this](int scale) {
    return std::async(std::launch::async, [this, scale] {
      return Client().Get(Path("api/frame?scale=" + std::to_string(scale)))->status;
    });
  };
  auto first = frame(1);
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return started; });
  }
  auto waiting = frame(2);
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return queued == 2; });
  }
  auto newest = frame(4);
  EXPECT_EQ(waiting.get(), 204);  // answered while the first render still runs
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(newest.get(), 200);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(session->RenderCount(), 2);
}

// An unset point shows each coordinate at its own default: reset to a module whose origin
// defaults to 50 % across and 20 % down shows (100, 20) on the 200 x 100 chart.
// With a working space the viewer shows the output space: the untouched frame converted as the
// rendered one is, so at the identity the two agree, and neither is the file's own numbers.
TEST(PreviewColor, UntouchedAndRenderedShownInTheOutputSpace) {
  const LoadedModule module = LoadModule(OVALITH_MODULE_PATH);
  PreviewSource source;
  source.image = MakeTestChart(64, 32);
  source.name = "chart";
  ColorOptions color;
  color.in = "sRGB";
  color.working = "linear";
  color.out = "Gamma2.2";
  source.setup.color = std::make_shared<const ColorPipeline>(ColorPipeline::Plan(color, ""));
  PreviewSource untouched;
  untouched.image = source.image;
  untouched.name = "chart";
  PreviewSession plain(module, std::move(untouched), module.keys.Defaults());
  PreviewSession session(module, std::move(source), module.keys.Defaults());
  const auto before = session.Before(1), after = session.Render(1), raw = plain.Before(1);
  ASSERT_EQ(before->rgba.size(), after->rgba.size());
  size_t differ = 0;
  for (size_t i = 0; i < before->rgba.size(); ++i) {
    EXPECT_NEAR(before->rgba[i], after->rgba[i], 1) << "byte " << i;
    differ += before->rgba[i] != raw->rgba[i];
  }
  EXPECT_GT(differ, before->rgba.size() / 4) << "the untouched frame was not converted";
}

TEST(PreviewReset, AnUnsetPointTakesEachCoordinatesOwnDefault) {
  LoadedModule module = LoadModule(OVALITH_MODULE_PATH);
  std::vector<RegisteredParam> regs;
  {
    headless::Host host(module.module);
    ASSERT_EQ(host.ParamsSetup().err, PF_Err_NONE);
    regs = DescribeRegistrations(host);
  }
  regs[3 - 1].dephaultY = 20;  // origin
  std::string why;
  module.keys = KeyTable::Build(regs, why);
  ASSERT_EQ(why, "");
  auto session = NewSession(module);
  session->Set(json{{"origin", {10, 30}}}.dump(), 1);
  const json s = session->Reset("origin", 1);
  EXPECT_EQ(s["values"]["origin"]["value"], json({100, 20}));
  EXPECT_EQ(s["values"]["origin"]["text"], "100,20");
  EXPECT_EQ(s["values"]["origin"]["set"], false);
  // The table was the session's alone: another session keeps the module's 50 %.
  const json other = NewSession()->Reset("origin", 1);
  EXPECT_EQ(other["values"]["origin"]["value"], json({100, 50}));
}

TEST(PreviewToken, RandomAndHex) {
  const std::string a = RandomToken(), b = RandomToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace ovalith
