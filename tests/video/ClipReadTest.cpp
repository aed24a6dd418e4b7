// Reading clips that attack the reader: frames that change size, trimmed exports, sizes past the
// pixel limit, rotation tags, damaged streams and files that are not files, and writing into
// containers that cannot describe what they are given. Each fixture is made in the test with
// the ffmpeg command and cut or patched here, byte by byte.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "VideoSupport.h"

namespace clitest {
namespace {

class ClipReadTest : public VideoTest {
 protected:
  std::string Bytes(const std::string& file) const {
    std::ifstream in(Path(file), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  void Put(const std::string& file, const std::string& data) const {
    std::ofstream(Path(file), std::ios::binary) << data;
  }
  // A transport stream with the NTH (1-based) of PID's 188-byte packets left out; every one of
  // them with NTH 0.
  void DropTsPackets(const std::string& from, const std::string& to, int pid,
                     const std::set<int>& nth) const {
    const std::string in = Bytes(from);
    std::string out;
    int seen = 0;
    for (size_t at = 0; at + 188 <= in.size(); at += 188) {
      const int p = ((static_cast<unsigned char>(in[at + 1]) & 0x1f) << 8) |
                    static_cast<unsigned char>(in[at + 2]);
      if (p == pid && (nth.count(0) || nth.count(++seen))) continue;
      out.append(in, at, 188);
    }
    Put(to, out);
  }
  // A JPEG frame the decoder cannot read: its frame and scan headers are gone.
  void SpoilJpegFrames(const std::string& from, const std::string& to,
                       const std::set<int>& frames) const {
    std::string data = Bytes(from);
    std::vector<size_t> starts;
    for (size_t at = 0; (at = data.find("\xff\xd8", at)) != std::string::npos; at += 2)
      starts.push_back(at);
    for (int f : frames) {
      const size_t end = f + 1 < static_cast<int>(starts.size()) ? starts[f + 1] : data.size();
      for (const char* marker : {"\xff\xc0", "\xff\xda"}) {
        const size_t at = data.find(marker, starts[f]);
        ASSERT_LT(at, end);
        data[at] = data[at + 1] = 0;
      }
    }
    Put(to, data);
  }
  // Presentation times of the video frames in milliseconds, read as JSON: the CSV form carries
  // a frame's side data on its line.
  std::vector<long> Times(const std::string& file) const {
    const json j = json::parse(
        Sh(std::string(FFPROBE) +
           " -v quiet -select_streams v:0 -show_entries frame=best_effort_timestamp_time "
           "-of json '" +
           file + "'"),
        nullptr, false);
    std::vector<long> ms;
    if (j.is_object() && j.contains("frames"))
      for (const json& f : j["frames"])
        ms.push_back(
            f.contains("best_effort_timestamp_time")
                ? std::lround(std::stod(f["best_effort_timestamp_time"].get<std::string>()) * 1000)
                : -1);
    return ms;
  }
  long FrameCount(const std::string& file) const { return static_cast<long>(Times(file).size()); }
  std::set<std::string> Sizes(const std::string& file) const {
    std::istringstream in(Sh(std::string(FFPROBE) +
                             " -v error -select_streams v:0 -show_entries frame=width,height "
                             "-of csv=p=0 '" +
                             file + "'"));
    std::set<std::string> sizes;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) sizes.insert(line.substr(0, line.find(',', line.find(',') + 1)));
    return sizes;
  }
  static std::string Rotation(const json& stream) {
    if (stream.contains("side_data_list"))
      for (const json& sd : stream["side_data_list"])
        if (sd.contains("rotation")) return sd["rotation"].dump();
    return "";
  }
  bool NoTemporaries() const {
    for (const std::string& f : Files())
      if (f.find(".ovalith-") != std::string::npos) return false;
    return true;
  }
};

// A stream whose frames change size (a new sequence header mid-stream): every frame reaches the
// layer and the encoder at the size the clip declares, scaled, and the command says so once.
TEST_F(ClipReadTest, FramesOfAnotherSizeAreScaledToTheDeclaredSize) {
  for (const char* size : {"320x240", "32x32"})
    Ffmpeg(std::string("-f lavfi -i testsrc2=size=") + size +
           ":rate=10:duration=1 -c:v libx264 -bf 0 -pix_fmt yuv420p part-" + size + ".h264");
  Put("both.h264", Bytes("part-320x240.h264") + Bytes("part-32x32.h264"));
  for (const char* container : {"mp4", "ts"}) {
    SCOPED_TRACE(container);
    const std::string in = std::string("sizes.") + container;
    Ffmpeg("-framerate 10 -i both.h264 -c copy " + in);
    ASSERT_EQ(Sizes(in), (std::set<std::string>{"320,240", "32,32"}));
    for (const char* out : {"out.mkv", "out.mov"}) {
      const Result r = Ovalith({"render", in, out, "-y"});
      ASSERT_EQ(r.code, 0) << Describe(r);
      const std::string note = "frame 10 is 32x32, not 320x240 as the clip declares";
      const size_t at = r.err.find(note);
      EXPECT_NE(at, std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(note, at + 1), std::string::npos) << "said more than once\n" << r.err;
      EXPECT_EQ(Sizes(out), (std::set<std::string>{"320,240"}));
      EXPECT_EQ(FrameCount(out), 20);
    }
  }
}

// A trimmed export (an edit list over a long GOP) keeps the frames before its cut in the file
// for decoding; the clip holds what it presents, and a render of it is complete.
TEST_F(ClipReadTest, EditListCountsThePresentedFrames) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=25:duration=4 -c:v libx264 -g 50 -bf 2 "
      "-pix_fmt yuv420p gop.mp4");
  for (const char* cut : {"cut.mp4", "cut.mov"}) {
    SCOPED_TRACE(cut);
    Ffmpeg(std::string("-ss 1.3 -i gop.mp4 -c copy ") + cut);
    const long shown = FrameCount(cut);
    ASSERT_GT(shown, 0);
    ASSERT_LT(shown, 100) << "the cut kept no pre-roll; the fixture shows nothing";
    Result r = Ovalith({"info", cut, "--json"});
    ASSERT_EQ(r.code, 0) << Describe(r);
    EXPECT_EQ(json::parse(r.out)["frames"], shown);
    r = Ovalith({"render", cut, "out.mkv", "-y"});
    ASSERT_EQ(r.code, 0) << Describe(r);
    EXPECT_EQ(FrameCount("out.mkv"), shown);
    EXPECT_EQ(FrameHashes("out.mkv", "yuv420p").size(), static_cast<size_t>(shown));
  }
}

// How the picture is to be shown (a display matrix) goes with the frames into the output,
// which holds the frames as stored; `info` says the picture is shown turned.
TEST_F(ClipReadTest, RotationIsCarriedAndShown) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -c:v libx264 -pix_fmt yuv420p "
      "plain.mp4");
  Ffmpeg("-i plain.mp4 -c copy -metadata:s:v:0 rotate=90 turned.mp4");
  Ffmpeg("-i turned.mp4 -c copy turned.mov");
  const std::string want = Rotation(VideoStream(Probe("turned.mp4")));
  ASSERT_FALSE(want.empty()) << "the fixture carries no display matrix";
  for (const char* in : {"turned.mp4", "turned.mov"}) {
    SCOPED_TRACE(in);
    Result r = Ovalith({"info", in});
    ASSERT_EQ(r.code, 0) << Describe(r);
    EXPECT_NE(r.out.find("rotation   90\u00b0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("shown turned; the frames are shaded as stored"), std::string::npos);
    for (const char* out : {"out.mov", "out.mp4"}) {
      r = Ovalith({"render", in, out, "-y"});
      ASSERT_EQ(r.code, 0) << Describe(r);
      const json vo = VideoStream(Probe(out));
      EXPECT_EQ(Rotation(vo), want) << out;
      EXPECT_EQ(vo["width"], 64);
      EXPECT_EQ(vo["height"], 48);
    }
  }
  // A container that cannot keep it: the output says so, or (a newer FFmpeg) keeps it.
  const Result r = Ovalith({"render", "turned.mp4", "out.mkv"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  if (Rotation(VideoStream(Probe("out.mkv"))) != want) {
    EXPECT_NE(r.err.find("does not keep how the picture is turned"), std::string::npos) << r.err;
  }
  const Result plain = Ovalith({"info", "plain.mp4"});
  EXPECT_EQ(plain.out.find("rotation"), std::string::npos) << plain.out;
}

// Damage inside a stream is never silent: the warning names the stream, the time and what was
// lost; what can be read is rendered. A clip none of whose frames decodes is a damaged file.
TEST_F(ClipReadTest, DamageIsSaidAndTheRestRendered) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=25:duration=2 -f lavfi -i sine=duration=2 "
      "-c:v mpeg2video -c:a mp2 av.ts");
  Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 whole.y4m");
  Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v mjpeg mjpeg.avi");
  // Cut off inside a transport packet and inside a frame.
  Put("cut.ts", Bytes("av.ts").substr(0, 160 * 188 + 100));
  const size_t frameBytes = 64 * 48 * 3 / 2;
  const size_t header = Bytes("whole.y4m").find("FRAME");
  Put("cut.y4m", Bytes("whole.y4m").substr(0, header + 8 * (6 + frameBytes) + 6 + 1000));
  DropTsPackets("av.ts", "lost-audio.ts", 0x101, {5});
  SpoilJpegFrames("mjpeg.avi", "two-bad.avi", {3, 7});
  SpoilJpegFrames("mjpeg.avi", "all-bad.avi", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});

  struct Row {
    const char* in;
    int code;
    long frames;  // in the output
    std::vector<std::string> says;
  };
  const Row rows[] = {
      {"cut.ts", 0, -1, {"warning: 'cut.ts': video stream #0 is damaged at ", "truncated"}},
      {"cut.y4m",
       0,
       8,
       {"warning: 'cut.y4m': video stream #0 is damaged at 0.320 s",
        "ends in the middle of a frame", "that frame is lost"}},
      {"lost-audio.ts",
       0,
       50,
       {"warning: 'lost-audio.ts': audio stream #1 is damaged at ", "a packet was lost"}},
      {"two-bad.avi",
       0,
       8,
       {"video stream #0 is damaged at 0.300 s: a frame could not be decoded",
        "video stream #0 is damaged at 0.700 s: a frame could not be decoded", "skipped"}},
      {"all-bad.avi", 1, 0, {"'all-bad.avi' is damaged", "re-export it"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    const Result r = Ovalith({"render", row.in, "out.mkv", "-y"});
    EXPECT_EQ(r.code, row.code) << Describe(r);
    for (const std::string& s : row.says)
      EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    EXPECT_TRUE(NoTemporaries());
    if (row.code != 0) {
      EXPECT_FALSE(fs::exists(Path("out.mkv")));
      continue;
    }
    if (row.frames >= 0) {
      EXPECT_EQ(FrameCount("out.mkv"), row.frames);
    }
    // Whatever was lost, the output's video is whole: every frame of it decodes. (Sound is
    // copied as it came; a packet a parser built across the loss may still be broken.)
    const std::string check = Sh(std::string(FFMPEG) + " -v error -i out.mkv -map 0:v -f null -");
    EXPECT_EQ(check.find("ffv1"), std::string::npos) << check;
    EXPECT_EQ(check.find("#0:0"), std::string::npos) << check;
    fs::remove(Path("out.mkv"));
  }
}

// Inputs and outputs refused before a frame is shaded, with exit 1, naming the file (and the
// stream), and leaving nothing behind.
TEST_F(ClipReadTest, RefusalsNameTheFileAndLeaveNothing) {
  // Matroska declares the picture size in its header; FFV1 keeps none of its own, so a patched
  // header would have the decoder allocate frames of that size.
  Ffmpeg("-f lavfi -i testsrc2=size=256x256:rate=5:duration=0.4 -c:v ffv1 small.mkv");
  {
    std::string data = Bytes("small.mkv");
    for (const char* element : {"\xb0\x82\x01\x00", "\xba\x82\x01\x00"}) {  // width, height 256
      const size_t at = data.find(std::string(element, 4));
      ASSERT_NE(at, std::string::npos);
      data.replace(at + 2, 2, "\x7f\xff");
    }
    Put("huge.mkv", data);
  }
  Ffmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -f lavfi -i sine=duration=1 "
      "-c:v mpeg2video -c:a mp2 av.ts");
  DropTsPackets("av.ts", "no-audio.ts", 0x101, {0});
  Ffmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=25:duration=0.4 -c:v ffv1 -pix_fmt yuv422p10le "
      "deep.mkv");
  ASSERT_EQ(mkfifo(Path("pipe.mp4").c_str(), 0600), 0);
  // Playlists that name another file and a network address: neither may be opened.
  Put("list.mov", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile://" +
                      Path("small.mkv").string() +
                      "\n#EXTINF:1,\nhttp://127.0.0.1:9/seg.ts\n#EXT-X-ENDLIST\n");
  Put("list.mp4", "ffconcat version 1.0\nfile small.mkv\n");

  struct Row {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> says;
  };
  const Row rows[] = {
      {{"info", "huge.mkv"},
       1,
       {"'huge.mkv'", "32767x32767", "raise --max-pixels if the clip is real"}},
      {{"render", "huge.mkv", "o.mkv"}, 1, {"'huge.mkv'", "32767x32767", "--max-pixels"}},
      // The limit is the command's: a clip within the default is refused under a lower one,
      // also where only probing the stream tells its size.
      {{"render", "small.mkv", "o.mkv", "--max-pixels", "60000"}, 1, {"'small.mkv'", "256x256"}},
      {{"render", "av.ts", "o.mkv", "--max-pixels", "3000"}, 1, {"'av.ts'", "64x48", "3000"}},
      {{"render", "no-audio.ts", "o.mkv"},
       1,
       {"'no-audio.ts'", "audio stream #1", "damaged", "no sample rate"}},
      {{"info", "no-audio.ts"}, 1, {"'no-audio.ts'", "audio stream #1", "no sample rate"}},
      {{"info", "pipe.mp4"}, 1, {"'pipe.mp4'", "not a regular file"}},
      {{"render", "pipe.mp4", "o.mkv"}, 1, {"'pipe.mp4'", "not a regular file"}},
      {{"render", "list.mov", "o.mkv"}, 1, {"'list.mov'", "playlist", "self-contained"}},
      {{"info", "list.mov"}, 1, {"'list.mov'", "playlist"}},
      {{"render", "list.mp4", "o.mkv"}, 1, {"'list.mp4'", "playlist"}},
      // Raw 10-bit video in QuickTime: the muxer writes it, its header cannot say what it is.
      {{"render", "deep.mkv", "o.mov", "--codec", "rawvideo"},
       1,
       {"cannot write 'o.mov'", "does not read back as rawvideo 64x48 yuv422p10le"}},
  };
  const auto before = Files();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    const Result r = Ovalith(row.args);
    EXPECT_EQ(r.code, row.code) << Describe(r);
    for (const std::string& s : row.says)
      EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    EXPECT_EQ(Files(), before);
  }
  // The same clips go through where nothing is wrong with them.
  for (const std::vector<std::string>& ok :
       {std::vector<std::string>{"render", "small.mkv", "o.mkv", "--max-pixels", "65536"},
        std::vector<std::string>{"render", "deep.mkv", "o.nut", "--codec", "rawvideo"}}) {
    SCOPED_TRACE(ok[1] + " " + ok[2]);
    const Result r = Ovalith(ok);
    EXPECT_EQ(r.code, 0) << Describe(r);
  }
  EXPECT_EQ(VideoStream(Probe("o.nut")).value("pix_fmt", ""), "yuv422p10le");
}

