// Video files through FFmpeg's libraries: reading a clip's frames and the packets of the streams
// that are carried along, writing a clip with one encoded video stream and those packets copied,
// and converting frames between the clip's pixel format and the command's RGBA Images.
//
// - Reader opens any regular file libavformat reads, picks its first video stream and decodes
//   it in presentation order. Audio and subtitle packets come out as they are stored, in file
//   order, for copying. Refusals are RunErrors naming the file: not a regular file, not a
//   video, larger than the pixel limit (checked on the header, before anything is decoded),
//   truncated, no decoder for the codec, a kept stream that declares no format, no frame that
//   decodes at all.
// - Every frame comes out at the size the clip declares, which is the layer's size: a frame of
//   another size is scaled to it (said once on stderr). Damage inside a stream is skipped and
//   said on stderr as a warning naming the stream and the time: a frame that does not decode,
//   a packet the demuxer found incomplete, a packet whose time goes back, the file ending in
//   the middle of a frame.
// - Colour: YUV turns into RGB with the matrix and range the stream declares (BT.709 and
//   limited range when it declares none; Reader says so through matrixAssumed). Transfer and
//   primaries are kept as tags; the RGB values stay in the clip's transfer curve, as a host
//   working in the clip's own space hands them to an effect.
// - Converter maps a decoded frame onto an Image of the render depth and back: integer samples
//   of B bits are scaled to the Image's range with rounding, v * MAX / (2^B - 1), so that 10-
//   and 12-bit values survive a trip through a 16-bit Image exactly. A frame without alpha
//   reads as opaque.
// - Writer writes OUT to an exclusively created temporary file beside it (random name, no-follow)
//   through its own I/O callbacks, checks every write, fsyncs, and renames it onto OUT without
//   replacing a file that appeared meanwhile (unless force). Before the rename it reads the
//   written file's header back, so that a file its own container cannot describe never takes
//   OUT's name. Destroyed before Commit(), it removes the temporary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/image/Images.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixfmt.h>
}

struct SwsContext;

namespace ovalith {
class TempFile;
class Frame;
}  // namespace ovalith

namespace ovalith::video {

// Size, formats, matrix and ranges a scaler context was made for.
using ScalerKey = std::array<int, 8>;  // ..., threads

// What FFmpeg's log said while one reader or writer worked: its last warning or error line
// (quoted in that reader's or writer's messages) and whether a demuxer said the file ended
// early. Its format and codec contexts carry it in their opaque field, so that FFmpeg's log
// callback, called on any thread, keeps each line with the reader or writer it is about.
class LogState {
 public:
  void Keep(std::string line);
  std::string Take();
  bool TakeEndedEarly();
  bool quiet = false;  // not shown even where OVALITH_FFMPEG_LOG asks for FFmpeg's log

 private:
  std::mutex mutex_;
  std::string last_;
  bool endedEarly_ = false;
};

// While it lives, what this thread's calls into FFmpeg log through contexts that carry no state
// of their own goes to STATE (and FFmpeg's log goes to the callback that keeps it).
class LogScope {
 public:
  explicit LogScope(LogState* state);
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

