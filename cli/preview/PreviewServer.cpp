// The preview server's routes: the page's files and the JSON API over the session, each request
// checked (host, origin, token, its body) before it reaches the session. The connections, their
// limits and deadlines are the gate's (PreviewGate.cpp).
#include "cli/preview/PreviewServer.h"

#include <httplib.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "PreviewAssets.h"
#include "cli/files/Errors.h"
#include "cli/files/FramePattern.h"
#include "cli/preview/PreviewGate.h"

namespace ovalith {
namespace {

using nlohmann::json;

// Also the upper limit for the tracking box's sides and for the 'since' count of a track query.
constexpr int kMaxCoordinate = 1000000;  // frame pixels; far beyond any handle, inside A_long
constexpr int kMaxNudge = 100;

// A request the server refuses: 400 with the message.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Answers go out as they are. Debian's cpp-httplib compresses a body set whole when its type is
// text or plain "application/json" and the browser takes Brotli (as Chromium does): 12 ms
// added to every drag step and frame change for a 5 KB answer, 120 ms to the page's 53 KB
// script, on a connection that never leaves the machine. A JSON type that names its character
// set, and a body given with its length, are sent uncompressed.
constexpr const char* kJsonType = "application/json; charset=utf-8";

// Copies nothing: the provider runs after the route has returned, so DATA must stay valid until
// the answer is written.
void SendAsIs(httplib::Response& res, const char* data, size_t size, const char* type) {
  res.set_content_provider(size, type,
                           [data](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(data + offset, length);
                           });
}

// The text is never empty, which keeps the error handler set in Routes from replacing a refusal's
// own message with its general one.
void SendJson(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  // A message may quote a query's bytes, which need not be UTF-8.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJsonType);
}

void SendError(httplib::Response& res, int status, const std::string& message) {
  SendJson(res, {{"error", message}}, status);
}

double ParseNumber(const std::string& text, const char* what) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be the number. "12px" stops at the 'p', so END is short of the end; " 5"
  // and "+5" fail because from_chars skips neither blanks nor a plus sign; "inf" and "nan" parse
  // and are caught by isfinite.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    throw BadRequest(std::string(what) + " must be a number, got '" + text.substr(0, 40) + "'");
  return v;
}

double CheckZoom(double z) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(z >= 0.01 && z <= 16)) throw BadRequest("zoom must be from 0.01 to 16");
  return z;
}

double QueryZoom(const httplib::Request& req) {
  if (!req.has_param("zoom")) return 1;
  return CheckZoom(ParseNumber(req.get_param_value("zoom"), "zoom"));
}

// Read as a double first, so "2.0" and "1e2" pass as 2 and 100 while "2.5" is refused. A missing
// parameter reads as empty text, which ParseNumber refuses.
int QueryInt(const httplib::Request& req, const char* name, int lo, int hi) {
  const double v = ParseNumber(req.get_param_value(name), name);
  if (v != std::floor(v) || v < lo || v > hi)
    throw BadRequest(std::string(name) + " must be a whole number from " + std::to_string(lo) +
                     " to " + std::to_string(hi));
  // The range check comes before this cast, since converting a double that does not fit an int is
  // undefined.
  return static_cast<int>(v);
}

json Body(const httplib::Request& req) {
  // No body counts as an empty object, so a request whose fields are all optional may come without
  // one.
  if (req.body.empty()) return json::object();
  // Refused while parsing: a value as deep as the body cap allows (8000 levels) would exhaust
  // the stack of whatever walks it next (dump, comparison, the preset reader).
  struct TooDeep {};
  const json::parser_callback_t limit = [](int depth, json::parse_event_t, json&) {
    // Throwing ends the parse at once; returning false would only discard this value and read on.
    // TooDeep is no json::exception, so it gets its own message below.
    if (depth > kMaxJsonDepth) throw TooDeep{};
    return true;
  };
  json doc;
  try {
    doc = json::parse(req.body, limit);
  } catch (const TooDeep&) {
    throw BadRequest("the request body is nested more than " + std::to_string(kMaxJsonDepth) +
                     " levels deep");
  } catch (const json::exception&) {
    throw BadRequest("the request body is not valid JSON");
  }
  if (!doc.is_object()) throw BadRequest("the request body must be a JSON object");
  return doc;
}

