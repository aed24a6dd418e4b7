// Writing a clip: the temporary file and its I/O, the video stream and its encoder, the streams
// copied, the metadata, frames and packets into the muxer, and the commit onto the target.
#include "cli/video/ClipWriter.h"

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
#include "cli/files/WritePlan.h"
#include "cli/video/ClipAudio.h"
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

struct WriterIo {
  static int Read(void* opaque, uint8_t* buf, int size) {
    auto* w = static_cast<Writer*>(opaque);
    const int n = ReadForAvio(w->fd_, buf, size);
    if (n < 0 && n != AVERROR_EOF) w->ioError_ = n;
    return n;
  }
  static int Write(void* opaque, uint8_t* buf, int size) {
    auto* w = static_cast<Writer*>(opaque);
    if (const int err = WriteAll(w->fd_, buf, static_cast<size_t>(size)))
      return w->ioError_ = AVERROR(err);
    return size;
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* w = static_cast<Writer*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      return ::fstat(w->fd_, &st) == 0 ? st.st_size : AVERROR(errno);
    }
    const off_t at = ::lseek(w->fd_, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }
};

namespace {

// The encoder's time base. Most encoders take the source's own, so that the frames keep their
// timestamps exactly; MPEG-1/2 and H.261/H.263 code the frame rate itself in the stream and
// take only 1/rate, and MPEG-4 Part 2 takes no denominator above 16 bits. MXF describes its
// edit units by the frame rate, so every stream in it counts frames.
AVRational EncoderTimeBase(AVCodecID id, const VideoSpec& spec, const AVOutputFormat* container) {
  const bool perFrame =
      std::string(container->name).rfind("mxf", 0) == 0 || id == AV_CODEC_ID_MPEG1VIDEO ||
      id == AV_CODEC_ID_MPEG2VIDEO || id == AV_CODEC_ID_H261 || id == AV_CODEC_ID_H263 ||
      id == AV_CODEC_ID_H263P || (id == AV_CODEC_ID_MPEG4 && spec.timeBase.den > 65535);
  if (perFrame && spec.frameRate.num > 0 && spec.frameRate.den > 0) return av_inv_q(spec.frameRate);
  return spec.timeBase;
}

}  // namespace

Writer::Writer(const std::string& target, bool force, const WritePlan& writes,
               const VideoSpec& spec, const EncoderChoice& choice, unsigned threads)
    : target_(target), force_(force) {
  const LogScope logging(&log_);
  // A refusal below leaves through the constructor, which runs no destructor: the temporary
  // is removed here.
  try {
    ClaimTarget(writes);
    Open(spec, choice, threads);
  } catch (...) {
    Close();
    throw;
  }
}

// The video encoder for SPEC, opened; SLICES, where above 0, fixes FFV1's slice count. The
// error of avcodec_open2 where the encoder refuses (the context is then made again on a retry).
int Writer::OpenEncoder(const VideoSpec& spec, const EncoderChoice& choice, unsigned threads,
                        int slices) {
  const std::string& target = target_;
  avcodec_free_context(&enc_);
  enc_ = avcodec_alloc_context3(choice.codec);
  if (!enc_) throw RunError("out of memory writing " + Quoted(target));
  enc_->opaque = &log_;
  enc_->width = spec.width;
  enc_->height = spec.height;
  enc_->pix_fmt = choice.pixFmt;
  enc_->time_base = EncoderTimeBase(choice.codec->id, spec, fmt_->oformat);
  enc_->framerate = spec.frameRate;
  enc_->sample_aspect_ratio = spec.sampleAspect;
  enc_->field_order = spec.fieldOrder;
  const PixelLayout outLayout = LayoutOf(choice.pixFmt);
  enc_->color_primaries = spec.tags.primaries;
  enc_->color_trc = spec.tags.transfer;
  enc_->colorspace = outLayout.isRgb ? AVCOL_SPC_RGB : spec.tags.matrix;
  enc_->color_range = spec.tags.range;
  enc_->chroma_sample_location = spec.tags.chromaLocation;
  enc_->thread_count = static_cast<int>(std::clamp(threads, 1u, 16u));
  // An encoder that threads itself (x264, x265, SVT-AV1, libvpx) picks its own count where it
  // may have every core, as FFmpeg's own transcode lets it: x264 runs 1.5 threads a core, and
  // a 1080p H.264 render took 6 % longer on one a core.
  if ((choice.codec->capabilities & AV_CODEC_CAP_OTHER_THREADS) &&
      threads >= std::min(std::max(1u, std::thread::hardware_concurrency()), 16u))
    enc_->thread_count = 0;
  if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* opts = nullptr;
  for (const auto& [name, value] : choice.options)
    av_dict_set(&opts, name.c_str(), value.c_str(), 0);
  if (slices > 0) av_dict_set_int(&opts, "slices", slices, 0);
  if (choice.bitRate > 0) enc_->bit_rate = choice.bitRate;
  if (choice.qscale >= 0) {
    enc_->flags |= AV_CODEC_FLAG_QSCALE;
    enc_->global_quality = FF_QP2LAMBDA * choice.qscale;
  }
  TakeLog();
  const int rc = avcodec_open2(enc_, choice.codec, &opts);
  av_dict_free(&opts);
  return rc;
}

