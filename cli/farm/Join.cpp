#include "cli/farm/Join.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "cli/files/AtomicFile.h"
#include "cli/files/Errors.h"
#include "cli/files/WritePlan.h"
#include "cli/video/VideoFile.h"

namespace ovalith::farm {
namespace fs = std::filesystem;

namespace {

std::string AvError(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// The pointer arrives by value, so avformat_close_input clears only this local copy.
struct InputCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

Input Open(const std::string& path, const std::string& what) {
  AVFormatContext* f = nullptr;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  const int opened = avformat_open_input(&f, path.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (const int err = opened; err < 0)
    throw RunError(what + " " + Quoted(path) + " cannot be read (" + AvError(err) + ")");
  Input in(f);
  if (const int err = avformat_find_stream_info(f, nullptr); err < 0)
    throw RunError(what + " " + Quoted(path) + " cannot be read (" + AvError(err) + ")");
  return in;
}

// The muxer writes through the temporary's descriptor, so OUT appears only on Commit().
int WritePacket(void* opaque, uint8_t* buf, int size) {
  // OPAQUE is the address of JoinSegments' local descriptor, which must therefore outlive all
  // muxing.
  const int fd = *static_cast<int*>(opaque);
  return WriteAll(fd, buf, static_cast<size_t>(size)) == 0 ? size : AVERROR(EIO);
}
int64_t Seek(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  // A size query, not a move: the end offset is read and the old position restored, so the next
  // write lands where the muxer expects it.
  if (whence == AVSEEK_SIZE) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, at, SEEK_SET);
    return end;
  }
  // AVSEEK_FORCE is a libavformat flag that lseek does not know, so it is masked off.
  const off_t r = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : r;
}

// Owns the muxer and its I/O context, also when an exception leaves JoinSegments early.
// avio_context_free does not free the buffer, so that goes first, and through io->buffer because
// libavformat may have replaced the one it was given.
struct Output {
  AVFormatContext* fmt = nullptr;
  AVIOContext* io = nullptr;
  ~Output() {
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    avformat_free_context(fmt);
  }
};

// The segments the join reads are all there, and OUT is as submit checked it: since then it
// may have become a folder or a link to a file the join reads, or lost its folder. That fails
// the join, not its command line: a RunError.
void CheckJoin(const Job& job) {
  for (const Part& p : job.parts)
    if (std::error_code ec; !fs::exists(job.Path(p.segment), ec))
      throw RunError("segment " + Quoted(job.Path(p.segment)) + " (frames " +
                     std::to_string(p.first) + "-" + std::to_string(p.last) +
                     ") is missing: `ovalith farm resume " + job.dir + "` renders it again");
  // A link counts, even one that leads nowhere: the clip would land where it leads.
  if (std::error_code ec; fs::exists(fs::symlink_status(job.out, ec)) && !job.force)
    throw RunError("OUT " + Quoted(job.out) + " exists (submit with --force to replace it)");
  try {
    WritePlan writes;
    writes.Input(job.in);
    for (const Part& p : job.parts) writes.Input(job.Path(p.segment));
    writes.File(job.out, "OUT", job.force);
  } catch (const UsageError& e) {
    throw RunError(e.what());
  }
}

// The source's rate and start, from which the render reckoned each segment's shift.
struct SourceTimes {
  explicit SourceTimes(const video::ClipInfo& clip)
      : rate(clip.frameRate.num > 0 && clip.frameRate.den > 0 ? clip.frameRate : AVRational{24, 1}),
        startPts(clip.startPts == AV_NOPTS_VALUE ? 0 : clip.startPts),
        timeBase(clip.timeBase) {}
  // How far the render shifted the part starting at FIRST, in time base TB.
  std::int64_t Shift(long long first, AVRational tb) const {
    const double start = static_cast<double>(first) / av_q2d(rate);
    return av_rescale_q(std::llround(start * 1e6), {1, 1000000}, tb) +
           av_rescale_q(startPts, timeBase, tb);
  }
  AVRational rate;
  std::int64_t startPts;
  AVRational timeBase;
};

// OUT's streams as HEAD's (the first segment's) first STREAMS, their tags and side data, and
// its header written through the temporary's descriptor FD.
void StartOutput(Output& out, const Job& job, AVFormatContext* head, std::size_t streams, int* fd) {
  if (const int err = avformat_alloc_output_context2(&out.fmt, nullptr, nullptr, job.out.c_str());
      err < 0 || !out.fmt)
    throw RunError("OUT " + Quoted(job.out) + ": no container for this name (" + AvError(err) +
                   ")");
  // What the demuxer says of the segment's own encoding is the muxer's to write anew.
  const auto copyTags = [](AVDictionary** to, const AVDictionary* from) {
    av_dict_copy(to, from, 0);
    for (const char* key : {"encoder", "DURATION", "duration", "major_brand", "minor_version",
                            "compatible_brands", "creation_time"})
      av_dict_set(to, key, nullptr, 0);
  };
  copyTags(&out.fmt->metadata, head->metadata);
  for (std::size_t i = 0; i < streams; ++i) {
    const AVStream* in = head->streams[i];
    AVStream* st = avformat_new_stream(out.fmt, nullptr);
    if (!st || avcodec_parameters_copy(st->codecpar, in->codecpar) < 0)
      throw RunError("OUT " + Quoted(job.out) + ": out of memory");
    st->codecpar->codec_tag = 0;
    st->time_base = in->time_base;
    st->avg_frame_rate = in->avg_frame_rate;
    st->r_frame_rate = in->r_frame_rate;
    st->sample_aspect_ratio = in->sample_aspect_ratio;
    st->disposition = in->disposition;
    copyTags(&st->metadata, in->metadata);
    for (int s = 0; s < in->nb_side_data; ++s) {
      const AVPacketSideData& sd = in->side_data[s];
      if (uint8_t* d = av_stream_new_side_data(st, sd.type, sd.size))
        std::copy_n(sd.data, sd.size, d);
    }
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(1 << 16));
  out.io = avio_alloc_context(buffer, 1 << 16, 1, fd, nullptr, WritePacket, Seek);
  if (!out.io) {
    av_free(buffer);
    throw RunError("OUT " + Quoted(job.out) + ": out of memory");
  }
  out.fmt->pb = out.io;
  out.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (const int err = avformat_write_header(out.fmt, nullptr); err < 0)
    throw RunError("OUT " + Quoted(job.out) + " cannot be started (" + AvError(err) + ")");
}

struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

Packet NewPacket() {
  Packet p(av_packet_alloc());
  if (!p) throw RunError("out of memory joining the segments");
  return p;
}

// The video from the segments, one after the other, each packet's times moved by its segment's
// shift into OUT's time base, decoding order never going back across a seam.
class SegmentVideo {
 public:
  SegmentVideo(const Job& job, const SourceTimes& times, Input head, const AVStream* outStream)
      : job_(job), times_(times), seg_(std::move(head)), out_(outStream) {
    path_ = job.Path(job.parts.front().segment);
  }
  AVPacket* packet() const { return packet_.get(); }
  // The next packet; false after the last segment.
  bool Next() {
    AVPacket* video = packet_.get();
    for (;;) {
      const int got = av_read_frame(seg_.get(), video);
      if (got == AVERROR_EOF) {
        if (++k_ == job_.parts.size()) return false;
        path_ = job_.Path(job_.parts[k_].segment);
        seg_ = Open(path_, "segment");
        if (seg_->nb_streams < 1 ||
            seg_->streams[0]->codecpar->codec_id != out_->codecpar->codec_id)
          throw RunError("segment " + Quoted(path_) + " differs from the first in its video codec");
        continue;
      }
      if (got < 0)
        throw RunError("segment " + Quoted(path_) + " cannot be read (" + AvError(got) + ")");
      if (video->stream_index != 0) {
        av_packet_unref(video);
        continue;
      }
      const AVRational tb = seg_->streams[0]->time_base;
      const std::int64_t by = av_rescale_q(
          times_.Shift(job_.parts[k_].first, times_.timeBase) -
              (job_.trimmed ? times_.Shift(job_.parts.front().first, times_.timeBase) : 0),
          times_.timeBase, tb);
      if (video->pts != AV_NOPTS_VALUE) video->pts += by;
      if (video->dts != AV_NOPTS_VALUE) video->dts += by;
      av_packet_rescale_ts(video, tb, out_->time_base);
      // Matroska keeps no decoding times: the first packets of a segment may come without.
      if (video->dts == AV_NOPTS_VALUE)
        video->dts = lastDts_ == AV_NOPTS_VALUE ? video->pts : lastDts_ + 1;
      if (video->dts != AV_NOPTS_VALUE && lastDts_ != AV_NOPTS_VALUE && video->dts <= lastDts_) {
        video->dts = lastDts_ + 1;
        if (video->pts != AV_NOPTS_VALUE && video->pts < video->dts) video->pts = video->dts;
      }
      if (video->dts != AV_NOPTS_VALUE) lastDts_ = video->dts;
      return true;
    }
  }