int BodyInt(const json& doc, const char* name, int lo, int hi) {
  const auto it = doc.find(name);
  if (it == doc.end() || !it->is_number())
    throw BadRequest(std::string("'") + name + "' must be given as a number");
  // Compared as a double, so a huge JSON integer falls outside the range instead of wrapping round
  // into it.
  const double v = it->get<double>();
  if (!std::isfinite(v) || v != std::floor(v) || v < lo || v > hi)
    throw BadRequest(std::string("'") + name + "' must be a whole number from " +
                     std::to_string(lo) + " to " + std::to_string(hi));
  return static_cast<int>(v);
}

double BodyZoom(const json& doc) {
  const auto it = doc.find("zoom");
  if (it == doc.end()) return 1;
  if (!it->is_number()) throw BadRequest("'zoom' must be a number");
  return CheckZoom(it->get<double>());
}

// The downsamplings frames come at: 1, 2 or 4. NAME as the refusal quotes it.
int CheckScale(int scale, const std::string& name) {
  // Callers have already limited the value to 1..4, which leaves 3 as the one to refuse.
  if (scale == 3) throw BadRequest(name + " must be 1, 2 or 4");
  return scale;
}

int BodyScale(const json& doc, const char* name) {
  return CheckScale(BodyInt(doc, name, 1, 4), std::string("'") + name + "'");
}

// 0 when the query has none.
int QueryScale(const httplib::Request& req, const char* name) {
  // 0 is free to mean "not given" because a scale that is given is at least 1.
  return req.has_param(name) ? CheckScale(QueryInt(req, name, 1, 4), name) : 0;
}

bool BodyBool(const json& doc, const char* name) {
  const auto it = doc.find(name);
  if (it == doc.end()) return false;
  if (!it->is_boolean()) throw BadRequest(std::string("'") + name + "' must be true or false");
  return it->get<bool>();
}

bool SameText(const std::string& a, const std::string& b) {
  // Constant time in the length of the secret.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Each differing pair leaves a bit set in DIFF: 'a' ^ 'b' is 3, and no later pair can clear it.
  // The loop has no early exit, so its length does not tell where the first difference is.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// RGB: three bytes a pixel, when the page takes them and every pixel is opaque (a clip, a
// photograph): a quarter fewer bytes for the browser to take in, which costs it more than any
// other step of a frame's way. Anything with transparency goes as RGBA.
std::shared_ptr<const std::vector<std::uint8_t>> OpaqueRgb(const DisplayFrame& f) {
  const std::uint8_t* in = f.rgba.data();
  const size_t pixels = f.rgba.size() / 4;
  auto out = std::make_shared<std::vector<std::uint8_t>>(pixels * 3);
  std::uint8_t* o = out->data();
  std::uint8_t opaque = 255;
  for (size_t i = 0; i < pixels; ++i, in += 4, o += 3) {
    o[0] = in[0];
    o[1] = in[1];
    o[2] = in[2];
    // Stays 255 only while each alpha is 255; a single 254 clears the lowest bit for good.
    opaque &= in[3];
  }
  // Null tells SendFrame to keep the four-channel bytes.
  return opaque == 255 ? out : nullptr;
}

// F must not be null. Everything the page needs to read the raw bytes (size, scale, channels)
// travels in the headers, since the body is pixels alone.
void SendFrame(httplib::Response& res, std::shared_ptr<const DisplayFrame> f, bool rgb = false) {
  res.set_header("X-Frame-Width", std::to_string(f->width));
  res.set_header("X-Frame-Height", std::to_string(f->height));
  res.set_header("X-Frame-Scale", std::to_string(f->scale));
  res.set_header("X-Frame-Version", std::to_string(f->version));
  res.set_header("X-Frame-Number", std::to_string(f->frame));
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.2f", f->renderMs);
  res.set_header("X-Render-Ms", ms);
  std::snprintf(ms, sizeof ms, "%.2f", f->decodeMs);
  res.set_header("X-Decode-Ms", ms);
  // Points at the pixels but shares ownership of the whole frame. The provider's copy keeps them
  // alive while they are written, even if the session has moved on to another frame by then.
  std::shared_ptr<const std::vector<std::uint8_t>> bytes(f, &f->rgba);
  if (rgb)
    if (auto packed = OpaqueRgb(*f)) bytes = std::move(packed);
  // Told from the size: packing turns 8 bytes for two pixels into 6, so equal sizes mean RGBA went
  // out.
  res.set_header("X-Frame-Channels", bytes->size() == f->rgba.size() ? "4" : "3");
  const size_t size = bytes->size();
  res.set_content_provider(size, "application/octet-stream",
                           [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                             constexpr size_t kChunk = 1 << 20;
                             // Writes at most 1 MiB a call, and cpp-httplib calls again with the
                             // offset moved on until all is sent. A 1920x1080 RGB frame is 6220800
                             // bytes: five full pieces and a last one of 977920.
                             const size_t n = std::min(length, kChunk);
                             return sink.write(
                                 reinterpret_cast<const char*>(bytes->data()) + offset, n);
                           });
}

}  // namespace

