// WorldConverter: decoded frames straight into a host's worlds and back into the encoder's
// frames, in bands of rows on several threads where the formats allow; FramePool, the encoder's
// frames recycled.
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
#include "cli/video/FrameConvert.h"
#include "cli/video/FrameRows.h"
#include "cli/video/FrameScalers.h"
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

using namespace rows;

namespace {

// Keeps F's buffer when it already holds a writable frame of this format and size.
void KeepFrame(AVFrame* f, AVPixelFormat fmt, int w, int h) {
  if (f->buf[0] && f->format == fmt && f->width == w && f->height == h && av_frame_is_writable(f))
    return;
  AllocFrame(f, fmt, w, h);
}

int PlanarBits(AVPixelFormat planar) { return av_pix_fmt_desc_get(planar)->comp[0].depth; }

}  // namespace

// The pool's buffers are laid out as av_frame_get_buffer lays out a frame: rows aligned and
// padded past the width, the height rounded up and room after each plane, which the scaler's
// and the encoders' vector code read and write beyond the picture (a frame under 16 pixels
// wide gets more of its row written than it holds). One frame made that way gives the sizes.
FramePool::FramePool(AVPixelFormat fmt, int width, int height)
    : fmt_(fmt), width_(width), height_(height) {
  AVFrame* model = av_frame_alloc();
  if (!model) throw RunError("out of memory for the encoder's frames");
  try {
    AllocFrame(model, fmt, width, height);
  } catch (...) {
    av_frame_free(&model);
    throw;
  }
  const std::uint8_t* base = model->buf[0]->data;
  for (int i = 0; i < 4; ++i) {
    linesize_[i] = model->linesize[i];
    offset_[i] = model->data[i] ? model->data[i] - base : -1;
  }
  const size_t size = model->buf[0]->size;
  const bool oneBuffer = !model->buf[1];
  av_frame_free(&model);
  if (!oneBuffer) throw RunError("FFmpeg keeps the planes of a frame in several buffers");
  pool_ = av_buffer_pool_init(size, nullptr);
  if (!pool_) throw RunError("out of memory for the encoder's frames");
}

FramePool::~FramePool() { av_buffer_pool_uninit(&pool_); }

void FramePool::Get(AVFrame* out) {
  av_frame_unref(out);
  out->buf[0] = av_buffer_pool_get(pool_);
  if (!out->buf[0]) throw RunError("out of memory for a video frame");
  out->format = fmt_;
  out->width = width_;
  out->height = height_;
  for (int i = 0; i < 4; ++i) {
    out->linesize[i] = linesize_[i];
    out->data[i] = offset_[i] < 0 ? nullptr : out->buf[0]->data + offset_[i];
  }
}

// The sample maps of one planar depth and one kind of world: IN from a planar sample (any
// 16-bit word, those above the depth's maximum reading as the maximum) to the world's sample,
// OUT from a world sample (8- or 16-bit) to the planar one. Each entry is the value the way
// through an Image gives: Scale to the Image's range, then the world's own mapping.
struct WorldConverter::Tables {
  int bits = 0;
  headless::SampleType world = headless::SampleType::U8;
  std::vector<std::uint16_t> in;
  std::vector<float> inFloat;
  std::vector<std::uint16_t> out;
  std::uint16_t opaqueIn = 0;
  float opaqueInFloat = 1.0f;
};

const WorldConverter::Tables& WorldConverter::TablesFor(int bits, int worldKind) {
  const auto type = static_cast<headless::SampleType>(worldKind);
  for (const auto& t : tables_)
    if (t->bits == bits && t->world == type) return *t;
  auto t = std::make_unique<Tables>();
  t->bits = bits;
  t->world = type;
  const std::uint32_t max = (1u << bits) - 1;
  const size_t entries = bits <= 8 ? 256 : 65536;
  const Depth depth = type == headless::SampleType::U8    ? Depth::U8
                      : type == headless::SampleType::U16 ? Depth::U16
                                                          : Depth::F32;
  if (depth == Depth::F32) {
    t->inFloat.resize(entries);
    for (size_t v = 0; v < entries; ++v)
      t->inFloat[v] =
          static_cast<float>(std::min<std::uint32_t>(static_cast<std::uint32_t>(v), max)) /
          static_cast<float>(max);
  } else {
    const Scale toImage{max, ImageMax(depth)}, toPlanar{ImageMax(depth), max};
    t->in.resize(entries);
    for (size_t v = 0; v < entries; ++v) {
      const std::uint32_t file =
          toImage(std::min<std::uint32_t>(static_cast<std::uint32_t>(v), max));
      t->in[v] =
          static_cast<std::uint16_t>(depth == Depth::U16 ? headless::FileToWorld16(file) : file);
    }
    t->opaqueIn =
        static_cast<std::uint16_t>(depth == Depth::U16 ? headless::FileToWorld16(65535) : 255);
    t->out.resize(depth == Depth::U16 ? 65536 : 256);
    for (size_t e = 0; e < t->out.size(); ++e) {
      const std::uint32_t file = depth == Depth::U16
                                     ? headless::WorldToFile16(static_cast<std::uint32_t>(e))
                                     : static_cast<std::uint32_t>(e);
      t->out[e] = static_cast<std::uint16_t>(toPlanar(file));
    }
  }
  tables_.push_back(std::move(t));
  return *tables_.back();
}

