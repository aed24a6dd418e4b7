// Frames between the clip's pixel formats and the render: Converter between decoded frames and
// RGBA Images, WorldConverter straight between decoded frames and a host's worlds, FramePool
// for the encoder's frames.
//
// Integer samples of B bits are scaled to an Image's range with rounding, v * MAX / (2^B - 1),
// so that 10- and 12-bit values survive a trip through a 16-bit Image exactly; a frame without
// alpha reads as opaque. YUV turns into RGB with the matrix and range the frame (or the stream)
// declares, BT.709 and limited range where neither does; the RGB values stay in the clip's
// transfer curve, as a host working in the clip's own space hands them to an effect.
//
// FrameImages.cpp holds Converter, FrameWorlds.cpp WorldConverter and FramePool, FrameScalers.*
// the scaler contexts and bands both use, FrameRows.h the row loops both use.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "cli/video/VideoCommon.h"

struct SwsContext;

namespace ovalith {
class Frame;
}  // namespace ovalith

namespace ovalith::video {

// What a scaler context is made for: one size (no scaling happens), a pair of formats, the
// colour matrix and the range on each side, and the threads it slices a frame on.
struct ScalerKey {
  int width = 0, height = 0;
  AVPixelFormat from = AV_PIX_FMT_NONE, to = AV_PIX_FMT_NONE;
  int matrix = 0;                         // the scaler's SWS_CS_* coefficients
  bool fromFull = false, toFull = false;  // full (JPEG) range on each side
  int threads = 1;
  bool operator==(const ScalerKey& o) const {
    return width == o.width && height == o.height && from == o.from && to == o.to &&
           matrix == o.matrix && fromFull == o.fromFull && toFull == o.toFull &&
           threads == o.threads;
  }
  bool operator!=(const ScalerKey& o) const { return !(*this == o); }
};

// One scaler context, kept while frames keep to the key it was made for.
class ScalerCache {
 public:
  ScalerCache() = default;
  ~ScalerCache();
  ScalerCache(ScalerCache&& o) noexcept;
  ScalerCache& operator=(ScalerCache&& o) noexcept;
  ScalerCache(const ScalerCache&) = delete;
  ScalerCache& operator=(const ScalerCache&) = delete;
  // The context for KEY: the kept one when it was made for KEY, else one made for KEY in its
  // place (RunError where FFmpeg cannot convert between its formats).
  SwsContext* Lookup(const ScalerKey& key);

 private:
  SwsContext* context_ = nullptr;
  ScalerKey key_;
};

// Pixels between decoded frames and Images, one per thread (it keeps its scaler contexts).
class Converter {
 public:
  Converter();
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // FRAME (any pixel format FFmpeg converts) into an RGBA Image of DEPTH. Where the frame
  // declares no matrix or range, TAGS' are used (BT.709 and limited range when they are
  // unspecified too).
  Image ToImage(const AVFrame* frame, Depth depth, const ColorTags& tags);
  // IMG into a new frame of FMT with the colour tags TAGS (matrix and range used for YUV).
  // The frame is written into OUT (allocated here).
  void FromImage(const Image& img, AVPixelFormat fmt, const ColorTags& tags, AVFrame* out);
  // Threads the colour conversions run on (the scaler's own; 1 by default).
  void SetThreads(int threads) { threads_ = std::max(1, threads); }

 private:
  int threads_ = 1;
  ScalerCache in_, out_;
  AVFrame* planar_ = nullptr;
};

// Frames of one pixel format and size for the encoder, their buffers recycled: a buffer comes
// back to the pool once the frame and every reference the encoder took are gone, so a run of
// any length allocates about as many as are in flight.
class FramePool {
 public:
  FramePool(AVPixelFormat fmt, int width, int height);
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  // OUT (unreferenced) gets a buffer of the pool.
  void Get(AVFrame* out);

 private:
  AVPixelFormat fmt_;
  int width_, height_;
  int linesize_[4] = {};
  std::ptrdiff_t offset_[4] = {};  // of each plane in the buffer; -1 for none
  AVBufferPool* pool_ = nullptr;
};

// Straight between a decoded frame and a host's world (no Image between), one per thread: the
// planar frame between the scaler and the world is kept from frame to frame. The samples are
// those Converter and headless::FromRgba/ToRgba give together, through tables made from the
// same arithmetic.
class WorldConverter {
 public:
  WorldConverter();
  ~WorldConverter();
  WorldConverter(const WorldConverter&) = delete;
  WorldConverter& operator=(const WorldConverter&) = delete;

  // Whether frames of FMT go straight into a world of KIND (integer samples; float ones take
  // the way through an Image).
  static bool Handles(AVPixelFormat fmt);
  // Threads each conversion may use: in bands of rows, and the colour scaler's own threads
  // for a frame whose chroma is subsampled vertically (every band, and every scaler slice,
  // converts as the whole frame on one thread does).
  void SetThreads(unsigned threads);
  // FRAME into WORLD (of the frame's size); matrix and range as Converter::ToImage.
  void ToWorld(const AVFrame* frame, const ColorTags& tags, headless::Frame& world);
  // WORLD into OUT (a frame of FMT from POOL), opaque where HASALPHA is false; tags as
  // Converter::FromImage.
  void FromWorld(const headless::Frame& world, bool hasAlpha, AVPixelFormat fmt,
                 const ColorTags& tags, FramePool& pool, AVFrame* out);

 private:
  struct Tables;
  const Tables& TablesFor(int bits, int worldKind);
  // A band of rows of a frame that scales in bands: its rows go through the planar format
  // ROWS at a time, each chunk scaled and packed while it is in the cache.
  struct Band {
    Band();
    ~Band();
    Band(const Band&) = delete;
    Band& operator=(const Band&) = delete;
    int y0 = 0, y1 = 0;
    SwsContext* chunk = nullptr;  // the scaler of a whole chunk
    SwsContext* last = nullptr;   // of the band's last chunk where it is shorter
    ScalerCache chunkCache, lastCache;
    AVFrame* rows;  // planar, a chunk high
  };
  int Bands(int h);
  static bool ScalesInBands(AVPixelFormat a, AVPixelFormat b);
  // FROM into TO by the scaler for KEY on threads_ threads (kept in CACHE).
  void ScaleWhole(ScalerCache& cache, ScalerKey key, const AVFrame* from, AVFrame* to);
  using BandSet = std::vector<std::unique_ptr<Band>>;
  // The BANDS bands in SET of a frame H rows high, with the scalers of their chunks for KEY
  // (made here, on the calling thread) and their planar rows of format PLANAR.
  void PrepareBands(BandSet& set, const ScalerKey& key, AVPixelFormat planar, int bands, int w,
                    int h);
  unsigned threads_ = 1;
  // Each way its own, so that a worker converting both ways frame after frame keeps its
  // scalers instead of making them again on every call.
  BandSet bandsIn_, bandsOut_;
  ScalerCache in_, out_;
  AVFrame* planar_ = nullptr;  // the whole frame's planar form where it does not scale in bands
  std::vector<std::unique_ptr<Tables>> tables_;
};

}  // namespace ovalith::video
