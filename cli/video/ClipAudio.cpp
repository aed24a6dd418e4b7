// A clip's sound encoded again rather than copied (--audio-codec): decoded, resampled to the
// encoder's format, cut into the encoder's frames and muxed with the video.
#include "cli/video/ClipAudio.h"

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

// Builds the whole chain for one input stream: decoder, encoder, converter, FIFO and output
// stream. It joins audio_ only at the end, so a throw on the way frees the codec contexts and
// buffers through AudioEncoder's destructor. The output stream belongs to fmt_, so this has to run
// before the container's header is written.
void Writer::AddEncodedAudio(const AVStream* in, const std::string& codecName, std::int64_t bitrate,
                             const std::string& description) {
  const LogScope logging(&log_);
  const AVCodec* codec = avcodec_find_encoder_by_name(codecName.c_str());
  const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
  const auto fail = [&](const std::string& why) {
    return RunError("the " + description + " cannot be encoded as " + codecName + " (" + why +
                    "); give --audio-codec copy and a container that holds it (.mkv, .mov)");
  };
  if (!codec || codec->type != AVMEDIA_TYPE_AUDIO) throw fail("no such audio encoder");
  if (!decoder) throw fail("no decoder for it in this FFmpeg");
  // Only a definite no (0) is refused; a muxer that cannot tell returns a negative code and
  // passes.
  if (avformat_query_codec(fmt_->oformat, codec->id, FF_COMPLIANCE_NORMAL) == 0)
    throw UsageError("cannot write " + Quoted(target_) + ": the " + fmt_->oformat->name +
                     " container cannot hold " + codec->name + " audio");
  auto a = std::make_unique<AudioEncoder>();
  a->index = in->index;
  a->inTimeBase = in->time_base;
  a->description = description;
  a->dec = avcodec_alloc_context3(decoder);
  a->enc = avcodec_alloc_context3(codec);
  a->decoded = av_frame_alloc();
  a->frame = av_frame_alloc();
  a->pkt = av_packet_alloc();
  if (!a->dec || !a->enc || !a->decoded || !a->frame || !a->pkt)
    throw RunError("out of memory for the audio encoder");
  a->dec->opaque = a->enc->opaque = &log_;
  avcodec_parameters_to_context(a->dec, in->codecpar);
  // The decoder needs the packets' time base to correct timestamps when it trims padding samples.
  a->dec->pkt_timebase = in->time_base;
  int rc = avcodec_open2(a->dec, decoder, nullptr);
  if (rc < 0) throw fail(Why(rc));
  AVCodecContext* enc = a->enc;
  enc->sample_rate = a->dec->sample_rate;
  av_channel_layout_copy(&enc->ch_layout, &a->dec->ch_layout);
  // An unspecified layout carries only a channel count; the default layout for that count stands
  // in, so 2 channels become stereo.
  if (enc->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&enc->ch_layout, enc->ch_layout.nb_channels);
  enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : a->dec->sample_fmt;
  // One tick is one sample, which lets EncodeAudio advance pts by sample counts.
  enc->time_base = {1, enc->sample_rate};
  if (bitrate > 0) enc->bit_rate = bitrate;
  // Has to be set before the encoder opens: the codec headers then land in extradata, which is
  // copied to the stream's parameters below.
  if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  rc = avcodec_open2(enc, codec, nullptr);
  if (rc < 0) throw fail(Why(rc));
  AVChannelLayout inLayout{};
  av_channel_layout_copy(&inLayout, &a->dec->ch_layout);
  if (inLayout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&inLayout, inLayout.nb_channels);
  // Both sides run at the decoder's sample rate, so only the sample format and layout can change
  // here.
  rc = swr_alloc_set_opts2(&a->swr, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &inLayout,
                           a->dec->sample_fmt, a->dec->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  if (rc < 0 || swr_init(a->swr) < 0) throw fail("its samples cannot be converted");
  // The size of 1 is just a start; EncodeAudio grows the FIFO before each write.
  a->fifo = av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, 1);
  if (!a->fifo) throw RunError("out of memory for the audio encoder");
  a->out = avformat_new_stream(fmt_, nullptr);
  if (!a->out) throw RunError("out of memory for the audio stream");
  avcodec_parameters_from_context(a->out->codecpar, enc);
  a->out->time_base = enc->time_base;
  a->out->disposition = in->disposition;
  av_dict_copy(&a->out->metadata, in->metadata, 0);
  // A null value deletes the tag: a copied duration would describe the input's stream, not this
  // one.
  av_dict_set(&a->out->metadata, "DURATION", nullptr, 0);
  audio_.push_back(std::move(a));
}