// Matroska's millisecond clock into containers whose encoder codes the frame rate itself
// (MPEG-1/2): the frames come out at the clip's rate, spaced as ffmpeg spaces them writing the
// same clip into the same container.
TEST_F(ClipReadTest, MillisecondClockIntoMpegContainers) {
  Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -c:v ffv1 src.mkv");
  ASSERT_EQ(VideoStream(Probe("src.mkv"))["time_base"], "1/1000");
  const auto fromFirst = [&](const std::string& file) {
    std::vector<long> t = Times(file);
    const long first = t.empty() ? 0 : t.front();
    for (long& v : t)
      if (v >= 0) v -= first;  // a frame an MPEG program stream gives no time stays unknown
    return t;
  };
  for (const char* out : {"out.ts", "out.mpg", "out.mxf"}) {
    SCOPED_TRACE(out);
    const Result r = Ovalith({"render", "src.mkv", out});
    ASSERT_EQ(r.code, 0) << Describe(r);
    EXPECT_EQ(VideoStream(Probe(out))["r_frame_rate"], "25/1");
    Ffmpeg(std::string("-i src.mkv ref-") + out);
    const auto times = fromFirst(out);
    EXPECT_EQ(times.size(), 25u);
    EXPECT_EQ(times, fromFirst(std::string("ref-") + out));
    EXPECT_EQ(times.at(1), 40);
  }
}

}  // namespace
}  // namespace clitest