 private:
  LogState* previous_;
};

// Whether PATH names a video container by its extension (.mov .mp4 .mkv .mxf .avi ...).
bool IsVideoPath(const std::string& path);

// Colour description of a stream, as FFmpeg's enums.
struct ColorTags {
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  AVChromaLocation chromaLocation = AVCHROMA_LOC_UNSPECIFIED;
};
// "bt709/bt709/bt709, limited range"; unspecified values print as "unspecified".
std::string DescribeTags(const ColorTags& t);
// The colour space a clip's transfer characteristic declares, as OpenImageIO's built-in
// spaces name it ("Rec709", "sRGB", "linear", "Gamma2.2"), or "" for one they do not hold.
std::string ColorSpaceOfTransfer(AVColorTransferCharacteristic transfer);

// The sample layout of a pixel format, as the render sees it.
struct PixelLayout {
  int bits = 8;  // per sample of the first component
  bool isFloat = false;
  bool isRgb = false;  // RGB (packed or planar) rather than YUV or grey
  bool isGray = false;
  bool hasAlpha = false;
  int log2ChromaW = 0, log2ChromaH = 0;
};
PixelLayout LayoutOf(AVPixelFormat fmt);
// The render depth a frame of this layout renders at: 8 bits -> U8, deeper integers -> U16,
// float -> F32.
Depth DepthOfLayout(const PixelLayout& l);
// "4:2:2 10-bit YUV", "8-bit RGB + alpha".
std::string DescribeLayout(AVPixelFormat fmt);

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
  void Close();
  bool SeekTs(std::int64_t ts);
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
  std::int64_t lastVideoTs_ = AV_NOPTS_VALUE;  // of the last video packet read
  std::int64_t lastVideoEnd_ = -1;             // file offset just past it, where known
  std::int64_t lastVideoSize_ = 0;
  std::string lastFailure_;
};

// What the writer needs to know about the frames it is given.
struct VideoSpec {
  int width = 0, height = 0;
  AVRational frameRate{24, 1};
  AVRational timeBase{1, 24};  // of the pts given to WriteFrame
  AVRational sampleAspect{1, 1};
  AVPixelFormat sourceFormat = AV_PIX_FMT_GBRP;  // what the frames came from; guides the choice
  Depth depth = Depth::U8;                       // the render depth, which the output keeps
  bool hasAlpha = false;
  ColorTags tags;
  AVFieldOrder fieldOrder = AV_FIELD_UNKNOWN;
  std::string timecode;
  std::optional<std::array<std::int32_t, 9>> displayMatrix;  // carried as the stream's own
};

struct EncoderChoice {
  const AVCodec* codec = nullptr;
  AVPixelFormat pixFmt = AV_PIX_FMT_NONE;
  std::string profile;  // prores_ks profile name, or empty
  int crf = -1;
  std::string description;  // "ProRes 422 HQ (prores_ks), 4:2:2 10-bit YUV"
};
// The encoder for TARGET: CODEC when given, else by TARGET's extension; its pixel format keeps
// SPEC's depth and chroma where it can. UsageError naming TARGET when the container is unknown,
// the encoder is unknown, it cannot take the render's depth, or the container cannot hold it.
EncoderChoice ChooseEncoder(const std::string& target, const std::string& codec, int crf,
                            const VideoSpec& spec);

class Writer {
 public:
  // Creates the temporary file. UsageError when TARGET exists (and FORCE is off), RunError
  // when its folder is missing or cannot be written.
  Writer(const std::string& target, bool force, const VideoSpec& spec, const EncoderChoice& enc,
         unsigned threads);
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
  void Open(const VideoSpec& spec, const EncoderChoice& choice, unsigned threads);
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

// Pixels between decoded frames and Images, one per thread (it keeps its scaler contexts).
class Converter {
 public:
  Converter();
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // FRAME (any pixel format FFmpeg converts) into an RGBA Image of DEPTH. Where the frame
  // declares no matrix or range, TAGS' are used (BT.709 and limited range when they are
  // unspecified too).
  Image ToImage(const AVFrame* frame, Depth depth, const ColorTags& tags);
  // IMG into a new frame of FMT with the colour tags TAGS (matrix and range used for YUV).
  // The frame is written into OUT (allocated here).
  void FromImage(const Image& img, AVPixelFormat fmt, const ColorTags& tags, AVFrame* out);
  // Threads the colour conversions run on (the scaler's own; 1 by default).
  void SetThreads(int threads) { threads_ = std::max(1, threads); }