// Sixteen random bytes written as 32 lowercase hex digits.
std::string RandomToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // asks for the rest until the array is full.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RunError("the system's random source failed; cannot make the preview's token");
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  // High half first: byte 0xA7 gives 'a' (10) and then '7'.
  for (unsigned char b : bytes) token += {kHex[b >> 4], kHex[b & 15]};
  return token;
}

PreviewServer::PreviewServer(PreviewSession& session, PreviewServerOptions options)
    : session_(session), options_(std::move(options)) {
  token_ = options_.token.empty() ? RandomToken() : options_.token;
  // The token becomes part of the address and of the route patterns, which cpp-httplib reads as
  // regular expressions; letters and digits stand for themselves in both. The cast matters because
  // isalnum is undefined for negative values.
  for (char c : token_)
    if (!std::isalnum(static_cast<unsigned char>(c)))
      throw UsageError("the preview token may hold letters and digits only");
  port_ = options_.port;
  server_ = std::make_unique<PreviewGate>(std::max(4u, options_.httpThreads));
  server_->set_payload_max_length(kMaxBody);
  // Needs token_ and server_ set: the token is built into each route's path here.
  Routes();
  // Last, because a constructor that throws runs no destructor: a thread started before a failing
  // step would still be joinable when its member is destroyed, which ends the process.
  beside_ = std::thread([this] { BesideLoop(); });
}

PreviewServer::~PreviewServer() { Stop(); }

std::string PreviewServer::Address() const {
  // With port 0 asked for, the address is right only after Start has stored the port that was
  // bound.
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + token_ + "/";
}

// Both must name this port exactly. An absent Origin passes because browsers leave it out of
// ordinary page loads and same-origin GETs. The Host check still covers those: a page reached
// under another name that resolves to this machine sends that name as its Host.
bool PreviewServer::Allowed(const std::string& host, const std::string& origin) const {
  const std::string port = std::to_string(port_);
  const bool hostOk = host == "127.0.0.1:" + port || host == "localhost:" + port;
  const bool originOk = origin.empty() || origin == "http://127.0.0.1:" + port ||
                        origin == "http://localhost:" + port;
  return hostOk && originOk;
}

