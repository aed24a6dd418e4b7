// FFmpeg's log callback and the state it keeps per reader and writer, colour tags and pixel
// layouts described, the head probe and the guarded open of a file the user named.
#include "cli/video/VideoCommon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "cli/files/AtomicFile.h"
#include "cli/files/Errors.h"
#include "cli/files/Paths.h"
#include "cli/module/Keys.h"
#include "headless/FrameRgba.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace ovalith::video {
namespace fs = std::filesystem;

namespace {

// The thread's reader or writer: lines logged from a context that carries no state of its own
// (the I/O layer, the probe's decoders, the scaler) count as its.
thread_local LogState* t_current = nullptr;

bool ShowFfmpegLog() {
  static const bool show = std::getenv("OVALITH_FFMPEG_LOG") != nullptr;
  return show;
}

// The state a context logs to: format and codec contexts carry their reader's or writer's in
// their opaque field (a frame-threaded decoder's copies of its context too).
LogState* StateOf(void* avcl) {
  if (avcl) {
    const AVClass* cls = *static_cast<const AVClass* const*>(avcl);
    void* opaque = nullptr;
    if (cls == avformat_get_class())
      opaque = static_cast<AVFormatContext*>(avcl)->opaque;
    else if (cls == avcodec_get_class())
      opaque = static_cast<AVCodecContext*>(avcl)->opaque;
    if (opaque) return static_cast<LogState*>(opaque);
  }
  return t_current;
}

// FFmpeg's log goes nowhere unless OVALITH_FFMPEG_LOG is set; the last warning or error of each
// reader and writer is kept and quoted in its messages, which say what to do.
extern "C" void KeepLog(void* avcl, int level, const char* fmt, va_list args) {
  LogState* state = StateOf(avcl);
  if (ShowFfmpegLog() && !(state && state->quiet)) {
    va_list copy;
    va_copy(copy, args);
    av_log_default_callback(avcl, level, fmt, copy);
    va_end(copy);
  }
  if (level > AV_LOG_WARNING || !state) return;
  char line[512];
  int prefix = 0;  // no "[demuxer @ 0x...]": the message names the file itself
  av_log_format_line(avcl, level, fmt, args, line, sizeof line, &prefix);
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  if (!s.empty()) state->Keep(std::move(s));
}

}  // namespace

void KeepFfmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(KeepLog); });
}

std::string TakeLog() { return t_current ? t_current->Take() : std::string(); }

std::string Why(int code) {
  std::string why = AvError(code);
  const std::string log = TakeLog();
  if (!log.empty() && log.find(why) == std::string::npos) why += "; " + log;
  return why;
}

const char* Name(const char* s) { return s ? s : "unspecified"; }

void AllocFrame(AVFrame* f, AVPixelFormat fmt, int w, int h) {
  av_frame_unref(f);
  f->format = fmt;
  f->width = w;
  f->height = h;
  if (av_frame_get_buffer(f, 0) < 0) throw RunError("out of memory for a video frame");
}

std::string Extension(const std::string& path) {
  return Lower(fs::path(path).extension().string());
}

std::optional<std::array<std::int32_t, 9>> DisplayMatrixOf(const AVStream* st) {
  const std::uint8_t* data = nullptr;
  size_t size = 0;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
  if (const AVPacketSideData* sd =
          av_packet_side_data_get(st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data,
                                  AV_PKT_DATA_DISPLAYMATRIX)) {
    data = sd->data;
    size = sd->size;
  }
#else
  data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
#endif
  if (!data || size < 9 * sizeof(std::int32_t)) return std::nullopt;
  std::array<std::int32_t, 9> m;
  std::memcpy(m.data(), data, sizeof m);
  return m;
}

void LogState::Keep(std::string line) {
  // Demuxers that meet the end of a cut-off file (Matroska, for one) only warn and end the
  // stream; the warning is what tells a truncated file from a complete one.
  const bool early = line.find("ended prematurely") != std::string::npos ||
                     line.find("runcated") != std::string::npos;
  std::lock_guard<std::mutex> lock(mutex_);
  last_ = std::move(line);
  endedEarly_ = endedEarly_ || early;
}

std::string LogState::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string s;
  s.swap(last_);
  return s;
}