// The plan's check of the clip's target before anything is written (UsageError when it exists
// and FORCE is off, or names what may not be overwritten), and the temporary it is written to,
// created beside it.
void Writer::ClaimTarget(const WritePlan& writes) {
  writes.Check(target_, "OUT", force_);
  WithWriteErrors(target_, [&] { file_ = std::make_unique<TempFile>(target_); });
  fd_ = file_->fd();
}

void Writer::Open(const VideoSpec& spec, const EncoderChoice& choice, unsigned threads) {
  const std::string& target = target_;

  if (avformat_alloc_output_context2(&fmt_, nullptr, nullptr, target.c_str()) < 0 || !fmt_)
    throw UsageError("cannot write " + Quoted(target) + ": no video container for its extension");
  fmt_->opaque = &log_;
  auto* buffer = static_cast<unsigned char*>(av_malloc(1 << 16));
  io_ =
      avio_alloc_context(buffer, 1 << 16, 1, this, WriterIo::Read, WriterIo::Write, WriterIo::Seek);
  if (!io_) {
    av_free(buffer);
    throw RunError("out of memory writing " + Quoted(target));
  }
  io_->seekable = AVIO_SEEKABLE_NORMAL;
  fmt_->pb = io_;
  fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;

  frameTimeBase_ = spec.timeBase;
  int rc = OpenEncoder(spec, choice, threads, 0);
  // FFV1 finds no way to cut a frame of a few pixels into the slices of several threads; one
  // slice holds any frame.
  if (rc == AVERROR(ENOSYS) && choice.codec->id == AV_CODEC_ID_FFV1)
    rc = OpenEncoder(spec, choice, threads, 1);
  if (rc < 0)
    throw RunError("cannot write " + Quoted(target) + ": the " + choice.codec->name +
                   " encoder refused " + std::to_string(spec.width) + "x" +
                   std::to_string(spec.height) + " " + av_get_pix_fmt_name(choice.pixFmt) + " (" +
                   Why(rc) + "); try another --codec, --profile or --pix-fmt");
  videoOut_ = avformat_new_stream(fmt_, nullptr);
  avcodec_parameters_from_context(videoOut_->codecpar, enc_);
  videoOut_->time_base = enc_->time_base;
  videoOut_->avg_frame_rate = spec.frameRate;
  videoOut_->sample_aspect_ratio = spec.sampleAspect;
  if (!spec.timecode.empty())
    av_dict_set(&videoOut_->metadata, "timecode", spec.timecode.c_str(), 0);
  if (spec.displayMatrix) {
    const size_t size = sizeof *spec.displayMatrix;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
    AVPacketSideData* sd = av_packet_side_data_new(&videoOut_->codecpar->coded_side_data,
                                                   &videoOut_->codecpar->nb_coded_side_data,
                                                   AV_PKT_DATA_DISPLAYMATRIX, size, 0);
    std::uint8_t* data = sd ? sd->data : nullptr;
#else
    std::uint8_t* data = av_stream_new_side_data(videoOut_, AV_PKT_DATA_DISPLAYMATRIX, size);
#endif
    if (!data) throw RunError("out of memory writing " + Quoted(target));
    std::memcpy(data, spec.displayMatrix->data(), size);
    hasDisplayMatrix_ = true;
  }
  pkt_ = av_packet_alloc();
}

Writer::~Writer() {
  const LogScope logging(&log_);
  Close();
}

void Writer::Close() {
  audio_.clear();
  av_packet_free(&pkt_);
  avcodec_free_context(&enc_);
  if (fmt_) avformat_free_context(fmt_);
  fmt_ = nullptr;
  if (io_) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  fd_ = -1;
  file_.reset();  // an uncommitted temporary is removed with it
}

void Writer::AddCopiedStream(const AVStream* in, const std::string& description) {
  const int ok = avformat_query_codec(fmt_->oformat, in->codecpar->codec_id, FF_COMPLIANCE_NORMAL);
  if (ok == 0)
    throw UsageError("cannot write " + Quoted(target_) + ": the " + fmt_->oformat->name +
                     " container cannot hold the " + description +
                     " of the input, which is copied untouched; choose a container that holds "
                     "it (.mkv holds most, .mov many)" +
                     (in->codecpar->codec_type == AVMEDIA_TYPE_AUDIO
                          ? std::string(", or encode it with --audio-codec aac")
                          : std::string()));
  AVStream* out = avformat_new_stream(fmt_, nullptr);
  avcodec_parameters_copy(out->codecpar, in->codecpar);
  out->codecpar->codec_tag = 0;
  out->time_base = in->time_base;
  out->disposition = in->disposition;
  av_dict_copy(&out->metadata, in->metadata, 0);
  av_dict_set(&out->metadata, "DURATION", nullptr, 0);
  copied_.push_back({in->index, out});
}