void PreviewServer::Start() {
  if (options_.port == 0) {
    // The port the system picked is kept in port_, which Allowed and Address build on.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ < 0) throw RunError("cannot listen on 127.0.0.1: no free port");
  } else {
    // Cleared so that the message below cannot quote an error left by some earlier call.
    errno = 0;
    if (!server_->bind_to_port("127.0.0.1", options_.port)) {
      const std::string port = std::to_string(options_.port);
      const std::string why =
          errno == EADDRINUSE ? "port " + port +
                                    " is in use (another program, or another "
                                    "preview, listens on it)"
          : errno == EACCES ? "port " + port + " is not allowed to this user"
                            : "port " + port + " cannot be had (" + std::strerror(errno) + ")";
      throw RunError("cannot listen on 127.0.0.1:" + port + ": " + why +
                     "; choose another with --port, or --port 0 for any free one");
    }
    port_ = options_.port;
  }
  // Before the listening thread, which hands the connections it accepts to the gate.
  server_->StartGate();
  // Set before the thread starts. Set inside it, the wait below could find it still false and
  // return too early. The thread clears it when listening ends, so the wait also finishes if the
  // server fails to run.
  listening_ = true;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listening_ = false;
  });
  // A stop() that comes before the server runs would be lost, so Start returns once it runs.
  while (listening_ && !server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// May be called more than once, and is by the destructor: after the first full stop neither thread
// is joinable and it returns at once.
void PreviewServer::Stop() {
  if (!thread_.joinable() && !beside_.joinable()) return;
  // First, so that a render in progress can end early instead of holding up the joins below.
  session_.RenderHost().RequestCancel();
  if (thread_.joinable()) {
    // Accepting ends before Shutdown waits for the requests being served, so no new connection
    // arrives behind it.
    server_->stop();
    thread_.join();
    server_->Shutdown();
  }
  // After the requests: none of them can wish for another render beside.
  StopBeside();
  // Only once the workers and the loop beside are done; cleared sooner, a render of theirs could
  // run to its end and delay the stop.
  session_.RenderHost().ClearCancel();
}

std::string PreviewServer::Answer(std::string_view request) { return server_->Answer(request); }

void PreviewServer::Routes() {
  httplib::Server& s = *server_;
  const std::string base = "/" + token_;

  // Runs before any route is looked up, and Handled ends the request there, so the routes
  // themselves need no check of host, origin or token.
  s.set_pre_routing_handler([this, base](const httplib::Request& req, httplib::Response& res) {
    if (!Allowed(req.get_header_value("Host"), req.get_header_value("Origin"))) {
      SendError(res, 403,
                "this server answers only to http://127.0.0.1:" + std::to_string(port_) +
                    "/ from its own page");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string& p = req.path;
    // The character after the token must be '/' or the end. With the token "ab12", "/ab12" and
    // "/ab12/api/state" pass, while "/ab123" does not.
    const bool tokened = p.size() >= base.size() && SameText(p.substr(0, base.size()), base) &&
                         (p.size() == base.size() || p[base.size()] == '/');
    if (!tokened) {
      // The same words the error handler gives for an unknown path, so the answer does not say
      // that the token was the trouble.
      SendError(res, 404, "not found");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (options_.onAdmitted) options_.onAdmitted(req.method, req.path);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    // The page's address holds the token, so it must not go out as a referrer.
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Cross-Origin-Resource-Policy", "same-origin");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' "
                   "data: blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'");
  });

  s.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        // Rethrown to get its type back. The catch for std::exception has to follow BadRequest,
        // which derives from it; placed earlier, it would turn the 400 into a 500.
        try {
          std::rethrow_exception(ep);
        } catch (const BadRequest& e) {
          SendError(res, 400, e.what());
        } catch (const UsageError& e) {
          SendError(res, 400, e.what());
        } catch (const RunError& e) {
          SendError(res, 500, e.what());
        } catch (const std::exception& e) {
          SendError(res, 500, std::string("unexpected failure: ") + e.what());
        } catch (...) {
          SendError(res, 500, "unexpected failure");
        }
      });

  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Refusals sent by SendError already have a body and are kept. This fills in those that
    // cpp-httplib makes itself, such as 413 for a body over kMaxBody.
    if (res.body.empty()) {
      const char* what = res.status == 413   ? "the request body is too large"
                         : res.status == 404 ? "not found"
                         : res.status == 414 ? "the request's address is too long"
                                             : "the request was refused";
      SendError(res, res.status, what);
    }
  });

  PageRoutes(base);
  ValueRoutes(base + "/api/");
  TrackRoutes(base + "/api/");
  FrameRoutes(base + "/api/");
}

