// Video clips through the command's clip reader, as render and info open them: the input is the
// whole file, named *.mov (every demuxer behind the command's video extensions recognises its
// files by content, so one name serves them all). The Reader opens it on one thread; every
// frame it hands out goes through Converter::ToImage at the depth the render would choose for
// the clip, the first frame also at the other two depths (--depth). Checks:
// - a refusal is a RunError or a UsageError; nothing else escapes, nothing crashes, overruns,
//   leaks or hangs;
// - a clip that declares more pixels than the command's default limit (kDefaultMaxPixels) is
//   refused when it is opened, before a frame is decoded;
// - every Image is RGBA of the clip's declared size at the depth asked, its buffer exactly that
//   big; a frame without alpha reads opaque, and an integer frame read as float lies in 0..1.
// Frames are converted while the declared size fits this process (kReadPixels) and until a
// budget of frames and pixels is spent, so that a few damaged bytes declaring a huge picture or
// thousands of frames cost one slow input, not a timeout.
//
// FFmpeg stays quiet through the Reader's own log callback, which keeps the last error line for
// its messages and reads the demuxers' warnings about a cut-off file. Lowering FFmpeg's log
// level here would silence those warnings and change what the Reader refuses; set
// OVALITH_FFMPEG_LOG to see FFmpeg's log while reproducing an input, and OVALITH_FUZZ_SHOW to
// see the clip's frames and the refusal that ended it.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Scratch.h"
#include "cli/files/Errors.h"
#include "cli/image/Images.h"
#include "cli/video/VideoFile.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

using namespace ovalith;

namespace {

constexpr double kReadPixels = 4096.0 * 4096.0;
constexpr double kMaxPixels = static_cast<double>(kDefaultMaxPixels);
constexpr int kMaxFrames = 64;
constexpr double kPixelBudget = 2.0 * kReadPixels;
constexpr int kMaxPackets = 4096;  // of the streams carried along (sound, subtitles)

const bool kShow = std::getenv("OVALITH_FUZZ_SHOW") != nullptr;

// Through the sanitizers' report, which still reaches the log when the run closes stderr
// (scripts/fuzz.sh does, against the Reader's warnings about damaged streams).
[[noreturn]] void Fail(const std::string& what) {
  __sanitizer_report_error_summary(what.c_str());
  std::abort();
}

// One file per process, rewritten for every input.
const Scratch& TheScratch() {
  static const Scratch scratch("ovalith-fuzz-clip", ".mov", Fail);
  return scratch;
}

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

std::string Size(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

const char* FormatName(int format) {
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  return name ? name : "none";
}

// IMG, converted from a frame of FORMAT, against the clip's declared size and DEPTH.
void CheckImage(const Image& img, const video::ClipInfo& clip, Depth depth, int format,
                std::int64_t index) {
  // "failed" is what scripts/fuzz.sh picks out of the log.
  const std::string what = "frame " + std::to_string(index) + " (" + FormatName(format) + ", " +
                           DepthName(depth) + ") failed";
  if (img.width != clip.width || img.height != clip.height || img.depth != depth)
    Fail(what + ": converted to " + Size(img.width, img.height) + " depth " + DepthName(img.depth) +
         ", the clip declares " + Size(clip.width, clip.height));
  const std::size_t want = static_cast<std::size_t>(img.width) *
                           static_cast<std::size_t>(img.height) * 4 * img.SampleSize();
  if (img.bytes.size() != want) Fail(what + ": the pixel buffer is not RGBA of the image's size");

  const video::PixelLayout l = video::LayoutOf(static_cast<AVPixelFormat>(format));
  const std::size_t samples = want / img.SampleSize();
  for (std::size_t i = 0; i < samples; ++i) {
    const bool alpha = i % 4 == 3;
    if (img.depth == Depth::F32) {
      const float v = img.Samples<float>()[i];
      if (alpha && !l.hasAlpha && v != 1.0f)
        Fail(what + ": alpha " + std::to_string(v) + " at sample " + std::to_string(i) +
             " of a frame without alpha");
      if (!l.isFloat && !(v >= 0.0f && v <= 1.0f))
        Fail(what + ": " + std::to_string(v) + " at sample " + std::to_string(i) +
             " of an integer frame, outside 0..1");
    } else if (alpha && !l.hasAlpha) {
      const std::uint32_t v =
          img.depth == Depth::U8 ? img.Samples<std::uint8_t>()[i] : img.Samples<std::uint16_t>()[i];
      if (v != (img.depth == Depth::U8 ? 255u : 65535u))
        Fail(what + ": alpha " + std::to_string(v) + " at sample " + std::to_string(i) +
             " of a frame without alpha");
    }
  }
}

void ReadClip(const std::string& path) {
  video::Reader reader(path, 1);
  const video::ClipInfo& clip = reader.info();
  const double declared = static_cast<double>(clip.width) * clip.height;
  if (declared > kMaxPixels)
    Fail("opened a clip of " + Size(clip.width, clip.height) +
         ", above the pixel limit: the check failed");
  if (declared > kReadPixels) return;
  const Depth depth = video::DepthOfLayout(video::LayoutOf(clip.pixFmt));
  if (kShow)
    std::fprintf(stderr, "%s: %s, %s %s, %lld frames, read at depth %s\n", clip.container.c_str(),
                 clip.codec.c_str(), Size(clip.width, clip.height).c_str(), FormatName(clip.pixFmt),
                 static_cast<long long>(clip.frames), DepthName(depth));

  video::Converter converter;
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!frame || !packet) Fail("out of memory for a frame");
  double pixels = 0;
  for (int packets = 0; packets < kMaxPackets;) {
    const video::Reader::Got got = reader.Next(frame.get(), packet.get());
    if (got == video::Reader::Got::End) return;
    if (got == video::Reader::Got::Packet) {
      ++packets;
      continue;
    }
    const std::int64_t index = reader.framesDecoded() - 1;
    const int format = frame->format;
    if (kShow)
      std::fprintf(stderr, "frame %lld: %s %s, pts %lld\n", static_cast<long long>(index),
                   Size(frame->width, frame->height).c_str(), FormatName(format),
                   static_cast<long long>(frame->pts));
    CheckImage(converter.ToImage(frame.get(), depth, clip.tags), clip, depth, format, index);
    if (index == 0)
      for (Depth other : {Depth::U8, Depth::U16, Depth::F32})
        if (other != depth)
          CheckImage(converter.ToImage(frame.get(), other, clip.tags), clip, other, format, 0);
    pixels += static_cast<double>(frame->width) * frame->height;
    av_frame_unref(frame.get());
    if (index + 1 >= kMaxFrames || pixels >= kPixelBudget) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TheScratch().Write(data, size);
  try {
    ReadClip(TheScratch().path());
  } catch (const RunError& e) {
    if (kShow) std::fprintf(stderr, "refused (run error): %s\n", e.what());
  } catch (const UsageError& e) {
    if (kShow) std::fprintf(stderr, "refused (usage error): %s\n", e.what());
  }
  return 0;
}
