// Writing a clip: the encoder chosen for the target (ClipEncoderChoice.cpp), and Writer, which
// writes one encoded video stream with the input's audio and subtitles copied or its audio
// encoded again.
//
// Writer writes OUT to an exclusively created temporary file beside it (random name,
// no-follow) through its own I/O callbacks, checks every write, fsyncs, and renames it onto OUT
// without replacing a file that appeared meanwhile (unless force). Before the rename it reads
// the written file's header back, so that a file its own container cannot describe never takes
// OUT's name. Destroyed before Commit(), it removes the temporary.
//
// ClipWriter.cpp sets up the streams, encodes, muxes and commits; ClipAudio.cpp encodes sound
// again; ClipReadBack.cpp checks the written file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/video/VideoCommon.h"
#include "cli/video/VideoOptions.h"

namespace ovalith {
class TempFile;
class WritePlan;
}  // namespace ovalith

namespace ovalith::video {

// What the writer needs to know about the frames it is given.
struct VideoSpec {
  int width = 0, height = 0;
  AVRational frameRate{24, 1};
  AVRational timeBase{1, 24};  // of the pts given to WriteFrame
  AVRational sampleAspect{1, 1};
  AVPixelFormat sourceFormat = AV_PIX_FMT_GBRP;  // what the frames came from; guides the choice
  AVCodecID sourceCodec = AV_CODEC_ID_NONE;  // the input clip's, for containers without a default
  Depth depth = Depth::U8;                   // the render depth, which the output keeps
  bool hasAlpha = false;
  ColorTags tags;
  AVFieldOrder fieldOrder = AV_FIELD_UNKNOWN;
  std::string timecode;
  std::optional<std::array<std::int32_t, 9>> displayMatrix;  // carried as the stream's own
};

struct EncoderChoice {
  const AVCodec* codec = nullptr;
  AVPixelFormat pixFmt = AV_PIX_FMT_NONE;
  // The encoder's own options (profile, crf, preset, ...), set when it is opened.
  std::vector<std::pair<std::string, std::string>> options;
  std::int64_t bitRate = 0;  // bits per second; 0: the encoder's quality setting decides
  int qscale = -1;           // a fixed quantiser for encoders that take one (MPEG-4, MJPEG)
  std::string description;   // "ProRes 422 HQ (prores_ks), 4:2:2 10-bit YUV"
};
// The encoder for TARGET: the options' --codec when given, else by TARGET's extension; its pixel
// format keeps SPEC's depth and chroma where it can, or is the options' --pix-fmt; --profile,
// --crf, --bitrate and --encoder-preset go to the encoder that takes them. UsageError naming
// TARGET and what would do when the container is unknown, the encoder is unknown, it cannot
// take the render's depth or the frame's size, the container cannot hold it, or an option does
// not apply to it.
EncoderChoice ChooseEncoder(const std::string& target, const VideoOptions& options,
                            const VideoSpec& spec);
// Bits per second from "192k", "1.5M" or "128000", MIN to MAX; UsageError naming OPTION.
std::int64_t BitsPerSecond(const std::string& text, const std::string& option, double min,
                           double max);

class Writer {
 public:
  // Creates the temporary file. TARGET is checked as WRITES's OUT (UsageError when it exists and
  // FORCE is off, or is a file the run reads or writes otherwise), RunError when its folder is
  // missing or cannot be written.
  Writer(const std::string& target, bool force, const WritePlan& writes, const VideoSpec& spec,
         const EncoderChoice& enc, unsigned threads);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  AVPixelFormat pixFmt() const { return enc_->pix_fmt; }
  // A copied stream: its packets go in through WritePacket with the input's index. UsageError
  // naming the stream when the container cannot hold its codec.
  void AddCopiedStream(const AVStream* in, const std::string& description);
  // An audio stream encoded again with CODEC (FFmpeg's encoder name, e.g. "aac") at BITRATE
  // bits per second (0: the encoder's default) rather than copied; its packets go in through
  // WritePacket as a copied stream's do, and the encoder is flushed by Commit.
  void AddEncodedAudio(const AVStream* in, const std::string& codec, std::int64_t bitrate,
                       const std::string& description);
  void CopyMetadata(const AVDictionary* container, const AVDictionary* video);
  // Writes the header; call after every stream was added.
  void Begin();
  // FRAME in pixFmt(), pts in spec.timeBase.
  void WriteFrame(AVFrame* frame);
  // PACKET from input stream IN, its timestamps in IN's time base (already shifted by the
  // caller when a part of the clip is rendered).
  void WritePacket(AVPacket* packet, const AVStream* in);
  // Flushes the encoder, writes the trailer, syncs the file and renames it onto the target.
  void Commit();

 private:
  void ClaimTarget(const WritePlan& writes);
  void Open(const VideoSpec& spec, const EncoderChoice& choice, unsigned threads);
  int OpenEncoder(const VideoSpec& spec, const EncoderChoice& choice, unsigned threads, int slices);
  void Close();
  void Drain(bool flush);
  void Write(AVPacket* pkt);
  void ReadBack();
  std::string target_;
  bool force_;
  LogState log_;
  std::unique_ptr<TempFile> file_;
  int fd_ = -1;  // file_'s descriptor
  AVFormatContext* fmt_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVCodecContext* enc_ = nullptr;
  AVStream* videoOut_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVRational frameTimeBase_{1, 1};    // of the pts WriteFrame is given; the encoder's may differ
  std::int64_t lastPts_ = INT64_MIN;  // in the encoder's time base
  bool hasDisplayMatrix_ = false;
  std::vector<std::pair<int, AVStream*>> copied_;  // input index -> output stream
  struct AudioEncoder;
  std::vector<std::unique_ptr<AudioEncoder>> audio_;  // streams encoded again
  void EncodeAudio(AudioEncoder& a, bool flush);
  bool begun_ = false, committed_ = false;
  int ioError_ = 0;
  friend struct WriterIo;
};

}  // namespace ovalith::video
