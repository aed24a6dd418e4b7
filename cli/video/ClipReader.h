// Reading a clip: Reader opens any regular file libavformat reads, picks its first video stream
// and decodes it in presentation order; audio and subtitle packets come out as they are stored,
// in file order, for copying.
//
// - Refusals are RunErrors naming the file: not a regular file, not a video, larger than the
//   pixel limit (checked on the header, before anything is decoded), truncated, no decoder for
//   the codec, a kept stream that declares no format, no frame that decodes at all.
// - Every frame comes out at the size the clip declares, which is the layer's size: a frame of
//   another size is scaled to it (said once on stderr). Damage inside a stream is skipped and
//   said on stderr as a warning naming the stream and the time: a frame that does not decode,
//   a packet the demuxer found incomplete, a packet whose time goes back, the file ending in
//   the middle of a frame.
// - Colour: the tags are kept as the stream declares them; the conversions read YUV without a
//   declared matrix as BT.709 and limited range, and Reader says so through matrixAssumed.
//
// ClipOpen.cpp opens and probes (what the header declares, the streams kept); ClipDecode.cpp
// reads, decodes, seeks and says the damage.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/video/VideoCommon.h"

struct SwsContext;

namespace ovalith::video {

struct KeptStream {
  int index = 0;  // in the input
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  std::string description;  // "audio: aac, 48000 Hz, stereo"
};

struct ClipInfo {
  std::string path;
  std::string container;  // long name of the demuxer
  int videoIndex = -1;
  std::string codec;  // decoder's long name
  AVPixelFormat pixFmt = AV_PIX_FMT_NONE;
  int width = 0, height = 0;
  AVRational sampleAspect{0, 1};
  AVRational frameRate{0, 1};  // average; {0,1} when unknown
  AVRational timeBase{1, 1};
  bool variableRate = false;  // the container's timestamps are not evenly spaced
  std::int64_t frames = 0;    // presented (declared, less what an edit list discards), or
                              // estimated from the duration
  bool framesDeclared = false;
  double duration = 0;  // seconds, 0 when unknown
  std::int64_t startPts = AV_NOPTS_VALUE;
  ColorTags tags;
  bool matrixAssumed = false;  // YUV without a declared matrix: read as BT.709
  // How the picture is to be shown (the stream's display matrix, 16.16 fixed point as stored);
  // the frames are decoded as stored, not turned.
  std::optional<std::array<std::int32_t, 9>> displayMatrix;
  double rotation = 0;   // degrees counter-clockwise the matrix turns the picture; 0 without one
  std::string timecode;  // "01:00:00:00" or empty
  std::vector<KeptStream> kept;
  std::vector<std::string> dropped;  // streams not carried, with the reason
};

// Frames (and copied packets) of a clip, in order.
class Reader {
 public:
  // MAXPIXELS bounds the declared width x height (--max-pixels).
  Reader(const std::string& path, unsigned threads, std::uint64_t maxPixels = kDefaultMaxPixels);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const ClipInfo& info() const { return info_; }
  AVFormatContext* format() const { return fmt_; }
  AVStream* stream(int index) const { return fmt_->streams[index]; }

  enum class Got { Frame, Packet, End };
  // The next decoded video frame (into FRAME, at the declared size, pts in the stream's time
  // base, the best-effort timestamp) or packet of a kept stream (into PACKET). Damage is
  // skipped with a warning; RunError for a truncated file (one that declares more frames than
  // it holds, or whose container says it ends early), for a file in which no frame decodes at
  // all, and for failures no later frame recovers from (out of memory, an unsupported feature).
  Got Next(AVFrame* frame, AVPacket* packet);
  std::int64_t framesDecoded() const { return decoded_; }
  // Moves to the key frame at or before SECONDS from the clip's start, before the first Next or
  // after any: the decoder is flushed, as the preview's jumps about a clip need (false where the
  // container cannot seek; reading then starts at the beginning). Frames then
  // count from the number the first one's time gives at the clip's frame rate, so that
  // framesDecoded() - 1 is the number of the frame just returned; on a clip of variable rate
  // that number is an estimate, and the check of the declared frame count is left out.
  bool Seek(double seconds);
  // After a Seek: back to the clip's first frame (the seek landed after the frame wanted).
  void Rewind();
  // Frames that were skipped so far because they did not decode or their data was cut off.
  // Where no frame of a selection comes out, a count above 0 tells a damaged part of the clip
  // from a selection that lies outside it.
  std::int64_t framesLost() const { return lost_; }

 private:
  void Open(unsigned threads, std::uint64_t maxPixels);
  void OpenContainer(std::uint64_t maxPixels);
  const AVCodec* OpenDecoder(unsigned threads, std::uint64_t maxPixels);
  void Describe(const AVCodec* codec);
  void KeepStreams();
  void Close();
  bool SeekTs(std::int64_t ts);
  // Reads from the start up to the first frame, for its time (firstPts_); false when none
  // decodes.
  bool FindFirstFrame();
  bool Receive(AVFrame* frame);
  void Conform(AVFrame* frame);
  bool CheckKeptPacket(const AVPacket* p);
  void FrameFailed(int rc, std::int64_t ts, const char* what);
  void AtEndOfFile();
  double Seconds(std::int64_t ts, AVRational tb) const;
  void Warn(int stream, double at, const std::string& what);
  std::string path_;
  LogState log_;
  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* dec_ = nullptr;
  AVPacket* pkt_ = nullptr;
  SwsContext* conform_ = nullptr;
  ClipInfo info_;
  std::vector<bool> keep_;
  std::vector<std::int64_t> lastDts_;  // of each kept stream
  std::vector<int> warnings_;          // said, per stream
  std::vector<bool> inDamage_;         // the kept stream's last packet was left out
  bool flushing_ = false, done_ = false, resized_ = false;
  bool seeked_ = false, numberPending_ = false;
  std::int64_t decoded_ = 0, lost_ = 0, packets_ = 0;
  std::int64_t lastPts_ = AV_NOPTS_VALUE;
  std::int64_t firstPts_ = AV_NOPTS_VALUE;     // of the clip's first frame, once read
  std::int64_t lastVideoTs_ = AV_NOPTS_VALUE;  // of the last video packet read
  std::int64_t lastVideoEnd_ = -1;             // file offset just past it, where known
  std::int64_t lastVideoSize_ = 0;
  std::string lastFailure_;
};

}  // namespace ovalith::video
