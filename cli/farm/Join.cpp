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
  const int fd = *static_cast<int*>(opaque);
  return WriteAll(fd, buf, static_cast<size_t>(size)) == 0 ? size : AVERROR(EIO);
}
int64_t Seek(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence == AVSEEK_SIZE) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, at, SEEK_SET);
    return end;
  }
  const off_t r = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : r;
}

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

}  // namespace

void JoinSegments(const Job& job) {
  for (const Part& p : job.parts)
    if (std::error_code ec; !fs::exists(job.Path(p.segment), ec))
      throw RunError("segment " + Quoted(job.Path(p.segment)) + " (frames " +
                     std::to_string(p.first) + "-" + std::to_string(p.last) +
                     ") is missing: `ovalith farm resume " + job.dir + "` renders it again");
  // A link counts, even one that leads nowhere: the clip would land where it leads.
  if (std::error_code ec; fs::exists(fs::symlink_status(job.out, ec)) && !job.force)
    throw RunError("OUT " + Quoted(job.out) + " exists (submit with --force to replace it)");
  // OUT checked again as submit checked it, before its temporary is made: since then it may
  // have become a folder or a link to a file the join reads, or lost its folder. That fails
  // the join, not its command line: a RunError.
  try {
    WritePlan writes;
    writes.Input(job.in);
    for (const Part& p : job.parts) writes.Input(job.Path(p.segment));
    writes.File(job.out, "OUT", job.force);
  } catch (const UsageError& e) {
    throw RunError(e.what());
  }

  // The source's rate and start, from which the render reckoned each segment's shift.
  const video::Reader source(job.in, 1);
  const video::ClipInfo& clip = source.info();
  const AVRational rate =
      clip.frameRate.num > 0 && clip.frameRate.den > 0 ? clip.frameRate : AVRational{24, 1};
  const std::int64_t startPts = clip.startPts == AV_NOPTS_VALUE ? 0 : clip.startPts;
  std::vector<AVRational> sourceBase{clip.timeBase};
  for (const video::KeptStream& k : clip.kept)
    sourceBase.push_back(source.stream(k.index)->time_base);
  // How far the render shifted the part starting at FIRST, in time base TB.
  const auto shift = [&](long long first, AVRational tb) {
    const double start = static_cast<double>(first) / av_q2d(rate);
    return av_rescale_q(std::llround(start * 1e6), {1, 1000000}, tb) +
           av_rescale_q(startPts, clip.timeBase, tb);
  };

  TempFile temp(job.out);
  Output out;
  const std::string& first = job.Path(job.parts.front().segment);
  Input head = Open(first, "segment");
  const std::size_t streams = std::min<std::size_t>(head->nb_streams, sourceBase.size());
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
  int fd = temp.fd();
  auto* buffer = static_cast<unsigned char*>(av_malloc(1 << 16));
  out.io = avio_alloc_context(buffer, 1 << 16, 1, &fd, nullptr, WritePacket, Seek);
  if (!out.io) throw RunError("OUT " + Quoted(job.out) + ": out of memory");
  out.fmt->pb = out.io;
  out.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (const int err = avformat_write_header(out.fmt, nullptr); err < 0)
    throw RunError("OUT " + Quoted(job.out) + " cannot be started (" + AvError(err) + ")");

  // The video comes from the segments, one after the other; the other streams straight from
  // IN, over the frames' time as the render selects them, so that no packet is cut at a seam
  // and none passes through a segment's rounding of its start.
  AVPacket* video = av_packet_alloc();
  AVPacket* other = av_packet_alloc();
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> holdVideo(video,
                                                           [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> holdOther(other,
                                                           [](AVPacket* p) { av_packet_free(&p); });
  std::size_t k = 0;
  Input seg = std::move(head);
  std::string segPath = first;
  std::int64_t lastVideoDts = AV_NOPTS_VALUE;
  // The next video packet, its times in OUT's time base; false after the last segment.
  const auto nextVideo = [&]() -> bool {
    for (;;) {
      const int got = av_read_frame(seg.get(), video);
      if (got == AVERROR_EOF) {
        if (++k == job.parts.size()) return false;
        segPath = job.Path(job.parts[k].segment);
        seg = Open(segPath, "segment");
        if (seg->nb_streams < 1 ||
            seg->streams[0]->codecpar->codec_id != out.fmt->streams[0]->codecpar->codec_id)
          throw RunError("segment " + Quoted(segPath) +
                         " differs from the first in its video codec");
        continue;
      }
      if (got < 0)
        throw RunError("segment " + Quoted(segPath) + " cannot be read (" + AvError(got) + ")");
      if (video->stream_index != 0) {
        av_packet_unref(video);
        continue;
      }
      const AVRational tb = seg->streams[0]->time_base;
      const std::int64_t by =
          av_rescale_q(shift(job.parts[k].first, clip.timeBase) -
                           (job.trimmed ? shift(job.parts.front().first, clip.timeBase) : 0),
                       clip.timeBase, tb);
      if (video->pts != AV_NOPTS_VALUE) video->pts += by;
      if (video->dts != AV_NOPTS_VALUE) video->dts += by;
      av_packet_rescale_ts(video, tb, out.fmt->streams[0]->time_base);
      // Matroska keeps no decoding times: the first packets of a segment may come without.
      if (video->dts == AV_NOPTS_VALUE)
        video->dts = lastVideoDts == AV_NOPTS_VALUE ? video->pts : lastVideoDts + 1;
      // Decoding order never goes back across a seam.
      if (video->dts != AV_NOPTS_VALUE && lastVideoDts != AV_NOPTS_VALUE &&
          video->dts <= lastVideoDts) {
        video->dts = lastVideoDts + 1;
        if (video->pts != AV_NOPTS_VALUE && video->pts < video->dts) video->pts = video->dts;
      }
      if (video->dts != AV_NOPTS_VALUE) lastVideoDts = video->dts;
      return true;
    }
  };

  // A reader of its own, from the start (the clip reader has read ahead).
  const Input input = Open(job.in, "IN");
  AVFormatContext* src = input.get();
  const AVStream* vs = source.stream(clip.videoIndex);
  std::vector<int> outOf(src->nb_streams, -1);
  for (std::size_t i = 1; i < streams; ++i) outOf[clip.kept[i - 1].index] = static_cast<int>(i);
  const double start = static_cast<double>(job.first) / av_q2d(rate);
  const double end = static_cast<double>(job.last + 1) / av_q2d(rate);
  std::vector<std::int64_t> lastDts(src->nb_streams, AV_NOPTS_VALUE);
  bool othersDone = streams == 1;
  const auto nextOther = [&]() -> bool {
    for (;;) {
      const int got = av_read_frame(src, other);
      if (got < 0) return false;
      const int o = outOf[other->stream_index];
      const AVStream* st = src->streams[other->stream_index];
      std::int64_t& last = lastDts[other->stream_index];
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
                                       static_cast<double>(startPts) * av_q2d(vs->time_base);
      if (job.trimmed && (seconds < start - 1e-9 || seconds >= end - 1e-9)) {
        av_packet_unref(other);
        continue;
      }
      if (job.trimmed) {
        const std::int64_t by = shift(job.first, st->time_base);
        if (other->pts != AV_NOPTS_VALUE) other->pts -= by;
        if (other->dts != AV_NOPTS_VALUE) other->dts -= by;
      }
      av_packet_rescale_ts(other, st->time_base, out.fmt->streams[o]->time_base);
      other->stream_index = o;
      return true;
    }
  };

  bool haveVideo = nextVideo();
  bool haveOther = !othersDone && nextOther();
  const auto write = [&](AVPacket* p) {
    p->pos = -1;
    if (const int err = av_interleaved_write_frame(out.fmt, p); err < 0)
      throw RunError("OUT " + Quoted(job.out) + " cannot be written (" + AvError(err) +
                     ", stream " + std::to_string(p->stream_index) + " at " +
                     std::to_string(p->dts) + ")");
  };
  const auto when = [&](const AVPacket* p) {
    return p->dts != AV_NOPTS_VALUE ? p->dts : p->pts == AV_NOPTS_VALUE ? 0 : p->pts;
  };
  while (haveVideo || haveOther) {
    const bool takeVideo =
        haveVideo &&
        (!haveOther || av_compare_ts(when(video), out.fmt->streams[0]->time_base, when(other),
                                     out.fmt->streams[other->stream_index]->time_base) <= 0);
    if (takeVideo) {
      write(video);
      haveVideo = nextVideo();
    } else {
      write(other);
      haveOther = nextOther();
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