 private:
  int threads_ = 1;
  SwsContext* in_ = nullptr;
  SwsContext* out_ = nullptr;
  ScalerKey inKey_{}, outKey_{};
  AVFrame* planar_ = nullptr;
};

// Frames of one pixel format and size for the encoder, their buffers recycled: a buffer comes
// back to the pool once the frame and every reference the encoder took are gone, so a run of
// any length allocates about as many as are in flight.
class FramePool {
 public:
  FramePool(AVPixelFormat fmt, int width, int height);
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  // OUT (unreferenced) gets a buffer of the pool.
  void Get(AVFrame* out);

 private:
  AVPixelFormat fmt_;
  int width_, height_;
  int linesize_[4] = {};
  std::ptrdiff_t offset_[4] = {};  // of each plane in the buffer; -1 for none
  AVBufferPool* pool_ = nullptr;
};

// Straight between a decoded frame and a host's world (no Image between), one per thread: the
// planar frame between the scaler and the world is kept from frame to frame. The samples are
// those Converter and headless::FromRgba/ToRgba give together, through tables made from the
// same arithmetic.
class WorldConverter {
 public:
  WorldConverter();
  ~WorldConverter();
  WorldConverter(const WorldConverter&) = delete;
  WorldConverter& operator=(const WorldConverter&) = delete;

  // Whether frames of FMT go straight into a world of KIND (integer samples; float ones take
  // the way through an Image).
  static bool Handles(AVPixelFormat fmt);
  // Threads each conversion may use: in bands of rows, and the colour scaler's own threads
  // for a frame whose chroma is subsampled vertically (every band, and every scaler slice,
  // converts as the whole frame on one thread does).
  void SetThreads(unsigned threads);
  // FRAME into WORLD (of the frame's size); matrix and range as Converter::ToImage.
  void ToWorld(const AVFrame* frame, const ColorTags& tags, headless::Frame& world);
  // WORLD into OUT (a frame of FMT from POOL), opaque where HASALPHA is false; tags as
  // Converter::FromImage.
  void FromWorld(const headless::Frame& world, bool hasAlpha, AVPixelFormat fmt,
                 const ColorTags& tags, FramePool& pool, AVFrame* out);

 private:
  struct Tables;
  const Tables& TablesFor(int bits, int worldKind);
  int Bands(int h);
  static bool ScalesInBands(AVPixelFormat a, AVPixelFormat b);
  // FROM into TO by the scaler for KEY on threads_ threads (cached in CACHE / CACHEDKEY).
  void ScaleWhole(SwsContext*& cache, ScalerKey& cachedKey, ScalerKey key, const AVFrame* from,
                  AVFrame* to);
  // The scaler of each of BANDS bands of a frame H rows high for KEY: the whole frame's (cached
  // in WHOLE / WHOLEKEY) for one band, else one per band for its height.
  std::vector<SwsContext*> BandScalers(SwsContext*& whole, ScalerKey& wholeKey,
                                       const ScalerKey& key, int bands, int h);
  unsigned threads_ = 1;
  std::vector<SwsContext*> bandScalers_;  // one per band, for its height
  std::vector<ScalerKey> bandKeys_;
  SwsContext* in_ = nullptr;
  SwsContext* out_ = nullptr;
  ScalerKey inKey_{}, outKey_{};
  AVFrame* planar_ = nullptr;
  std::vector<std::unique_ptr<Tables>> tables_;
};

// FFmpeg's error text for CODE.
std::string AvError(int code);

// avformat_open_input for a file the user named: only the file itself is read. FFmpeg's
// playlist and manifest demuxers (HLS, DASH, concat lists, ...) would open further files or
// network addresses named inside the file, so they are not offered, and no protocol but
// plain files is allowed. FORMAT forces a demuxer, as avformat_open_input's third argument.
// A file such a demuxer would take is refused with a RunError naming it.
int OpenInputFile(AVFormatContext** fmt, const std::string& path,
                  const AVInputFormat* format = nullptr);

}  // namespace ovalith::video
