// Reading a clip's packets and decoding its frames: frames conformed to the declared size,
// damage skipped and said (capped per stream), a cut-off end told from a complete one, seeking
// and rewinding.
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
#include "cli/video/ClipReader.h"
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

// Warnings per stream before the rest of its damage is only counted.
constexpr int kWarningsPerStream = 5;

// Decoder failures that no later frame recovers from: every frame would fail the same way.
bool Fatal(int rc) {
  return rc == AVERROR(ENOMEM) || rc == AVERROR_PATCHWELCOME || rc == AVERROR(ENOSYS) ||
         rc == AVERROR_BUG || rc == AVERROR_BUG2 || rc == AVERROR_DECODER_NOT_FOUND;
}

std::string StreamName(const AVStream* st) {
  const char* type = av_get_media_type_string(st->codecpar->codec_type);
  return std::string(type ? type : "data") + " stream #" + std::to_string(st->index);
}

}  // namespace

double Reader::Seconds(std::int64_t ts, AVRational tb) const {
  if (ts == AV_NOPTS_VALUE) return NAN;
  const AVStream* vs = fmt_->streams[info_.videoIndex];
  const double origin = info_.startPts == AV_NOPTS_VALUE
                            ? 0
                            : static_cast<double>(info_.startPts) * av_q2d(vs->time_base);
  return static_cast<double>(ts) * av_q2d(tb) - origin;
}

void Reader::Warn(int stream, double at, const std::string& what) {
  const int said = warnings_[stream]++;
  if (said > kWarningsPerStream) return;
  const std::string name = StreamName(fmt_->streams[stream]);
  if (said == kWarningsPerStream) {
    std::fprintf(stderr,
                 "ovalith: warning: '%s': %s has more damage; it is skipped without "
                 "further warnings\n",
                 path_.c_str(), name.c_str());
    return;
  }
  char when[48] = "";
  if (std::isfinite(at)) std::snprintf(when, sizeof when, " at %.3f s", at);
  std::fprintf(stderr, "ovalith: warning: '%s': %s is damaged%s: %s\n", path_.c_str(), name.c_str(),
               when, what.c_str());
}

void Reader::FrameFailed(int rc, std::int64_t ts, const char* what) {
  const std::string why = Why(rc);
  if (rc == AVERROR(ENOMEM))
    throw RunError("out of memory decoding frame " + std::to_string(decoded_) + " of " +
                   Quoted(path_));
  if (Fatal(rc))
    throw RunError(Quoted(path_) + ": frame " + std::to_string(decoded_) + " cannot be decoded (" +
                   why + "): this FFmpeg's " + dec_->codec->name +
                   " decoder does not support it; convert the clip with a tool that reads it, "
                   "e.g. to ProRes or FFV1");
  ++lost_;
  lastFailure_ = why;
  Warn(info_.videoIndex, Seconds(ts, fmt_->streams[info_.videoIndex]->time_base),
       std::string(what) + " (" + why + "); it is skipped");
}

