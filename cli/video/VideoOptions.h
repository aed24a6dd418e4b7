// Options of `ovalith render` that only a video IN or OUT takes. The adder is a template so that
// this header needs no CLI11; the render command's setup (cli/commands/RenderCommand.cpp)
// instantiates it with CLI::App.
#pragma once

#include <charconv>
#include <string>

namespace ovalith {

// The quality scale of x264 and x265.
inline constexpr int kMinCrf = 0, kMaxCrf = 51;

struct VideoOptions {
  std::string codec;         // any FFmpeg encoder; default from OUT's extension
  int crf = -1;              // H.264/H.265 quality; -1: the encoder default of this command (18)
  std::string fps;           // frame rate of a sequence written as video: "25", "24000/1001"
  std::string start;         // seconds, or [HH:]MM:SS[.ms]
  std::string duration;      // likewise
  std::string audioCodec;    // "copy" (the default) or "aac"
  std::string audioBitrate;  // "192k", "128000"; for an encoded stream
  bool Given() const {
    return !codec.empty() || crf >= 0 || !fps.empty() || !start.empty() || !duration.empty() ||
           !audioCodec.empty() || !audioBitrate.empty();
  }
};

template <class App>
void AddVideoOptions(App* cmd, VideoOptions& v) {
  cmd->add_option("--codec", v.codec,
                  "Video encoder for OUT (any FFmpeg encoder, e.g. prores_ks, libx264, ffv1, "
                  "dnxhd); default from OUT's extension: .mov ProRes 422 HQ, .mp4 H.264, .mkv FFV1")
      ->type_name("NAME");
  cmd->add_option("--crf", v.crf, "Quality of H.264/H.265 output, 0 (lossless) to 51 (default 18)")
      ->check([](const std::string& text) -> std::string {
        // Checked here rather than left to the encoder: -1 inside means "not given", so a
        // negative value would quietly become the default.
        const std::string range =
            "expected " + std::to_string(kMinCrf) + " (lossless) to " + std::to_string(kMaxCrf);
        int value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (end != text.data() + text.size() || ec == std::errc::invalid_argument)
          return text + " is not a whole number: " + range;
        if (ec != std::errc() || value < kMinCrf || value > kMaxCrf)
          return text + " is out of range: " + range;
        return "";
      })
      ->type_name("N");
  cmd->add_option("--fps", v.fps,
                  "Frame rate of an image sequence written as video (default 24), e.g. 25 or "
                  "24000/1001")
      ->type_name("RATE");
  cmd->add_option("--start", v.start, "First frame of a video by time, seconds or HH:MM:SS.ms")
      ->type_name("TIME");
  cmd->add_option("--duration", v.duration, "Length of the part of a video to render")
      ->type_name("TIME");
  cmd->add_option("--audio-codec", v.audioCodec,
                  "Sound of a video IN written to a video OUT: copy (the default: untouched) or "
                  "aac (encoded again, for a container that cannot hold it as it is, e.g. PCM "
                  "into .mp4)")
      ->check([](const std::string& text) -> std::string {
        return text == "copy" || text == "aac" ? "" : text + ": expected copy or aac";
      })
      ->type_name("NAME");
  cmd->add_option("--audio-bitrate", v.audioBitrate,
                  "Bit rate of the sound encoded with --audio-codec aac, e.g. 192k (default: "
                  "the encoder's)")
      ->type_name("RATE");
}

}  // namespace ovalith
