// The fixture the clip tests share: a test folder, ffmpeg and ffprobe run in it, and what they
// read back of a clip (frame times, frame hashes, packet hashes, raw samples).
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Support.h"

namespace clitest {

namespace fs = std::filesystem;
using nlohmann::json;

inline const std::string kVignette = std::string(OVALITH_PRESETS_DIR) + "/vignette.json";

class VideoTest : public CliTest {
 protected:
  // Runs a shell command in the test's folder; its output (stdout and stderr) is returned and
  // a failure fails the test.
  std::string Sh(const std::string& cmd, bool mustSucceed = true) const {
    const std::string full = "cd '" + dir_.string() + "' && " + cmd + " 2>&1";
    std::string out;
    FILE* p = popen(full.c_str(), "r");
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    if (mustSucceed) {
      EXPECT_EQ(status, 0) << cmd << "\n" << out;
    }
    return out;
  }
  void Ffmpeg(const std::string& args) const {
    Sh(std::string(FFMPEG) + " -hide_banner -loglevel error -y " + args);
  }
  json Probe(const std::string& file, const std::string& entries = "") const {
    const std::string out =
        Sh(std::string(FFPROBE) + " -v error -of json -show_format -show_streams " + entries +
           " '" + file + "'");
    return json::parse(out, nullptr, false);
  }
  // Presentation times of the video frames, in milliseconds.
  std::vector<long> FrameTimes(const std::string& file) const {
    std::istringstream in(Sh(std::string(FFPROBE) +
                             " -v error -select_streams v:0 -show_entries frame=pts_time "
                             "-of csv=p=0 '" +
                             file + "'"));
    std::vector<long> ms;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) ms.push_back(std::lround(std::stod(line) * 1000));
    return ms;
  }
  // One hash per decoded frame, at the given pixel format.
  std::vector<std::string> FrameHashes(const std::string& file, const std::string& pixFmt) const {
    std::istringstream in(Sh(std::string(FFMPEG) + " -v error -i '" + file +
                             "' -map 0:v:0 -pix_fmt " + pixFmt + " -f framemd5 -"));
    std::vector<std::string> hashes;
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
    return hashes;
  }
  // Hash of a stream's packets as stored ("a", "s").
  std::string PacketHash(const std::string& file, const std::string& stream) const {
    return Sh(std::string(FFMPEG) + " -v error -i '" + file + "' -map 0:" + stream +
              " -c copy -f md5 -");
  }
  // Every frame decoded to raw 16-bit samples.
  std::vector<std::uint16_t> Raw16(const std::string& file, const std::string& pixFmt) const {
    Ffmpeg("-i '" + file + "' -map 0:v:0 -f rawvideo -pix_fmt " + pixFmt + " raw.bin");
    std::ifstream in(Path("raw.bin"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::uint16_t> v(bytes.size() / 2);
    std::memcpy(v.data(), bytes.data(), v.size() * 2);
    fs::remove(Path("raw.bin"));
    return v;
  }
};

inline const json& VideoStream(const json& probe) {
  for (const json& s : probe["streams"])
    if (s["codec_type"] == "video" && s.value("codec_name", "") != "none") return s;
  static const json none;
  return none;
}

inline std::string Tag(const json& j, const std::string& key) {
  if (!j.contains("tags")) return "";
  for (const auto& [k, v] : j["tags"].items())
    if (k == key || k == std::string(key.size(), ' ') ||
        std::equal(k.begin(), k.end(), key.begin(), key.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v.get<std::string>();
  return "";
}

}  // namespace clitest