// The address without its final slash is redirected because relative links on the page would
// otherwise resolve against "/" and lose the token.
void PreviewServer::PageRoutes(const std::string& base) {
  httplib::Server& s = *server_;
  // The page and its files, from the command itself.
  s.Get(base,
        [base](const httplib::Request&, httplib::Response& res) { res.set_redirect(base + "/"); });
  for (const PreviewAsset& a : kPreviewAssets) {
    const std::string path = base + "/" + (std::string(a.name) == "index.html" ? "" : a.name);
    // Captures a reference to the table's element, not to a loop copy, so it stays good after the
    // loop. The loop variable must remain a reference for that.
    s.Get(path, [&a](const httplib::Request&, httplib::Response& res) {
      SendAsIs(res, reinterpret_cast<const char*>(a.data), a.size, a.type);
    });
  }
}

void PreviewServer::ValueRoutes(const std::string& api) {
  httplib::Server& s = *server_;
  s.Get(api + "session", [this](const httplib::Request&, httplib::Response& res) {
    SendJson(res, session_.Describe());
  });
  s.Get(api + "state", [this](const httplib::Request& req, httplib::Response& res) {
    SendJson(res, session_.State(QueryZoom(req)));
  });
  s.Post(api + "set", [this](const httplib::Request& req, httplib::Response& res) {
    const json doc = Body(req);
    const auto values = doc.find("values");
    if (values == doc.end() || !values->is_object())
      throw BadRequest("'values' must be an object of keys and values");
    // Parsed above only to check its shape; the session gets the object as JSON text again.
    SendJson(res, session_.Set(values->dump(), BodyZoom(doc)));
  });
  s.Post(api + "reset", [this](const httplib::Request& req, httplib::Response& res) {
    const json doc = Body(req);
    std::string key;
    if (const auto it = doc.find("key"); it != doc.end()) {
      if (!it->is_string()) throw BadRequest("'key' must be a key name");
      key = it->get<std::string>();
    }
    SendJson(res, session_.Reset(key, BodyZoom(doc)));
  });
  s.Post(api + "click", [this](const httplib::Request& req, httplib::Response& res) {
    const json doc = Body(req);
    SendJson(res,
             session_.Click(BodyInt(doc, "x", -kMaxCoordinate, kMaxCoordinate),
                            BodyInt(doc, "y", -kMaxCoordinate, kMaxCoordinate), BodyZoom(doc)));
  });
  s.Post(api + "drag", [this](const httplib::Request& req, httplib::Response& res) {
    const json doc = Body(req);
    SendJson(res, session_.Drag(BodyInt(doc, "x", -kMaxCoordinate, kMaxCoordinate),
                                BodyInt(doc, "y", -kMaxCoordinate, kMaxCoordinate),
                                BodyBool(doc, "last")));
  });
  s.Post(api + "cancel", [this](const httplib::Request& req, httplib::Response& res) {
    // Called for its checks alone: a malformed body is refused before the session cancels
    // anything.
    Body(req);
    SendJson(res, session_.Cancel());
  });
  s.Get(api + "hover", [this](const httplib::Request& req, httplib::Response& res) {
    SendJson(res,
             session_.Hover(QueryInt(req, "x", -kMaxCoordinate, kMaxCoordinate),
                            QueryInt(req, "y", -kMaxCoordinate, kMaxCoordinate), QueryZoom(req)));
  });
  s.Post(api + "nudge", [this](const httplib::Request& req, httplib::Response& res) {
    const json doc = Body(req);
    SendJson(res, session_.Nudge(BodyInt(doc, "dx", -kMaxNudge, kMaxNudge),
                                 BodyInt(doc, "dy", -kMaxNudge, kMaxNudge), BodyZoom(doc)));
  });
  s.Post(api + "goto", [this](const httplib::Request& req, httplib::Response& res) {
    const json doc = Body(req);
    // Both scales are read before GoTo, so a bad one is refused without the frame having moved. 0
    // stands for "not given".
    const int scale = doc.contains("scale") ? BodyScale(doc, "scale") : 0;
    const int then = doc.contains("then") ? BodyScale(doc, "then") : 0;
    json state =
        session_.GoTo(BodyInt(doc, "frame", 0, static_cast<int>(kMaxFrameNumber)), BodyZoom(doc));
    // Started after GoTo so that it renders the new frame, while the state goes back without
    // waiting for it. Fetching ahead is left to the last render expected: with scale 2 and then 1,
    // this one skips it.
    if (scale) RenderBeside(scale, 0, !then || then == scale);
    SendJson(res, state);
  });
  s.Post(api + "key", [this](const httplib::Request& req, httplib::Response& res) {
    const json doc = Body(req);
    const auto it = doc.find("key");
    if (it == doc.end() || !it->is_string()) throw BadRequest("'key' must be a key name");
    const auto on = doc.find("on");
    if (on == doc.end() || !on->is_boolean())
      throw BadRequest("'on' must be true (a key on the frame shown) or false (none there)");
    SendJson(res, session_.SetKeyHere(it->get<std::string>(), on->get<bool>(), BodyZoom(doc)));
  });
  s.Get(api + "preset", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"ovalith-preset.json\"");
    res.set_content(session_.Preset(), kJsonType);
  });
}

