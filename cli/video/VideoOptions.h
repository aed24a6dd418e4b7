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
  std::string codec;          // any FFmpeg encoder; default from OUT's extension
  int crf = -1;               // quality where the encoder has a crf; -1: this command's default
  std::string bitrate;        // "50M", "8000k"; the encoder's rate (DNxHD: selects its profile)
  std::string profile;        // the encoder's profile: prores hq/4444, dnxhr hqx, x264 high10
  std::string encoderPreset;  // x264/x265 speed: ultrafast ... veryslow
  std::string pixFmt;         // FFmpeg's name of the layout written, e.g. yuv444p10le
  std::string fps;            // frame rate of a sequence written as video: "25", "24000/1001"
  std::string start;          // seconds, or [HH:]MM:SS[.ms]
  std::string duration;       // likewise
  std::string audioCodec;     // "copy" (the default) or "aac"
  std::string audioBitrate;   // "192k", "128000"; for an encoded stream
  bool Given() const {
    return !codec.empty() || crf >= 0 || !bitrate.empty() || !profile.empty() ||
           !encoderPreset.empty() || !pixFmt.empty() || !fps.empty() || !start.empty() ||
           !duration.empty() || !audioCodec.empty() || !audioBitrate.empty();
  }
};

template <class App>
void AddVideoOptions(App* cmd, VideoOptions& v) {
  cmd->add_option("--codec", v.codec,
                  "Video encoder for OUT: prores (ProRes, --profile proxy, lt, standard, hq, 4444 "
                  "or 4444xq), dnxhr (DNxHR, --profile lb, sq, hq, hqx or 444, any size), dnxhd "
                  "(DNxHD at the bit rates its sizes allow: 1920x1080, 1440x1080, 1280x720), "
                  "ffv1, libx264, libx265, or any FFmpeg encoder. Default from OUT's extension: "
                  ".mov ProRes 422 HQ, .mp4 H.264 (crf 18), .mkv FFV1, .mxf DNxHR HQ (HQX for "
                  "16-bit and float renders), .webm VP9 (crf 18), others the input's codec where "
                  "the container holds it, else the container's own, at a visually lossless "
                  "setting (crf 18, or quantiser 2)")
      ->type_name("NAME");
  cmd->add_option("--crf", v.crf,
                  "Quality of encoders that have a crf (x264, x265, VP9, AV1), 0 (lossless) to 51 "
                  "(default 18)")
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
  cmd->add_option("--bitrate", v.bitrate,
                  "Video bit rate, e.g. 50M or 8000k, instead of the encoder's quality setting "
                  "(DNxHD: one of the rates its size allows; ProRes, FFV1 and other lossless or "
                  "fixed-rate encoders take none)")
      ->type_name("RATE");
  cmd->add_option("--profile", v.profile,
                  "The encoder's profile: for prores proxy, lt, standard, hq (default), 4444, "
                  "4444xq; for dnxhr lb, sq, hq, hqx, 444; for libx264/libx265 theirs (high, "
                  "high10, main10, ...)")
      ->type_name("NAME");
  cmd->add_option("--encoder-preset", v.encoderPreset,
                  "Speed of libx264 and libx265: ultrafast, superfast, veryfast, faster, fast, "
                  "medium (their default), slow, slower, veryslow (not the effect's --preset)")
      ->type_name("NAME");
  cmd->add_option("--pix-fmt", v.pixFmt,
                  "Pixel layout written, as FFmpeg names it (e.g. yuv444p10le, yuv420p), when the "
                  "default (the source's where the encoder takes it) is not wanted")
      ->type_name("NAME");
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