// Scaling to the declared size: everything after the reader (the layer, the worlds, the
// encoder) is made for that one size.
void Reader::Conform(AVFrame* frame) {
  const auto fmt = static_cast<AVPixelFormat>(frame->format);
  if (!resized_) {
    resized_ = true;
    std::fprintf(stderr,
                 "ovalith: '%s': frame %lld is %dx%d, not %dx%d as the clip declares; frames of "
                 "another size are scaled to %dx%d\n",
                 path_.c_str(), static_cast<long long>(decoded_), frame->width, frame->height,
                 info_.width, info_.height, info_.width, info_.height);
  }
  conform_ =
      sws_getCachedContext(conform_, frame->width, frame->height, fmt, info_.width, info_.height,
                           fmt, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  if (!conform_)
    throw RunError(Quoted(path_) + ": frame " + std::to_string(decoded_) + " is " +
                   std::to_string(frame->width) + "x" + std::to_string(frame->height) +
                   ", not the " + std::to_string(info_.width) + "x" + std::to_string(info_.height) +
                   " the clip declares, and cannot be scaled to it");
  AVFrame* scaled = av_frame_alloc();
  if (!scaled) throw RunError("out of memory for a video frame");
  try {
    AllocFrame(scaled, fmt, info_.width, info_.height);
  } catch (...) {
    av_frame_free(&scaled);
    throw;
  }
  sws_scale(conform_, frame->data, frame->linesize, 0, frame->height, scaled->data,
            scaled->linesize);
  av_frame_copy_props(scaled, frame);
  av_frame_unref(frame);
  av_frame_move_ref(frame, scaled);
  av_frame_free(&scaled);
}

bool Reader::Receive(AVFrame* frame) {
  for (;;) {
    const int rc = avcodec_receive_frame(dec_, frame);
    if (rc == AVERROR(EAGAIN)) return false;
    if (rc == AVERROR_EOF) {
      done_ = true;
      return false;
    }
    if (rc < 0) {
      // A frame-threaded decoder reports a frame several packets after it was sent: the time
      // is the one after the last frame that came out.
      const AVStream* vs = fmt_->streams[info_.videoIndex];
      std::int64_t at = lastVideoTs_;
      if (lastPts_ != AV_NOPTS_VALUE && info_.frameRate.num > 0)
        at = lastPts_ + av_rescale_q(1, av_inv_q(info_.frameRate), vs->time_base);
      FrameFailed(rc, at, "a frame could not be decoded");
      continue;
    }
    KeepKnownTags(*frame, frame->colorspace);
    frame->pts = frame->best_effort_timestamp;
    // A raw stream's frames carry no time: each comes a frame after the last, at the clip's
    // rate (one tick of a time base as fine as 1/1200000 would put every frame at 0).
    if (frame->pts == AV_NOPTS_VALUE) {
      const AVStream* vs = fmt_->streams[info_.videoIndex];
      const std::int64_t step =
          info_.frameRate.num > 0 && info_.frameRate.den > 0
              ? std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(info_.frameRate), vs->time_base))
              : 1;
      frame->pts = lastPts_ == AV_NOPTS_VALUE ? 0 : lastPts_ + step;
    }
    lastPts_ = frame->pts;
    // A frame the decoder patched up from its neighbours is kept, as a player shows it.
    if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT))
      Warn(info_.videoIndex, Seconds(frame->pts, fmt_->streams[info_.videoIndex]->time_base),
           "a frame decoded with errors; it is kept, its damaged parts filled in from what "
           "surrounds them");
    if (frame->width != info_.width || frame->height != info_.height) Conform(frame);
    if (!seeked_ && decoded_ == 0 && firstPts_ == AV_NOPTS_VALUE) firstPts_ = frame->pts;
    if (numberPending_) {
      // The first frame after a seek: its number from its time, counted from the first
      // frame's (which may come a frame or more after the stream's start: an AVI of MPEG-4
      // with B-frames starts at 1).
      numberPending_ = false;
      const AVStream* vs = fmt_->streams[info_.videoIndex];
      const double at = Seconds(frame->pts, vs->time_base) -
                        (firstPts_ == AV_NOPTS_VALUE ? 0 : Seconds(firstPts_, vs->time_base));
      if (seeked_ && info_.frameRate.num > 0 && std::isfinite(at) && at > 0)
        decoded_ = std::llround(at * av_q2d(info_.frameRate));
    }
    ++decoded_;
    return true;
  }
}

bool Reader::SeekTs(std::int64_t ts) {
  const LogScope logging(&log_);
  if (av_seek_frame(fmt_, info_.videoIndex, ts, AVSEEK_FLAG_BACKWARD) < 0) return false;
  avcodec_flush_buffers(dec_);
  flushing_ = done_ = false;
  lastPts_ = lastVideoTs_ = AV_NOPTS_VALUE;
  std::fill(lastDts_.begin(), lastDts_.end(), AV_NOPTS_VALUE);
  std::fill(inDamage_.begin(), inDamage_.end(), false);
  decoded_ = lost_ = 0;
  numberPending_ = true;
  return true;
}