WorldConverter::WorldConverter() : planar_(av_frame_alloc()) {}

WorldConverter::~WorldConverter() { av_frame_free(&planar_); }

bool WorldConverter::Handles(AVPixelFormat fmt) {
  const PixelLayout l = LayoutOf(fmt);
  return !l.isFloat && l.bits <= 16;
}

namespace {

// Runs ROWS(b, y0, y1) for BANDS bands of H rows, the first on this thread.
template <class F>
void InBands(int bands, int h, F rows) {
  if (bands <= 1) return rows(0, 0, h);
  std::vector<std::thread> threads;
  std::exception_ptr failed;
  std::mutex mutex;
  const auto run = [&](int b) {
    try {
      rows(b, h * b / bands, h * (b + 1) / bands);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!failed) failed = std::current_exception();
    }
  };
  for (int b = 1; b < bands; ++b) threads.emplace_back(run, b);
  run(0);
  for (std::thread& t : threads) t.join();
  if (failed) std::rethrow_exception(failed);
}

// Offsets every plane of F by Y rows (planes of full height: no vertical subsampling).
void RowPointers(const AVFrame* f, int y, const std::uint8_t* data[4], int linesize[4]) {
  for (int i = 0; i < 4; ++i) {
    linesize[i] = f->linesize[i];
    data[i] = f->data[i] ? f->data[i] + static_cast<ptrdiff_t>(y) * f->linesize[i] : nullptr;
  }
}

// N rows of FROM from row FROMY on scaled into TO's rows from TOY on, by a scaler made for N
// rows.
void ScaleRows(SwsContext* scaler, const AVFrame* from, int fromY, const AVFrame* to, int toY,
               int n) {
  const std::uint8_t* in[4];
  int inLines[4];
  RowPointers(from, fromY, in, inLines);
  std::uint8_t* out[4];
  int outLines[4];
  RowPointers(to, toY, const_cast<const std::uint8_t**>(out), outLines);
  sws_scale(scaler, in, inLines, 0, n, out, outLines);
}

// PX from row Y on, as pixels of their own.
Pixels RowsFrom(const Pixels& px, int y) {
  Pixels at = px;
  at.base += static_cast<size_t>(y) * px.stride;
  return at;
}

// Rows through a band's planar chunk: rows a chunk; small enough for the chunk to stay in the
// cache between the scaler and the packing.
constexpr int kChunkRows = 16;

}  // namespace

void WorldConverter::SetThreads(unsigned threads) { threads_ = std::max(1u, threads); }

int WorldConverter::Bands(int h) {
  const int bands = static_cast<int>(std::min<unsigned>(threads_, static_cast<unsigned>(h / 64)));
  return std::max(1, bands);
}

WorldConverter::Band::Band() : rows(av_frame_alloc()) {
  if (!rows) throw RunError("out of memory for a video frame");
}

WorldConverter::Band::~Band() { av_frame_free(&rows); }

void WorldConverter::PrepareBands(BandSet& set, const ScalerKey& key, AVPixelFormat planar,
                                  int bands, int w, int h) {
  while (static_cast<int>(set.size()) < bands) set.push_back(std::make_unique<Band>());
  for (int b = 0; b < bands; ++b) {
    Band& band = *set[static_cast<size_t>(b)];
    // Bands begin on a whole chunk, so that only the last band may end in a shorter one (and
    // need a scaler of its own for it).
    band.y0 = h * b / bands / kChunkRows * kChunkRows;
    band.y1 = b + 1 == bands ? h : h * (b + 1) / bands / kChunkRows * kChunkRows;
    KeepFrame(band.rows, planar, w, kChunkRows);
    ScalerKey chunkKey = key;
    chunkKey.height = std::min(kChunkRows, band.y1 - band.y0);
    band.chunk = band.chunkCache.Lookup(chunkKey);
    const int tail = (band.y1 - band.y0) % kChunkRows;
    band.last = band.chunk;
    if (tail > 0 && band.y1 - band.y0 > kChunkRows) {
      ScalerKey lastKey = key;
      lastKey.height = tail;
      band.last = band.lastCache.Lookup(lastKey);
    }
  }
}