void PreviewServer::TrackRoutes(const std::string& api) {
  httplib::Server& s = *server_;
  s.Post(api + "track", [this](const httplib::Request& req, httplib::Response& res) {
    const json doc = Body(req);
    PreviewSession::TrackAsk ask;
    for (const auto& [name, field] :
         {std::pair<const char*, std::string*>{"direction", &ask.direction},
          {"method", &ask.method}}) {
      const auto it = doc.find(name);
      // An absent word leaves the default that TrackAsk gives the field.
      if (it == doc.end()) continue;
      if (!it->is_string()) throw BadRequest(std::string("'") + name + "' must be a word");
      *field = it->get<std::string>();
    }
    if (const auto box = doc.find("box"); box != doc.end()) {
      if (!box->is_array() || box->size() != 2 || !(*box)[0].is_number() || !(*box)[1].is_number())
        throw BadRequest("'box' must be [width, height] in layer pixels");
      ask.boxW = (*box)[0].get<double>(), ask.boxH = (*box)[1].get<double>();
      if (!std::isfinite(ask.boxW) || !std::isfinite(ask.boxH) || ask.boxW > kMaxCoordinate ||
          ask.boxH > kMaxCoordinate)
        throw BadRequest("'box' must be [width, height] in layer pixels");
    }
    try {
      SendJson(res, session_.TrackStart(ask));
    } catch (const PreviewSession::TrackBusy& e) {
      // Caught here because the exception handler has no case for it; 409 lets the page tell this
      // from a bad request.
      SendError(res, 409, e.what());
    }
  });
  s.Get(api + "track", [this](const httplib::Request& req, httplib::Response& res) {
    // The lower bound of 0 also keeps the cast to size_t below from wrapping.
    const int since = req.has_param("since") ? QueryInt(req, "since", 0, kMaxCoordinate) : 0;
    SendJson(res, session_.TrackStatus(static_cast<size_t>(since)));
  });
  s.Post(api + "track/stop", [this](const httplib::Request& req, httplib::Response& res) {
    const json doc = Body(req);
    // Required, with no default, since it decides whether the tracked keys are written or dropped.
    const auto keep = doc.find("keep");
    if (keep == doc.end() || !keep->is_boolean())
      throw BadRequest(
          "'keep' must be true (the keys tracked so far are written) or false (none are)");
    SendJson(res, session_.TrackStop(keep->get<bool>()));
  });
}