bool LogState::TakeEndedEarly() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(endedEarly_, false);
}

LogScope::LogScope(LogState* state) : previous_(t_current) {
  KeepFfmpegLog();
  t_current = state;
}

LogScope::~LogScope() { t_current = previous_; }

std::string AvError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = "";
  av_strerror(code, buf, sizeof buf);
  return buf;
}

int OpenInputFile(AVFormatContext** fmt, const std::string& path, const AVInputFormat* format) {
  // Demuxers that follow references to other resources.
  static const char* const kReferencing[] = {
      "hls", "dash", "concat", "webm_dash_manifest", "imf", "sdp", "rtsp", "rtp", "sap", "tee"};
  // A demuxer's name may be a comma list of aliases ("mov,mp4,m4a,3gp,3g2,mj2").
  const auto refers = [](const AVInputFormat* f) {
    for (const char* r : kReferencing)
      if (av_match_name(r, f->name)) return true;
    return false;
  };
  // Built once: every other demuxer.
  static const std::string allowed = [&] {
    std::string list;
    void* it = nullptr;
    while (const AVInputFormat* f = av_demuxer_iterate(&it)) {
      if (refers(f)) continue;
      if (!list.empty()) list += ',';
      list += f->name;
    }
    return list;
  }();
  // Told apart from a damaged file before the open, whose refusal would only list the
  // demuxers allowed. The probe reads the file's first bytes, as the open's own probe does.
  if (!format) {
    const HeadProbe probe = ProbeHead(path, 4096);
    if (const AVInputFormat* f = probe.format; f && probe.score > 0 && refers(f))
      throw RunError(Quoted(path) + " is a playlist or manifest (" +
                     (f->long_name ? f->long_name : f->name) +
                     "), which names other files or addresses; ovalith reads only a "
                     "self-contained clip: give the clip itself");
  }
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  av_dict_set(&opts, "format_whitelist", allowed.c_str(), 0);
  const int rc = avformat_open_input(fmt, path.c_str(), format, &opts);
  av_dict_free(&opts);
  return rc;
}

bool IsVideoPath(const std::string& path) {
  static const std::set<std::string> kVideo = {
      ".mov",  ".mp4", ".m4v", ".mkv", ".mxf", ".avi", ".webm", ".mpg", ".mpeg", ".ts",
      ".m2ts", ".mts", ".nut", ".y4m", ".flv", ".ogv", ".3gp",  ".wmv", ".dv",   ".mk3d"};
  return kVideo.count(Extension(path)) > 0;
}

std::string ColorSpaceOfTransfer(AVColorTransferCharacteristic transfer) {
  switch (transfer) {
    case AVCOL_TRC_BT709:
    case AVCOL_TRC_SMPTE170M:  // the same curve as BT.709
    case AVCOL_TRC_BT2020_10:
    case AVCOL_TRC_BT2020_12:
      return "Rec709";
    case AVCOL_TRC_IEC61966_2_1:
      return "sRGB";
    case AVCOL_TRC_LINEAR:
      return "linear";
    case AVCOL_TRC_GAMMA22:
      return "Gamma2.2";
    case AVCOL_TRC_GAMMA28:
      return "Gamma2.8";
    default:
      return "";
  }
}

ColorTags TagsOfColorSpace(const std::string& space, ColorTags tags) {
  // Names as OpenImageIO's built-in spaces and the common OpenColorIO configs spell them, with
  // case, spaces and punctuation ignored ("Utility - sRGB - Texture", "Rec.709", "lin_srgb").
  std::string n;
  for (char c : space)
    if (std::isalnum(static_cast<unsigned char>(c)))
      n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto has = [&](const char* part) { return n.find(part) != std::string::npos; };
  tags.primaries = AVCOL_PRI_UNSPECIFIED;
  tags.transfer = AVCOL_TRC_UNSPECIFIED;
  const bool rec709Primaries = has("srgb") || has("rec709") || has("bt709") || n == "linear" ||
                               n == "scenelinear" || has("gamma22") || has("gamma28");
  if (rec709Primaries) tags.primaries = AVCOL_PRI_BT709;
  if (n == "linear" || n == "scenelinear" || has("linsrgb") || has("linrec709") ||
      has("linearsrgb") || has("linearrec709"))
    tags.transfer = AVCOL_TRC_LINEAR;
  else if (has("srgb"))
    tags.transfer = AVCOL_TRC_IEC61966_2_1;
  else if (has("rec709") || has("bt709"))
    tags.transfer = AVCOL_TRC_BT709;
  else if (has("gamma22"))
    tags.transfer = AVCOL_TRC_GAMMA22;
  else if (has("gamma28"))
    tags.transfer = AVCOL_TRC_GAMMA28;
  return tags;
}