void Writer::CopyMetadata(const AVDictionary* container, const AVDictionary* video) {
  av_dict_copy(&fmt_->metadata, container, 0);
  av_dict_copy(&videoOut_->metadata, video, AV_DICT_DONT_OVERWRITE);
  // What describes the old encoding does not describe this one.
  for (AVDictionary** d : {&fmt_->metadata, &videoOut_->metadata})
    for (const char* key : {"encoder", "DURATION", "duration", "major_brand", "minor_version",
                            "compatible_brands", "creation_time"})
      av_dict_set(d, key, nullptr, 0);
}

void Writer::Begin() {
  const LogScope logging(&log_);
  TakeLog();
  const int rc = avformat_write_header(fmt_, nullptr);
  if (rc < 0) {
    const std::string why = Why(rc);
    if (ioError_)
      throw RunError("writing " + Quoted(target_) + " failed (" + AvError(ioError_) +
                     "): check the free space and permissions of its folder");
    throw UsageError("cannot write " + Quoted(target_) + ": the " + fmt_->oformat->name +
                     " container refused the streams (" + why +
                     "); choose another container or --codec");
  }
  begun_ = true;
}

void Writer::Write(AVPacket* pkt) {
  const int rc = av_interleaved_write_frame(fmt_, pkt);
  if (rc < 0)
    throw RunError("writing " + Quoted(target_) + " failed (" +
                   (ioError_ ? AvError(ioError_) : Why(rc)) +
                   "): check the free space and permissions of its folder");
}

void Writer::Drain(bool flush) {
  for (;;) {
    const int rc = avcodec_receive_packet(enc_, pkt_);
    if (rc == AVERROR(EAGAIN) || (flush && rc == AVERROR_EOF)) return;
    if (rc < 0)
      throw RunError("the " + std::string(enc_->codec->name) + " encoder failed (" + Why(rc) +
                     ") writing " + Quoted(target_));
    pkt_->stream_index = videoOut_->index;
    av_packet_rescale_ts(pkt_, enc_->time_base, videoOut_->time_base);
    Write(pkt_);
  }
}

void Writer::WriteFrame(AVFrame* frame) {
  const LogScope logging(&log_);
  if (av_cmp_q(frameTimeBase_, enc_->time_base) != 0) {
    // Onto the encoder's clock of one tick a frame; a source whose frames come closer than a
    // frame apart would land two on one tick, and encoders want rising timestamps.
    frame->pts = av_rescale_q(frame->pts, frameTimeBase_, enc_->time_base);
    if (lastPts_ != INT64_MIN && frame->pts <= lastPts_) frame->pts = lastPts_ + 1;
  }
  lastPts_ = frame->pts;
  const int rc = avcodec_send_frame(enc_, frame);
  if (rc < 0)
    throw RunError("the " + std::string(enc_->codec->name) + " encoder failed (" + Why(rc) +
                   ") writing " + Quoted(target_));
  Drain(false);
}

void Writer::WritePacket(AVPacket* packet, const AVStream* in) {
  const LogScope logging(&log_);
  for (const auto& a : audio_) {
    if (a->index != in->index) continue;
    const int rc = avcodec_send_packet(a->dec, packet);
    // A packet the decoder refuses is damage the reader has already said; the rest plays.
    if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA)
      throw RunError("decoding the " + a->description + " of the input failed (" + Why(rc) + ")");
    EncodeAudio(*a, false);
    return;
  }
  for (const auto& [index, out] : copied_) {
    if (index != in->index) continue;
    packet->stream_index = out->index;
    av_packet_rescale_ts(packet, in->time_base, out->time_base);
    packet->pos = -1;
    Write(packet);
    return;
  }
}

void Writer::Commit() {
  const LogScope logging(&log_);
  const int rc = avcodec_send_frame(enc_, nullptr);
  if (rc < 0 && rc != AVERROR_EOF)
    throw RunError("the encoder failed finishing " + Quoted(target_) + " (" + Why(rc) + ")");
  Drain(true);
  for (const auto& a : audio_) {
    avcodec_send_packet(a->dec, nullptr);
    EncodeAudio(*a, true);
  }
  if (av_write_trailer(fmt_) < 0 || (avio_flush(io_), ioError_ != 0) || io_->error < 0)
    throw RunError("writing " + Quoted(target_) + " failed (" +
                   AvError(ioError_ ? ioError_ : io_->error) +
                   "): check the free space and permissions of its folder");
  ReadBack();
  WithWriteErrors(target_, [&] { file_->Commit(force_); });
  committed_ = true;
}

}  // namespace ovalith::video
