// The written clip's header read back before it takes the target's name: a container that
// cannot describe the video it was given is refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "cli/video/ClipWriter.h"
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

// Reads the written temporary through its descriptor, at an offset of its own.
struct ReadBackIo {
  int fd;
  std::int64_t at = 0;
  static int Read(void* opaque, uint8_t* buf, int size) {
    auto* r = static_cast<ReadBackIo*>(opaque);
    return ReadForAvio(r->fd, buf, size, &r->at);
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* r = static_cast<ReadBackIo*>(opaque);
    struct stat st {};
    if (::fstat(r->fd, &st) != 0) return AVERROR(errno);
    if (whence & AVSEEK_SIZE) return st.st_size;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET:
        r->at = offset;
        break;
      case SEEK_CUR:
        r->at += offset;
        break;
      case SEEK_END:
        r->at = st.st_size + offset;
        break;
      default:
        return AVERROR(EINVAL);
    }
    return r->at;
  }
};

struct InputCloser {
  AVFormatContext* fmt = nullptr;
  AVIOContext* io = nullptr;
  ~InputCloser() {
    avformat_close_input(&fmt);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

}  // namespace

// A muxer writes some streams it cannot describe (raw video of a layout its header has no code
// for, for one) and reports success; what its own demuxer makes of the header is the test.
void Writer::ReadBack() {
  ReadBackIo source{fd_};
  InputCloser in;
  auto* buffer = static_cast<unsigned char*>(av_malloc(1 << 16));
  in.io = buffer ? avio_alloc_context(buffer, 1 << 16, 0, &source, ReadBackIo::Read, nullptr,
                                      ReadBackIo::Seek)
                 : nullptr;
  in.fmt = avformat_alloc_context();
  if (!in.io || !in.fmt) {
    if (!in.io) av_free(buffer);
    throw RunError("out of memory checking " + Quoted(target_));
  }
  in.fmt->pb = in.io;
  in.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  in.fmt->opaque = &log_;
  const std::string written = std::string(enc_->codec->name) + " " + std::to_string(enc_->width) +
                              "x" + std::to_string(enc_->height) + " " +
                              Name(av_get_pix_fmt_name(enc_->pix_fmt));
  const auto refuse = [&](const std::string& found) {
    throw RunError("cannot write " + Quoted(target_) + ": the " + fmt_->oformat->name +
                   " file written does not read back as " + written + " (" + found +
                   "): the container cannot describe that video; choose another container "
                   "(.mkv and .nut hold most) or another --codec");
  };
  TakeLog();
  // The file name only guides the probe; the data comes through the descriptor.
  int rc = OpenInputFile(&in.fmt, target_);
  if (rc < 0) {
    in.fmt = nullptr;  // freed by the failed open
    refuse("it cannot be opened: " + Why(rc));
  }
  const auto findVideo = [&]() -> AVStream* {
    for (unsigned i = 0; i < in.fmt->nb_streams; ++i)
      if (in.fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return in.fmt->streams[i];
    return nullptr;
  };
  AVStream* video = findVideo();
  if (!video || video->codecpar->format == AV_PIX_FMT_NONE || video->codecpar->width <= 0 ||
      video->codecpar->height <= 0) {
    // Compressed streams state their layout in the frames, and some containers (MPEG program
    // streams) list their streams only as their packets come: a frame is decoded.
    for (unsigned i = 0; i < in.fmt->nb_streams; ++i)
      if (in.fmt->streams[i] != video) in.fmt->streams[i]->discard = AVDISCARD_ALL;
    avformat_find_stream_info(in.fmt, nullptr);
    video = findVideo();
  }
  TakeLog();
  if (!video) refuse("it holds no video stream");
  const AVCodecParameters* p = video->codecpar;
  const auto format = static_cast<AVPixelFormat>(p->format);
  const std::string found = std::string(avcodec_get_name(p->codec_id)) + " " +
                            std::to_string(p->width) + "x" + std::to_string(p->height) + " " +
                            (format == AV_PIX_FMT_NONE ? std::string("of no pixel format")
                                                       : Name(av_get_pix_fmt_name(format)));
  if (p->codec_id != enc_->codec_id || p->width != enc_->width || p->height != enc_->height ||
      format == AV_PIX_FMT_NONE)
    refuse("it reads as " + found);
  // The decoder may hand out the same samples in another order (bgr0 for rgb24, say), or in
  // more bits than were coded (ProRes 4444 decodes to 12 bits); the layout is what must survive.
  const PixelLayout a = LayoutOf(format), b = LayoutOf(enc_->pix_fmt);
  if (a.bits < b.bits || a.isFloat != b.isFloat || a.isRgb != b.isRgb || a.isGray != b.isGray ||
      a.hasAlpha != b.hasAlpha || a.log2ChromaW != b.log2ChromaW || a.log2ChromaH != b.log2ChromaH)
    refuse("it reads as " + found);
  if (hasDisplayMatrix_ && !DisplayMatrixOf(video))
    std::fprintf(stderr,
                 "ovalith: '%s': the %s container does not keep how the picture is turned (the "
                 "input's rotation); .mov and .mp4 keep it\n",
                 target_.c_str(), fmt_->oformat->name);
}

}  // namespace ovalith::video