std::string DescribeTags(const ColorTags& t) {
  const auto name = [](const char* n, bool unspecified) {
    return unspecified ? std::string("unspecified") : std::string(Name(n));
  };
  std::string s = "primaries " +
                  name(av_color_primaries_name(t.primaries), t.primaries == AVCOL_PRI_UNSPECIFIED) +
                  ", transfer " +
                  name(av_color_transfer_name(t.transfer), t.transfer == AVCOL_TRC_UNSPECIFIED) +
                  ", matrix " +
                  name(av_color_space_name(t.matrix), t.matrix == AVCOL_SPC_UNSPECIFIED) + ", ";
  s += t.range == AVCOL_RANGE_JPEG   ? "full range"
       : t.range == AVCOL_RANGE_MPEG ? "limited range"
                                     : "range unspecified";
  return s;
}

HeadProbe ProbeHead(const std::string& path, size_t bytes) {
  std::vector<std::uint8_t> head(bytes + AVPROBE_PADDING_SIZE, 0);
  HeadProbe probe;
  size_t n = 0;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    probe.read = true;
    n = std::fread(head.data(), 1, bytes, f);
    std::fclose(f);
  }
  AVProbeData pd{};
  pd.filename = path.c_str();
  pd.buf = head.data();
  pd.buf_size = static_cast<int>(n);
  probe.format = av_probe_input_format3(&pd, 1, &probe.score);
  return probe;
}

int ReadForAvio(int fd, std::uint8_t* buf, int size, std::int64_t* at) {
  for (;;) {
    const ssize_t n = at ? ::pread(fd, buf, static_cast<size_t>(size), *at)
                         : ::read(fd, buf, static_cast<size_t>(size));
    if (n > 0) {
      if (at) *at += n;
      return static_cast<int>(n);
    }
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

bool FullRangeFormat(AVPixelFormat fmt) {
  const char* name = av_get_pix_fmt_name(fmt);
  return name && std::strncmp(name, "yuvj", 4) == 0;
}

PixelLayout LayoutOf(AVPixelFormat fmt) {
  PixelLayout l;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
  if (!d) return l;
  l.bits = d->comp[0].depth;
  l.isFloat = d->flags & AV_PIX_FMT_FLAG_FLOAT;
  l.isRgb = d->flags & AV_PIX_FMT_FLAG_RGB;
  l.isGray = !l.isRgb && d->nb_components <= 2;
  l.hasAlpha = d->flags & AV_PIX_FMT_FLAG_ALPHA;
  l.log2ChromaW = d->log2_chroma_w;
  l.log2ChromaH = d->log2_chroma_h;
  return l;
}

Depth DepthOfLayout(const PixelLayout& l) {
  if (l.isFloat) return Depth::F32;
  return l.bits <= 8 ? Depth::U8 : Depth::U16;
}

std::string DescribeLayout(AVPixelFormat fmt) {
  const PixelLayout l = LayoutOf(fmt);
  std::string s;
  if (!l.isRgb && !l.isGray) {
    static const char* const kChroma[3][3] = {
        {"4:4:4", "4:4:0", "?"}, {"4:2:2", "4:2:0", "?"}, {"4:1:1", "?", "4:1:0"}};
    s = std::string(kChroma[std::min(l.log2ChromaW, 2)][std::min(l.log2ChromaH, 2)]) + " ";
  }
  s += l.isFloat ? std::to_string(l.bits) + "-bit float" : std::to_string(l.bits) + "-bit";
  s += l.isRgb ? " RGB" : l.isGray ? " grey" : " YUV";
  if (l.hasAlpha) s += " + alpha";
  return s + " (" + Name(av_get_pix_fmt_name(fmt)) + ")";
}

}  // namespace ovalith::video