bool WorldConverter::ScalesInBands(AVPixelFormat a, AVPixelFormat b) {
  // A band of rows scales as the whole frame does only where no plane is subsampled
  // vertically; a frame that is (4:2:0) goes whole to the scaler, on its own threads.
  return LayoutOf(a).log2ChromaH == 0 && LayoutOf(b).log2ChromaH == 0;
}

void WorldConverter::ScaleWhole(ScalerCache& cache, ScalerKey key, const AVFrame* from,
                                AVFrame* to) {
  key.threads = static_cast<int>(threads_);
  SwsContext* s = cache.Lookup(key);
  if (threads_ <= 1) {
    sws_scale(s, from->data, from->linesize, 0, from->height, to->data, to->linesize);
    return;
  }
  const int rc = sws_scale_frame(s, to, from);
  if (rc < 0) throw RunError("FFmpeg could not convert a frame (" + Why(rc) + ")");
}

void WorldConverter::ToWorld(const AVFrame* frame, const ColorTags& tags, headless::Frame& world) {
  const auto fmt = static_cast<AVPixelFormat>(frame->format);
  const PixelLayout l = LayoutOf(fmt);
  const AVPixelFormat planar = PlanarFor(l.bits, false, l.hasAlpha);
  const int w = frame->width, h = frame->height;
  const int bands = Bands(h);
  // Planar frames are packed as they are; the others through the planar format, a band's
  // chunks of rows at a time where the scaler takes bands, else the whole frame at once.
  const bool scales = fmt != planar;
  const bool chunked = scales && ScalesInBands(fmt, planar);
  const headless::PixelKindInfo& k = headless::InfoOf(world.kind());
  const int at[4] = {k.red, k.green, k.blue, k.alpha};
  const int bits = PlanarBits(planar);
  const Tables& t = TablesFor(bits, static_cast<int>(k.samples));
  const Pixels px{
      world.bytes(), static_cast<size_t>(world.rowbytes()), w, {at[0], at[1], at[2], at[3]}};
  // Rows R0..R1 of planar SRC into TO's same rows.
  const auto pack = [&](const AVFrame* src, const Pixels& to, int r0, int r1) {
    if (k.samples == headless::SampleType::F32) {
      const float* lut = t.inFloat.data();
      if (bits <= 8)
        PlanarRowsToPixels<std::uint8_t, float>(
            src, l.hasAlpha, to, [lut](std::uint8_t v) { return lut[v]; }, 1.0f, r0, r1);
      else
        PlanarRowsToPixels<std::uint16_t, float>(
            src, l.hasAlpha, to, [lut](std::uint16_t v) { return lut[v]; }, 1.0f, r0, r1);
    } else if (k.samples == headless::SampleType::U16) {
      const std::uint16_t* lut = t.in.data();
      if (bits <= 8)
        PlanarRowsToPixels<std::uint8_t, std::uint16_t>(
            src, l.hasAlpha, to, [lut](std::uint8_t v) { return lut[v]; }, t.opaqueIn, r0, r1);
      else
        PlanarRowsToPixels<std::uint16_t, std::uint16_t>(
            src, l.hasAlpha, to, [lut](std::uint16_t v) { return lut[v]; }, t.opaqueIn, r0, r1);
    } else {
      const std::uint16_t* lut = t.in.data();
      const auto opaque = static_cast<std::uint8_t>(t.opaqueIn);
      if (bits <= 8)
        PlanarRowsToPixels<std::uint8_t, std::uint8_t>(
            src, l.hasAlpha, to,
            [lut](std::uint8_t v) { return static_cast<std::uint8_t>(lut[v]); }, opaque, r0, r1);
      else
        PlanarRowsToPixels<std::uint16_t, std::uint8_t>(
            src, l.hasAlpha, to,
            [lut](std::uint16_t v) { return static_cast<std::uint8_t>(lut[v]); }, opaque, r0, r1);
    }
  };
  if (chunked) {
    // Scalers are made here, on this thread; the bands only use them.
    PrepareBands(bandsIn_, ReadingKey(frame, planar, tags, 1), planar, bands, w, h);
    InBands(bands, h, [&](int b, int, int) {
      const Band& band = *bandsIn_[static_cast<size_t>(b)];
      for (int y = band.y0; y < band.y1; y += kChunkRows) {
        const int n = std::min(kChunkRows, band.y1 - y);
        ScaleRows(n == kChunkRows ? band.chunk : band.last, frame, y, band.rows, 0, n);
        pack(band.rows, RowsFrom(px, y), 0, n);
      }
    });
    return;
  }
  const AVFrame* src = frame;
  if (scales) {
    KeepFrame(planar_, planar, w, h);
    ScaleWhole(in_, ReadingKey(frame, planar, tags, 1), frame, planar_);
    src = planar_;
  }
  InBands(bands, h, [&](int, int y0, int y1) { pack(src, px, y0, y1); });
}