bool Reader::Seek(double seconds) {
  // A demuxer without a seek of its own (a raw stream: .h264, .hevc, .m4v) builds its index as
  // it reads, and a seek past what it has read lands after every key frame, where nothing
  // decodes: such a clip is read from its start.
  if (fmt_->iformat->flags & AVFMT_GENERIC_INDEX) return false;
  // Frames after the seek are numbered from the first frame's time: it is read once first.
  if (firstPts_ == AV_NOPTS_VALUE && !FindFirstFrame()) return false;
  const AVStream* vs = fmt_->streams[info_.videoIndex];
  const std::int64_t origin = info_.startPts == AV_NOPTS_VALUE ? 0 : info_.startPts;
  const std::int64_t ts =
      origin + av_rescale_q(std::llround(seconds * 1e6), AVRational{1, 1000000}, vs->time_base);
  if (!SeekTs(ts)) return false;
  seeked_ = true;
  return true;
}

bool Reader::FindFirstFrame() {
  if (decoded_ > 0 || seeked_) Rewind();
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  if (!frame || !packet) {
    av_frame_free(&frame);
    av_packet_free(&packet);
    throw RunError("out of memory reading " + Quoted(path_));
  }
  bool failed = false;
  try {
    for (;;) {
      const Got got = Next(frame, packet);
      av_frame_unref(frame);
      av_packet_unref(packet);
      if (got != Got::Packet) break;
    }
  } catch (const RunError&) {
    // The reading proper says what is wrong with the clip.
    failed = true;
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  if (failed || firstPts_ == AV_NOPTS_VALUE) {
    Rewind();
    return false;
  }
  return true;
}

void Reader::Rewind() {
  const std::int64_t origin = info_.startPts == AV_NOPTS_VALUE ? 0 : info_.startPts;
  if (!SeekTs(origin) && !SeekTs(INT64_MIN))
    throw RunError(Quoted(path_) + " cannot be read again from its start; copy or export it again");
  seeked_ = false;
}

// Copied packets go into the output as they are stored; one whose data is known to be cut or
// whose time goes back would plant broken sound, or stop the muxer.
bool Reader::CheckKeptPacket(const AVPacket* p) {
  const int index = p->stream_index;
  const AVStream* st = fmt_->streams[index];
  const std::int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
  std::int64_t& last = lastDts_[index];
  std::string why;
  if (p->flags & AV_PKT_FLAG_CORRUPT) {
    why =
        "a packet was lost (what arrived of it is incomplete); it is left out, so the output "
        "has a gap there";
  } else if (p->dts != AV_NOPTS_VALUE && last != AV_NOPTS_VALUE && p->dts < last) {
    char back[96];
    std::snprintf(back, sizeof back, "a packet's time goes back to %.3f s after %.3f s",
                  Seconds(p->dts, st->time_base), Seconds(last, st->time_base));
    why = std::string(back) + " (data around it was lost); it is left out";
  }
  if (why.empty()) {
    if (p->dts != AV_NOPTS_VALUE) last = p->dts;
    inDamage_[index] = false;
    return true;
  }
  // One loss often spoils several packets in a row (a parser splits what arrived): it is said
  // once.
  if (!inDamage_[index]) Warn(index, Seconds(ts, st->time_base), why);
  inDamage_[index] = true;
  return false;
}

// Containers that hold nothing after their last frame show a cut-off end only by their size.
void Reader::AtEndOfFile() {
  const std::int64_t size = avio_size(fmt_->pb);
  if (size <= 0) return;
  const AVStream* vs = fmt_->streams[info_.videoIndex];
  const std::string demuxer = fmt_->iformat->name;
  if (demuxer == "yuv4mpegpipe" && lastVideoEnd_ > 0 && size > lastVideoEnd_) {
    ++lost_;
    const double at = lastVideoTs_ == AV_NOPTS_VALUE
                          ? NAN
                          : Seconds(lastVideoTs_, vs->time_base) +
                                (info_.frameRate.num > 0 ? 1 / av_q2d(info_.frameRate) : 0);
    Warn(info_.videoIndex, at,
         "the file ends in the middle of a frame (" + std::to_string(size - lastVideoEnd_) +
             " of the " + std::to_string(lastVideoSize_) +
             " bytes a frame takes are there; it is truncated); that frame is lost");
  } else if (demuxer == "mpegts" && size % 188 != 0 && size % 192 != 0 && size % 204 != 0) {
    Warn(info_.videoIndex, Seconds(lastVideoTs_, vs->time_base),
         "the file ends in the middle of a transport packet (it is truncated): the last "
         "frame's data may be incomplete; it is kept as far as it decodes");
  }
}

Reader::Got Reader::Next(AVFrame* frame, AVPacket* packet) {
  const LogScope logging(&log_);
  for (;;) {
    if (Receive(frame)) return Got::Frame;
    if (done_) {
      if (log_.TakeEndedEarly())
        throw RunError(Quoted(path_) + " is truncated: it ends after frame " +
                       std::to_string(decoded_) +
                       " in the middle of its data; copy or export "
                       "it again");
      if (decoded_ == 0 && (lost_ > 0 || packets_ > 0))
        throw RunError(Quoted(path_) + " is damaged: none of its frames can be decoded" +
                       (lastFailure_.empty() ? std::string() : " (" + lastFailure_ + ")") +
                       "; re-export it");
      if (decoded_ == 0)
        throw RunError(Quoted(path_) + " holds no video frame: its video stream #" +
                       std::to_string(info_.videoIndex) + " is empty; give a clip with frames");
      if (info_.framesDeclared && !(seeked_ && info_.variableRate) &&
          decoded_ + lost_ < info_.frames)
        throw RunError(Quoted(path_) + " is truncated: " + std::to_string(decoded_) + " of its " +
                       std::to_string(info_.frames) +
                       " frames could be read; copy or export it again");
      for (unsigned i = 0; i < warnings_.size(); ++i)
        if (warnings_[i] > kWarningsPerStream + 1)
          std::fprintf(stderr, "ovalith: warning: '%s': %s was damaged in %d places in all\n",
                       path_.c_str(), StreamName(fmt_->streams[i]).c_str(), warnings_[i]);
      return Got::End;
    }
    if (flushing_) {
      // The decoder was told the stream ended: it hands out what it holds, then EOF.
      continue;
    }
    const int rc = av_read_frame(fmt_, pkt_);
    if (rc == AVERROR_EOF) {
      AtEndOfFile();
      avcodec_send_packet(dec_, nullptr);
      flushing_ = true;
      continue;
    }
    if (rc < 0)
      throw RunError(Quoted(path_) + " cannot be read after frame " + std::to_string(decoded_) +
                     " (" + Why(rc) + "): it is damaged or truncated; copy or export it again");
    const int index = pkt_->stream_index;
    if (index == info_.videoIndex) {
      lastVideoTs_ = pkt_->pts != AV_NOPTS_VALUE ? pkt_->pts : pkt_->dts;
      lastVideoEnd_ = pkt_->pos >= 0 ? pkt_->pos + pkt_->size : -1;
      lastVideoSize_ = pkt_->size;
      ++packets_;
      // An incomplete packet still goes to the decoder, which makes what it can of it (a
      // player does the same); the frame's own errors are said when it comes out.
      if (pkt_->flags & AV_PKT_FLAG_CORRUPT)
        Warn(index, Seconds(lastVideoTs_, fmt_->streams[index]->time_base),
             "a packet arrived incomplete (data of it was lost); its frame is decoded as far "
             "as it goes");
      const int sent = avcodec_send_packet(dec_, pkt_);
      av_packet_unref(pkt_);
      if (sent < 0 && sent != AVERROR(EAGAIN))
        FrameFailed(sent, lastVideoTs_, "a frame could not be decoded");
      continue;
    }
    if (index >= 0 && index < static_cast<int>(keep_.size()) && keep_[index]) {
      if (!CheckKeptPacket(pkt_)) {
        av_packet_unref(pkt_);
        continue;
      }
      av_packet_unref(packet);
      av_packet_move_ref(packet, pkt_);
      return Got::Packet;
    }
    av_packet_unref(pkt_);
  }
}

}  // namespace ovalith::video
