// What the clip reader, the clip writer and the frame conversions share: FFmpeg's log kept per
// reader and writer, the colour tags and sample layouts of pixel formats, FFmpeg's error text,
// and the one way a file the user named is opened (no playlists, no protocols but files).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "cli/image/Images.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

namespace ovalith::video {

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

// What libavformat's probe makes of the first bytes of a file, as avformat_open_input probes.
struct HeadProbe {
  const AVInputFormat* format = nullptr;  // the best match, or nullptr
  int score = 0;                          // the match's score (AVPROBE_SCORE_*)
  bool read = false;                      // whether the file could be opened at all
};
// The probe of PATH's first BYTES (of an empty head where PATH cannot be opened).
HeadProbe ProbeHead(const std::string& path, size_t bytes);

// Up to SIZE bytes from FD into BUF as an AVIOContext's read callback answers: the count,
// AVERROR_EOF at the end, AVERROR(errno) on failure, going on after EINTR. With AT, from that
// offset (pread), which moves on by what was read; else from the descriptor's own offset.
int ReadForAvio(int fd, std::uint8_t* buf, int size, std::int64_t* at = nullptr);

// Whether FMT is one of the "yuvj" formats, full range whatever a stream declares.
bool FullRangeFormat(AVPixelFormat fmt);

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

// TAGS with the primaries and transfer of the colour space SPACE (a name OpenImageIO or an
// OpenColorIO config gives it), both unspecified for a space FFmpeg's tags cannot name (ACEScg,
// say); the matrix and range, which describe the coding and not the colours, are kept.
ColorTags TagsOfColorSpace(const std::string& space, ColorTags tags);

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

// FFmpeg's error text for CODE.
std::string AvError(int code);

// avformat_open_input for a file the user named: only the file itself is read. FFmpeg's
// playlist and manifest demuxers (HLS, DASH, concat lists, ...) would open further files or
// network addresses named inside the file, so they are not offered, and no protocol but
// plain files is allowed. FORMAT forces a demuxer, as avformat_open_input's third argument.
// A file such a demuxer would take is refused with a RunError naming it.
int OpenInputFile(AVFormatContext** fmt, const std::string& path,
                  const AVInputFormat* format = nullptr);

// ---- within cli/video ----------------------------------------------------------------------

// Routes FFmpeg's log (once per process) through the callback that keeps it per reader and
// writer, and shows it where OVALITH_FFMPEG_LOG is set.
void KeepFfmpegLog();
// FFmpeg's error text for CODE, with the last line the thread's reader or writer logged where
// it says more.
std::string Why(int code);
// Takes (and clears) the last line the thread's reader or writer logged.
std::string TakeLog();
// S, or "unspecified" for a name FFmpeg does not have.
const char* Name(const char* s);
// PATH's extension, lower case (".mov").
std::string Extension(const std::string& path);
// F (unreferenced first) with a buffer of FMT at W x H, as av_frame_get_buffer lays it out:
// rows aligned and padded, room after each plane, as the scaler and the codecs need.
void AllocFrame(AVFrame* f, AVPixelFormat fmt, int w, int h);
// The stream's display matrix (16.16 fixed point as stored), if it has one.
std::optional<std::array<std::int32_t, 9>> DisplayMatrixOf(const AVStream* st);

// Demuxers and decoders store a colour tag as the number the file holds; one outside FFmpeg's
// enum is no value of the enum type (reading it as one is undefined), and reads as unspecified.
template <class E>
inline void KeepKnown(E& field, int count, E unspecified, const char* (*name)(E) = nullptr) {
  static_assert(sizeof(E) == sizeof(int), "FFmpeg's enums are ints");
  int v;
  std::memcpy(&v, &field, sizeof v);
  if (v < 0 || v >= count || (name && !name(static_cast<E>(v)))) field = unspecified;
}

template <class T>  // AVCodecParameters or AVFrame
inline void KeepKnownTags(T& t, AVColorSpace& matrix) {
  KeepKnown(t.color_primaries, AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED, av_color_primaries_name);
  KeepKnown(t.color_trc, AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED, av_color_transfer_name);
  KeepKnown(matrix, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED, av_color_space_name);
  KeepKnown(t.color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED, av_color_range_name);
  KeepKnown(t.chroma_location, AVCHROMA_LOC_NB, AVCHROMA_LOC_UNSPECIFIED, av_chroma_location_name);
}

}  // namespace ovalith::video