void PreviewServer::FrameRoutes(const std::string& api) {
  httplib::Server& s = *server_;
  s.Get(api + "frame", [this](const httplib::Request& req, httplib::Response& res) {
    const int scale = std::max(1, QueryScale(req, "scale"));
    const bool rgb = req.get_param_value("rgb") == "1";
    const int then = QueryScale(req, "then");
    // Leaves before taking a ticket, so asking for the untouched frame neither waits in the line
    // nor supersedes a request that does.
    if (req.get_param_value("before") == "1") return SendFrame(res, session_.Before(scale), rgb);

    std::unique_lock<std::mutex> lock(lineMutex_);
    // One request renders and at most the newest waits. Say 7 is rendering and 8 waits: when 9
    // comes, 8 wakes, sees the latest ticket is 9 and answers 204; when 7 is done, 9 renders. A
    // request already rendering is not superseded.
    const long mine = ++latestTicket_;
    lineCv_.notify_all();  // a request still waiting is now superseded
    if (options_.onFrameQueued) {
      // The callback runs without the lock, so others can take tickets meanwhile; the wait below
      // tests its condition before sleeping and sees them.
      lock.unlock();
      options_.onFrameQueued(mine);
      lock.lock();
    }
    lineCv_.wait(lock, [&] { return !rendering_ || latestTicket_ != mine; });
    if (latestTicket_ != mine) {
      res.status = 204;
      res.set_header("X-Superseded", "1");
      return;
    }
    // Set under the same lock that saw it false, so two requests cannot both go on to render.
    rendering_ = true;
    lock.unlock();
    // Gives the turn back on every way out, including a render that throws; otherwise rendering_
    // would stay true and the newest request would wait for good. The turn ends when the route
    // returns, before the frame's bytes are written.
    struct Done {
      PreviewServer& s;
      ~Done() {
        std::lock_guard<std::mutex> l(s.lineMutex_);
        s.rendering_ = false;
        s.lineCv_.notify_all();
      }
    } done{*this};
    if (options_.onRenderStart) options_.onRenderStart();
    // Version 0 means any, and so Render does not return null here; it does so only for a version
    // that no longer matches.
    auto frame = session_.Render(scale, 0, !then || then == scale);
    // With scale=2 and then=1 the page gets the half-size picture now while the full one is
    // rendered beside, ready for its next request. The version makes that render a no-op once the
    // settings have moved on. It must be read before the frame is moved away below.
    if (then && then != scale) RenderBeside(then, frame->version, true);
    SendFrame(res, std::move(frame), rgb);
  });
}

void PreviewServer::RenderBeside(int scale, long onlyVersion, bool fetchAhead) {
  {
    std::lock_guard<std::mutex> lock(besideMutex_);
    if (besideStopping_) return;
    // A single slot, not a queue: a newer wish replaces one not yet started, so outdated renders
    // do not pile up.
    besideNext_ = BesideWish{scale, onlyVersion, fetchAhead};
  }
  besideCv_.notify_one();
}

void PreviewServer::BesideLoop() {
  std::unique_lock<std::mutex> lock(besideMutex_);
  for (;;) {
    // The condition is tested before sleeping, so a wish left during the previous render is found
    // although its notification came while nobody waited.
    besideCv_.wait(lock, [this] { return besideStopping_ || besideNext_; });
    if (besideStopping_) return;
    const BesideWish wish = *besideNext_;
    // Emptied before the lock is released, so that a wish arriving during the render is kept for
    // the next round.
    besideNext_.reset();
    // Rendering without the lock lets RenderBeside return at once to the request that calls it.
    lock.unlock();
    if (options_.onRenderBeside) options_.onRenderBeside();
    try {
      // The returned frame is dropped on purpose: the session keeps it as its last frame and hands
      // it out when the page asks for the same version and scale.
      session_.Render(wish.scale, wish.onlyVersion, wish.fetchAhead);
    } catch (const std::exception&) {
      // Cancelled, or failed: the page's request for the frame renders again and says why.
    }
    lock.lock();
  }
}

void PreviewServer::StopBeside() {
  {
    std::lock_guard<std::mutex> lock(besideMutex_);
    // Changed under the mutex, so the loop cannot miss it between testing its condition and going
    // to sleep. A wish not yet started is discarded; a render under way is waited for by the join.
    besideStopping_ = true;
    besideNext_.reset();
  }
  besideCv_.notify_one();
  if (beside_.joinable()) beside_.join();
}

}  // namespace ovalith
