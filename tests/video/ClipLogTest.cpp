// FFmpeg's log is kept per reader: a demuxer's word that its file ends early, and the last
// line quoted in a refusal, belong to the reader whose file it is, also while another reader
// works on another thread (the preview's frames beside a track, two clips of one command).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "cli/files/Errors.h"
#include "cli/video/VideoFile.h"

#if defined(__SANITIZE_THREAD__)
// FFmpeg's codec threads and reference-counted frame buffers synchronise through code not built
// with ThreadSanitizer (atomics), which then reports their operations as races, as the command's
// own suppressions say; the readers' log state is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libavcodec.so\nrace:libavcodec.so\nrace:libavutil.so\n"
         "deadlock:libavutil.so\nmutex:libavutil.so\n";
}
#endif

namespace ovalith {
namespace {

namespace fs = std::filesystem;

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Frames read from READER until it ends; the refusal that ends it early is put in ERROR.
std::int64_t ReadAll(video::Reader& reader, std::string& error, std::int64_t upTo = INT64_MAX) {
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::int64_t frames = 0;
  try {
    while (frames < upTo) {
      const video::Reader::Got got = reader.Next(frame.get(), packet.get());
      if (got == video::Reader::Got::End) break;
      if (got == video::Reader::Got::Frame) ++frames;
    }
  } catch (const RunError& e) {
    error = e.what();
  }
  return frames;
}

// Matroska says a cut-off file "ended prematurely" only in its log, then ends the stream. The
// cut clip's reader is held a frame before its end (its demuxer has met the cut by then: the
// decoder's threads hold frames back), the sound clip is read to its end on another thread,
// then the cut one is finished: the sound clip reads whole, the cut one is refused as
// truncated.
TEST(ClipLog, TruncationIsSaidOnlyToTheReaderOfTheCutFile) {
  const fs::path dir = fs::temp_directory_path() / ("ovalith-cliplog-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string sound = (dir / "sound.mkv").string(), cut = (dir / "cut.mkv").string();
  const std::string cmd = std::string(FFMPEG) +
                          " -loglevel error -y -f lavfi -i testsrc2=size=160x120:rate=24 "
                          "-frames:v 48 -c:v libx264 -pix_fmt yuv420p '" +
                          sound + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  {
    std::ifstream in(sound, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  constexpr unsigned kThreads = 4;
  std::string alone;
  std::int64_t held = 0;
  {
    video::Reader once(cut, kThreads);
    held = ReadAll(once, alone) - 1;
  }
  ASSERT_NE(alone.find("is truncated"), std::string::npos) << alone;
  ASSERT_GT(held, 0);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::promise<void> holding, soundRead;
    std::string cutError, soundError;
    std::int64_t soundFrames = 0;
    std::thread cutReader([&] {
      video::Reader reader(cut, kThreads);
      std::string none;
      ReadAll(reader, none, held);
      holding.set_value();
      soundRead.get_future().wait();
      ReadAll(reader, cutError);
    });
    std::thread soundReader([&] {
      holding.get_future().wait();
      video::Reader reader(sound, kThreads);
      soundFrames = ReadAll(reader, soundError);
      soundRead.set_value();
    });
    cutReader.join();
    soundReader.join();
    EXPECT_EQ(soundError, "");
    EXPECT_EQ(soundFrames, 48);
    EXPECT_NE(cutError.find("'" + cut + "' is truncated"), std::string::npos) << cutError;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ovalith