 private:
  const Job& job_;
  const SourceTimes& times_;
  Input seg_;
  const AVStream* out_;
  std::string path_;
  std::size_t k_ = 0;
  std::int64_t lastDts_ = AV_NOPTS_VALUE;
  Packet packet_ = NewPacket();
};

// The other streams straight from IN, read from its start (the clip reader has read ahead),
// over the frames' time as the render selects them, so that no packet is cut at a seam and
// none passes through a segment's rounding of its start.
class SourceStreams {
 public:
  SourceStreams(const Job& job, const SourceTimes& times, const video::Reader& source,
                AVFormatContext* out, std::size_t streams)
      : job_(job), times_(times), input_(Open(job.in, "IN")), out_(out) {
    const video::ClipInfo& clip = source.info();
    AVFormatContext* src = input_.get();
    videoBase_ = source.stream(clip.videoIndex)->time_base;
    outOf_.assign(src->nb_streams, -1);
    for (std::size_t i = 1; i < streams; ++i) outOf_[clip.kept[i - 1].index] = static_cast<int>(i);
    start_ = static_cast<double>(job.first) / av_q2d(times.rate);
    end_ = static_cast<double>(job.last + 1) / av_q2d(times.rate);
    lastDts_.assign(src->nb_streams, AV_NOPTS_VALUE);
  }
  AVPacket* packet() const { return packet_.get(); }
  bool Next() {
    AVFormatContext* src = input_.get();
    AVPacket* other = packet_.get();
    for (;;) {
      if (av_read_frame(src, other) < 0) return false;
      const int o = outOf_[other->stream_index];
      const AVStream* st = src->streams[other->stream_index];
      std::int64_t& last = lastDts_[other->stream_index];
      // As the reader does: damaged packets and ones whose time goes back are left out.
      if (o < 0 || (other->flags & AV_PKT_FLAG_CORRUPT) ||
          (other->dts != AV_NOPTS_VALUE && last != AV_NOPTS_VALUE && other->dts < last)) {
        av_packet_unref(other);
        continue;
      }
      if (other->dts != AV_NOPTS_VALUE) last = other->dts;
      const std::int64_t t = other->pts != AV_NOPTS_VALUE ? other->pts : other->dts;
      const double seconds = t == AV_NOPTS_VALUE
                                 ? 0
                                 : static_cast<double>(t) * av_q2d(st->time_base) -
                                       static_cast<double>(times_.startPts) * av_q2d(videoBase_);
      if (job_.trimmed && (seconds < start_ - 1e-9 || seconds >= end_ - 1e-9)) {
        av_packet_unref(other);
        continue;
      }
      if (job_.trimmed) {
        const std::int64_t by = times_.Shift(job_.first, st->time_base);
        if (other->pts != AV_NOPTS_VALUE) other->pts -= by;
        if (other->dts != AV_NOPTS_VALUE) other->dts -= by;
      }
      av_packet_rescale_ts(other, st->time_base, out_->streams[o]->time_base);
      other->stream_index = o;
      return true;
    }
  }

