// The preview server's request handling, without a network: the bytes a connection might send
// go through the same reading and limits, cpp-httplib's parser, the routing and the session as
// a socket's (PreviewServer::Answer). The first byte chooses the form of the rest:
//   even: sent as it is (request lines, headers, framing, several requests in a row);
//   odd:  a request to build, so that bodies reach the handlers: a line "METHOD PATH", header
//         lines, an empty line, the body. A path starting with '~' has the token put in its
//         place; Host and Content-Length are filled in unless the headers give them.
// Checks:
// - the answer is a run of well-formed responses (status line, headers, body of the length
//   they state), each with a status the server gives; no 500 but for the module's own errors;
// - a request reaches a handler only with the token at the start of its path;
// - no crash, no hang, no unbounded memory (libFuzzer's -timeout and -rss_limit_mb).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cli/image/Chart.h"
#include "cli/module/Module.h"
#include "cli/preview/PreviewServer.h"
#include "cli/preview/PreviewSession.h"

using namespace ovalith;

namespace {

const char kToken[] = "0123456789abcdef0123456789abcdef";
constexpr int kPort = 40000;  // never bound: the Host header names it

[[noreturn]] void Fail(const std::string& what, std::string_view answer) {
  std::fprintf(stderr, "\n%s\nanswer (first 600 bytes):\n%.*s\n", what.c_str(),
               static_cast<int>(std::min<size_t>(answer.size(), 600)), answer.data());
  std::abort();
}

struct Fixture {
  const LoadedModule module = LoadModule(ModulePath(""));
  std::unique_ptr<PreviewSession> session;
  std::unique_ptr<PreviewServer> server;

  Fixture() {
    PreviewSource source;
    source.image = MakeTestChart(32, 16);  // small: frames render in microseconds
    source.name = "chart";
    source.setup.threads = 1;  // a thread pool per render would cost more than the render
    session = std::make_unique<PreviewSession>(module, std::move(source), module.keys.Defaults());
    PreviewServerOptions o;
    o.port = kPort;
    o.token = kToken;
    o.httpThreads = 4;
    o.onAdmitted = [](const std::string&, const std::string& path) {
      const std::string base = std::string("/") + kToken;
      if (path.compare(0, base.size(), base) != 0 ||
          (path.size() > base.size() && path[base.size()] != '/'))
        Fail("'" + path + "' reached a handler without the token", "");
    };
    server = std::make_unique<PreviewServer>(*session, std::move(o));
  }
};

Fixture& The() {
  static Fixture f;
  return f;
}

bool HasHeader(std::string_view head, std::string_view name) {
  for (size_t at = 0; at < head.size();) {
    const size_t end = std::min(head.find('\n', at), head.size());
    const std::string_view line = head.substr(at, end - at);
    if (line.size() > name.size() && line[name.size()] == ':') {
      bool same = true;
      for (size_t i = 0; i < name.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(line[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return true;
    }
    at = end + 1;
  }
  return false;
}

std::string Build(std::string_view text) {
  const size_t lineEnd = std::min(text.find('\n'), text.size());
  std::string line(text.substr(0, lineEnd));
  text.remove_prefix(std::min(lineEnd + 1, text.size()));
  const size_t split = text.find("\n\n");
  const std::string_view headers = text.substr(0, std::min(split, text.size()));
  const std::string_view body =
      split == std::string_view::npos ? std::string_view() : text.substr(split + 2);
  const size_t space = line.find(' ');
  if (space != std::string::npos && line.compare(space + 1, 1, "~") == 0)
    line.replace(space + 1, 1, std::string("/") + kToken);
  std::string out = line + " HTTP/1.1\r\n";
  for (size_t at = 0; at < headers.size();) {
    const size_t end = std::min(headers.find('\n', at), headers.size());
    out.append(headers.substr(at, end - at)).append("\r\n");
    at = end + 1;
  }
  if (!HasHeader(headers, "Host")) out += "Host: 127.0.0.1:" + std::to_string(kPort) + "\r\n";
  if (!HasHeader(headers, "Content-Length"))
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

bool Known(int status) {
  switch (status) {
    case 100:
    case 200:
    case 204:
    case 206:
    case 302:
    case 400:
    case 403:
    case 404:
    case 408:
    case 413:
    case 414:
    case 416:
    case 431:
    case 500:
      return true;
    default:
      return false;
  }
}

// Walks the responses one after another. A response to HEAD states a length and carries no
// body; one whose head is followed at once by another status line, or ends the answer of a
// request that holds a HEAD, is read so.
void CheckAnswer(std::string_view answer, bool askedHead) {
  std::string_view rest = answer;
  while (!rest.empty()) {
    if (rest.substr(0, 9) != "HTTP/1.1 " || rest.size() < 13 || rest[12] != ' ')
      Fail("not a status line", rest);
    const int status = std::atoi(std::string(rest.substr(9, 3)).c_str());
    if (!Known(status))
      Fail("status " + std::to_string(status) + " is none the server gives", rest);
    const size_t headEnd = rest.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) Fail("an answer's head does not end", rest);
    const std::string_view head = rest.substr(0, headEnd + 2);
    std::string_view body = rest.substr(headEnd + 4);
    size_t length = 0;
    const size_t cl = head.find("\r\nContent-Length: ");
    if (cl != std::string_view::npos) length = std::strtoull(head.data() + cl + 18, nullptr, 10);
    if (status == 100 || body.substr(0, 9) == "HTTP/1.1 " || (askedHead && body.empty()))
      length = 0;
    if (length > body.size()) Fail("an answer's body is shorter than its Content-Length", rest);
    const std::string_view content = body.substr(0, length);
    if (status == 500 && content.find("unexpected failure") != std::string_view::npos)
      Fail("an exception the handlers do not expect", rest);
    rest = body.substr(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  The();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = The();
  // Each input starts from the same values, with no drag left over from the one before.
  f.session->Cancel();
  f.session->Reset("", 1);
  // The hosts' call logs grow to their cap; as they grow every input looks like a leak to
  // libFuzzer, which then scans the heap after each one.
  f.session->EventHost().ClearLog();
  f.session->RenderHost().ClearLog();
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string request = data[0] % 2 ? Build(text) : std::string(text);
  const std::string answer = f.server->Answer(request);
  if (!request.empty() && answer.empty()) Fail("no answer at all", answer);
  CheckAnswer(answer, request.find("HEAD") != std::string::npos);
  return 0;
}
