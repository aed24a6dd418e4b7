// What Writer keeps for each audio stream it encodes again (ClipAudio.cpp does the work).
#pragma once

#include <cstdint>
#include <string>

#include "cli/video/ClipWriter.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

namespace ovalith::video {

// The input's sound decoded, resampled to the encoder's sample format and cut into frames of
// the encoder's size; the frames' times count samples from the first packet's time.
struct Writer::AudioEncoder {
  int index = -1;  // in the input
  AVRational inTimeBase{1, 1};
  AVStream* out = nullptr;
  AVCodecContext* dec = nullptr;
  AVCodecContext* enc = nullptr;
  SwrContext* swr = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVFrame* decoded = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  std::int64_t next = AV_NOPTS_VALUE;  // pts of the next frame encoded, in 1/sample rate
  std::string description;
  ~AudioEncoder() {
    avcodec_free_context(&dec);
    avcodec_free_context(&enc);
    swr_free(&swr);
    if (fifo) av_audio_fifo_free(fifo);
    av_frame_free(&decoded);
    av_frame_free(&frame);
    av_packet_free(&pkt);
  }
};

}  // namespace ovalith::video