 private:
  const Job& job_;
  const SourceTimes& times_;
  Input input_;
  AVFormatContext* out_;
  AVRational videoBase_{1, 1};
  std::vector<int> outOf_;
  std::vector<std::int64_t> lastDts_;
  double start_ = 0, end_ = 0;
  Packet packet_ = NewPacket();
};

}  // namespace

void JoinSegments(const Job& job) {
  CheckJoin(job);
  const video::Reader source(job.in, 1);
  const SourceTimes times(source.info());
  const std::size_t kept = source.info().kept.size() + 1;

  TempFile temp(job.out);
  Output out;
  Input head = Open(job.Path(job.parts.front().segment), "segment");
  const std::size_t streams = std::min<std::size_t>(head->nb_streams, kept);
  int fd = temp.fd();
  StartOutput(out, job, head.get(), streams, &fd);

  SegmentVideo video(job, times, std::move(head), out.fmt->streams[0]);
  std::unique_ptr<SourceStreams> others;
  if (streams > 1) others = std::make_unique<SourceStreams>(job, times, source, out.fmt, streams);
  bool haveVideo = video.Next();
  bool haveOther = others && others->Next();
  const auto write = [&](AVPacket* p) {
    p->pos = -1;
    if (const int err = av_interleaved_write_frame(out.fmt, p); err < 0)
      throw RunError("OUT " + Quoted(job.out) + " cannot be written (" + AvError(err) +
                     ", stream " + std::to_string(p->stream_index) + " at " +
                     std::to_string(p->dts) + ")");
  };
  const auto when = [](const AVPacket* p) {
    return p->dts != AV_NOPTS_VALUE ? p->dts : p->pts == AV_NOPTS_VALUE ? 0 : p->pts;
  };
  while (haveVideo || haveOther) {
    const AVPacket* v = video.packet();
    const AVPacket* o = haveOther ? others->packet() : nullptr;
    const bool takeVideo =
        haveVideo &&
        (!haveOther || av_compare_ts(when(v), out.fmt->streams[0]->time_base, when(o),
                                     out.fmt->streams[o->stream_index]->time_base) <= 0);
    if (takeVideo) {
      write(video.packet());
      haveVideo = video.Next();
    } else {
      write(others->packet());
      haveOther = others->Next();
    }
  }
  if (const int err = av_write_trailer(out.fmt); err < 0)
    throw RunError("OUT " + Quoted(job.out) + " cannot be written (" + AvError(err) + ")");
  avio_flush(out.io);
  if (out.io->error < 0)
    throw RunError("OUT " + Quoted(job.out) + " cannot be written (" + AvError(out.io->error) +
                   ")");
  temp.Commit(job.force);
  std::error_code ec;
  fs::remove_all(job.Path("segments"), ec);
}

}  // namespace ovalith::farm