void WorldConverter::FromWorld(const headless::Frame& world, bool hasAlpha, AVPixelFormat fmt,
                               const ColorTags& tags, FramePool& pool, AVFrame* out) {
  const PixelLayout l = LayoutOf(fmt);
  const AVPixelFormat planar = PlanarFor(l.bits, false, l.hasAlpha);
  const int w = world.width(), h = world.height();
  const int bands = Bands(h);
  const bool scales = fmt != planar;
  const bool chunked = scales && ScalesInBands(planar, fmt);
  pool.Get(out);
  const headless::PixelKindInfo& k = headless::InfoOf(world.kind());
  const int at[4] = {k.red, k.green, k.blue, k.alpha};
  const int bits = PlanarBits(planar);
  const std::uint32_t max = (1u << bits) - 1;
  const int planes = l.hasAlpha ? 4 : 3;
  const ScalerKey key = WritingKey(w, h, planar, fmt, tags, 1);
  const Pixels pxOut{const_cast<unsigned char*>(world.bytes()),
                     static_cast<size_t>(world.rowbytes()),
                     w,
                     {at[0], at[1], at[2], at[3]}};
  const std::uint16_t* lut = k.samples == headless::SampleType::F32
                                 ? nullptr
                                 : TablesFor(bits, static_cast<int>(k.samples)).out.data();
  // Rows R0..R1 of FROM into planar DST's same rows.
  const auto unpack = [&](const Pixels& from, AVFrame* dst, int r0, int r1) {
    if (k.samples == headless::SampleType::F32) {
      const auto map = [max](float v) { return FloatToInt(v, max); };
      if (bits <= 8)
        PixelRowsToPlanar<std::uint8_t, float>(from, hasAlpha, dst, planes,
                                               static_cast<std::uint8_t>(max), map, r0, r1);
      else
        PixelRowsToPlanar<std::uint16_t, float>(from, hasAlpha, dst, planes,
                                                static_cast<std::uint16_t>(max), map, r0, r1);
    } else {
      const auto map = [lut](auto e) { return lut[e]; };
      if (k.samples == headless::SampleType::U16) {
        if (bits <= 8)
          PixelRowsToPlanar<std::uint8_t, std::uint16_t>(
              from, hasAlpha, dst, planes, static_cast<std::uint8_t>(max), map, r0, r1);
        else
          PixelRowsToPlanar<std::uint16_t, std::uint16_t>(
              from, hasAlpha, dst, planes, static_cast<std::uint16_t>(max), map, r0, r1);
      } else {
        if (bits <= 8)
          PixelRowsToPlanar<std::uint8_t, std::uint8_t>(
              from, hasAlpha, dst, planes, static_cast<std::uint8_t>(max), map, r0, r1);
        else
          PixelRowsToPlanar<std::uint16_t, std::uint8_t>(
              from, hasAlpha, dst, planes, static_cast<std::uint8_t>(max), map, r0, r1);
      }
    }
  };
  if (chunked) {
    PrepareBands(bandsOut_, key, planar, bands, w, h);
    InBands(bands, h, [&](int b, int, int) {
      const Band& band = *bandsOut_[static_cast<size_t>(b)];
      for (int y = band.y0; y < band.y1; y += kChunkRows) {
        const int n = std::min(kChunkRows, band.y1 - y);
        unpack(RowsFrom(pxOut, y), band.rows, 0, n);
        ScaleRows(n == kChunkRows ? band.chunk : band.last, band.rows, 0, out, y, n);
      }
    });
  } else if (scales) {
    KeepFrame(planar_, planar, w, h);
    InBands(bands, h, [&](int, int y0, int y1) { unpack(pxOut, planar_, y0, y1); });
    ScaleWhole(out_, key, planar_, out);
  } else {
    InBands(bands, h, [&](int, int y0, int y1) { unpack(pxOut, out, y0, y1); });
  }
  StampTags(out, tags);
}

}  // namespace ovalith::video