// Decoded sound into the FIFO, and whole frames (at FLUSH also the last, shorter one) from it
// into the encoder and the file.
void Writer::EncodeAudio(AudioEncoder& a, bool flush) {
  const auto fail = [&](int rc) {
    return RunError("encoding the " + a.description + " of " + Quoted(target_) + " failed (" +
                    Why(rc) + ")");
  };
  // Takes what the decoder has ready from packets the caller sent. Nothing here tells the decoder
  // that the input ended, so the caller does that before a flush.
  for (;;) {
    const int rc = avcodec_receive_frame(a.dec, a.decoded);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) throw fail(rc);
    // Only the first decoded frame sets the clock; after that it advances by samples encoded. A
    // first time of 500 in 1/1000 s becomes 24000 at 48 kHz.
    if (a.next == AV_NOPTS_VALUE) {
      const std::int64_t t = a.decoded->best_effort_timestamp;
      a.next = t == AV_NOPTS_VALUE ? 0 : av_rescale_q(t, a.inTimeBase, a.enc->time_base);
    }
    // An upper bound on the converted samples; the real count is got, and only that many enter the
    // FIFO.
    const int room = swr_get_out_samples(a.swr, a.decoded->nb_samples);
    if (av_audio_fifo_realloc(a.fifo, av_audio_fifo_size(a.fifo) + room) < 0)
      throw RunError("out of memory for the audio encoder");
    std::vector<uint8_t*> planes(static_cast<size_t>(a.enc->ch_layout.nb_channels));
    av_frame_unref(a.frame);
    a.frame->nb_samples = room;
    a.frame->format = a.enc->sample_fmt;
    av_channel_layout_copy(&a.frame->ch_layout, &a.enc->ch_layout);
    if (av_frame_get_buffer(a.frame, 0) < 0) throw RunError("out of memory for the audio encoder");
    const int got =
        swr_convert(a.swr, a.frame->extended_data, room,
                    const_cast<const uint8_t**>(a.decoded->extended_data), a.decoded->nb_samples);
    av_frame_unref(a.decoded);
    if (got < 0) throw fail(got);
    av_audio_fifo_write(a.fifo, reinterpret_cast<void**>(a.frame->extended_data), got);
  }
  // Encoders that take frames of any length, such as PCM, report 0 and are fed 1024 samples at a
  // time.
  const int size = a.enc->frame_size > 0 ? a.enc->frame_size : 1024;
  const auto drain = [&] {
    for (;;) {
      const int rc = avcodec_receive_packet(a.enc, a.pkt);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) throw fail(rc);
      a.pkt->stream_index = a.out->index;
      // The muxer may replace the stream's time base when it writes the header, so packet times
      // are converted from the encoder's.
      av_packet_rescale_ts(a.pkt, a.enc->time_base, a.out->time_base);
      Write(a.pkt);
    }
  };
  // With frames of 1024 and 2500 samples waiting, two frames go out and 452 samples stay for the
  // next call; a flush sends those as a short last frame.
  while (av_audio_fifo_size(a.fifo) >= size || (flush && av_audio_fifo_size(a.fifo) > 0)) {
    const int n = std::min(size, av_audio_fifo_size(a.fifo));
    // Drops only this reference: the encoder may still hold the previous frame's buffer, so each
    // frame gets a new one.
    av_frame_unref(a.frame);
    a.frame->nb_samples = n;
    a.frame->format = a.enc->sample_fmt;
    a.frame->sample_rate = a.enc->sample_rate;
    av_channel_layout_copy(&a.frame->ch_layout, &a.enc->ch_layout);
    if (av_frame_get_buffer(a.frame, 0) < 0) throw RunError("out of memory for the audio encoder");
    av_audio_fifo_read(a.fifo, reinterpret_cast<void**>(a.frame->extended_data), n);
    a.frame->pts = a.next == AV_NOPTS_VALUE ? 0 : a.next;
    a.next = a.frame->pts + n;
    const int rc = avcodec_send_frame(a.enc, a.frame);
    if (rc < 0) throw fail(rc);
    // Emptying the encoder after each frame keeps it ready to accept the next.
    drain();
  }
  if (flush) {
    // A null frame makes the encoder release the packets it held back. It accepts no frames
    // afterwards, so a flush is the last call for a stream.
    avcodec_send_frame(a.enc, nullptr);
    drain();
  }
}

}  // namespace ovalith::video
