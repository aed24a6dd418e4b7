// A decoded frame into an RGBA image (the preview's frames, and renders that go through
// images): planar samples of each depth map onto the image's depth as the scaling rule says,
// a damaged sample above its depth's maximum reads as the maximum, and a conversion on several
// threads gives the same bytes as one on one thread, for the layouts clips come in. The same
// for the render's way straight into the host's worlds and back into the encoder's frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/video/VideoFile.h"
#include "headless/Headless.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace ovalith {
namespace {

namespace fs = std::filesystem;

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A one-row planar frame of FMT whose pixel x has SAMPLES[x] in each of its planes.
FramePtr PlanarRow(AVPixelFormat fmt, const std::vector<double>& samples) {
  FramePtr f(av_frame_alloc());
  f->format = fmt;
  f->width = static_cast<int>(samples.size());
  f->height = 1;
  EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
  for (int plane = 0; plane < d->nb_components; ++plane)
    for (size_t x = 0; x < samples.size(); ++x) {
      if (d->flags & AV_PIX_FMT_FLAG_FLOAT)
        reinterpret_cast<float*>(f->data[plane])[x] = static_cast<float>(samples[x]);
      else if (d->comp[0].depth > 8)
        reinterpret_cast<std::uint16_t*>(f->data[plane])[x] =
            static_cast<std::uint16_t>(samples[x]);
      else
        f->data[plane][x] = static_cast<std::uint8_t>(samples[x]);
    }
  return f;
}

// Sample C of pixel X of IMG, as a number.
double At(const Image& img, int x, int c) {
  const size_t i = static_cast<size_t>(x) * 4 + static_cast<size_t>(c);
  switch (img.depth) {
    case Depth::U8:
      return img.Samples<std::uint8_t>()[i];
    case Depth::U16:
      return img.Samples<std::uint16_t>()[i];
    default:
      return img.Samples<float>()[i];
  }
}

TEST(Convert, PlanarSamplesScaleOntoTheImagesDepth) {
  struct Case {
    AVPixelFormat fmt;
    Depth depth;
    std::vector<double> in, out;  // out: R = G = B (= A where the frame has it)
    double alpha;                 // the image's alpha where the frame has none
  };
  const Case cases[] = {
      {AV_PIX_FMT_GBRP, Depth::U8, {0, 1, 128, 255}, {0, 1, 128, 255}, 255},
      {AV_PIX_FMT_GBRP, Depth::U16, {0, 1, 128, 255}, {0, 257, 32896, 65535}, 65535},
      {AV_PIX_FMT_GBRP, Depth::F32, {0, 51, 255}, {0, 0.2f, 1}, 1},
      // (v * 65535 + 511) / 1023; 1500 is a damaged sample above the 10-bit maximum.
      {AV_PIX_FMT_GBRP10, Depth::U16, {0, 1, 512, 1023, 1500}, {0, 64, 32800, 65535, 65535}, 65535},
      {AV_PIX_FMT_GBRP10, Depth::U8, {0, 2, 3, 512, 1023, 1500}, {0, 0, 1, 128, 255, 255}, 255},
      {AV_PIX_FMT_GBRP10, Depth::F32, {0, 1023, 1500}, {0, 1, 1}, 1},
      {AV_PIX_FMT_GBRAP12, Depth::U16, {0, 4095, 2048}, {0, 65535, 32776}, -1},
      {AV_PIX_FMT_GBRP16, Depth::U16, {0, 1, 65535}, {0, 1, 65535}, 65535},
      {AV_PIX_FMT_GBRP16, Depth::U8, {0, 128, 129, 65535}, {0, 0, 1, 255}, 255},
      {AV_PIX_FMT_GBRAP, Depth::U8, {0, 7, 255}, {0, 7, 255}, -1},
      {AV_PIX_FMT_GBRPF32, Depth::U8, {-1, 0.5, 2}, {0, 128, 255}, 255},
      {AV_PIX_FMT_GBRPF32, Depth::F32, {-1, 0.25, 2}, {-1, 0.25, 2}, 1},
  };
  for (const Case& k : cases) {
    for (int threads : {1, 3}) {
      video::Converter conv;
      conv.SetThreads(threads);
      const FramePtr f = PlanarRow(k.fmt, k.in);
      const Image img = conv.ToImage(f.get(), k.depth, {});
      SCOPED_TRACE(std::string(av_get_pix_fmt_name(k.fmt)) + " into " + DepthName(k.depth) + ", " +
                   std::to_string(threads) + " threads");
      ASSERT_EQ(img.width, static_cast<int>(k.in.size()));
      for (size_t x = 0; x < k.out.size(); ++x) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(At(img, static_cast<int>(x), c), k.out[x]) << x;
        EXPECT_EQ(At(img, static_cast<int>(x), 3), k.alpha < 0 ? k.out[x] : k.alpha) << x;
      }
    }
  }
}

// Sample X of plane PLANE of a one-row frame, as a number.
double PlaneAt(const AVFrame* f, int plane, int x) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  if (d->flags & AV_PIX_FMT_FLAG_FLOAT) return reinterpret_cast<const float*>(f->data[plane])[x];
  if (d->comp[0].depth > 8) return reinterpret_cast<const std::uint16_t*>(f->data[plane])[x];
  return f->data[plane][x];
}

TEST(Convert, ImageSamplesScaleOntoThePlanesDepth) {
  struct Case {
    Depth depth;
    std::vector<double> in;  // R = G = B = A
    bool alpha;              // whether the image has alpha
    AVPixelFormat fmt;
    std::vector<double> out;  // every colour plane (and alpha where the image has it)
    double opaque;            // the alpha plane where the image has none (-1: no alpha plane)
  };
  const Case cases[] = {
      {Depth::U8, {0, 1, 128, 255}, false, AV_PIX_FMT_GBRP, {0, 1, 128, 255}, -1},
      // (v * 1023 + 127) / 255
      {Depth::U8, {0, 1, 128, 255}, false, AV_PIX_FMT_GBRAP10, {0, 4, 514, 1023}, 1023},
      {Depth::U16, {0, 1, 32768, 65535}, true, AV_PIX_FMT_GBRAP10, {0, 0, 512, 1023}, -1},
      {Depth::U16, {0, 1, 65535}, false, AV_PIX_FMT_GBRP16, {0, 1, 65535}, -1},
      {Depth::U16, {0, 257, 32896, 65535}, false, AV_PIX_FMT_GBRP, {0, 1, 128, 255}, -1},
      {Depth::F32, {-1, 0.5, 2}, false, AV_PIX_FMT_GBRP10, {0, 512, 1023}, -1},
      {Depth::F32, {-1, 0.25, 2}, true, AV_PIX_FMT_GBRAPF32, {-1, 0.25, 2}, -1},
      {Depth::U8, {0, 51, 255}, false, AV_PIX_FMT_GBRAPF32, {0, 0.2f, 1}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(DepthName(k.depth)) + " into " + av_get_pix_fmt_name(k.fmt));
    Image img(static_cast<int>(k.in.size()), 1, k.depth);
    img.hasAlpha = k.alpha;
    for (size_t x = 0; x < k.in.size(); ++x)
      for (size_t c = 0; c < 4; ++c) {
        const size_t i = x * 4 + c;
        if (k.depth == Depth::U8)
          img.Samples<std::uint8_t>()[i] = static_cast<std::uint8_t>(k.in[x]);
        if (k.depth == Depth::U16)
          img.Samples<std::uint16_t>()[i] = static_cast<std::uint16_t>(k.in[x]);
        if (k.depth == Depth::F32) img.Samples<float>()[i] = static_cast<float>(k.in[x]);
      }
    video::Converter conv;
    FramePtr f(av_frame_alloc());
    conv.FromImage(img, k.fmt, {}, f.get());
    const int planes = av_pix_fmt_desc_get(k.fmt)->nb_components;
    for (size_t x = 0; x < k.out.size(); ++x) {
      for (int plane = 0; plane < 3; ++plane)
        EXPECT_EQ(PlaneAt(f.get(), plane, static_cast<int>(x)), k.out[x]) << x;
      if (planes == 4) {
        EXPECT_EQ(PlaneAt(f.get(), 3, static_cast<int>(x)), k.opaque < 0 ? k.out[x] : k.opaque)
            << x;
      }
    }
  }
}

// Each frame of CLIP (the first three), as its reader gives it.
std::vector<FramePtr> DecodedFrames(const std::string& clip) {
  video::Reader reader(clip, 1);
  std::vector<FramePtr> frames;
  AVPacket* packet = av_packet_alloc();
  while (frames.size() < 3) {
    FramePtr frame(av_frame_alloc());
    const video::Reader::Got got = reader.Next(frame.get(), packet);
    if (got == video::Reader::Got::End) break;
    if (got == video::Reader::Got::Frame) frames.push_back(std::move(frame));
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return frames;
}

// The bytes of each plane of F, row by row without padding.
std::vector<std::uint8_t> FrameBytes(const AVFrame* f) {
  const auto fmt = static_cast<AVPixelFormat>(f->format);
  std::vector<std::uint8_t> bytes(
      static_cast<size_t>(av_image_get_buffer_size(fmt, f->width, f->height, 1)));
  av_image_copy_to_buffer(bytes.data(), static_cast<int>(bytes.size()), f->data, f->linesize, fmt,
                          f->width, f->height, 1);
  return bytes;
}

// Frames of each layout, at an odd size (rows and chroma that do not split evenly), converted
// on one thread and on several: the same bytes at every depth, into images and into the
// host's worlds, and from each back into a frame of the layout.
TEST(Convert, SeveralThreadsGiveTheBytesOfOne) {
  const fs::path dir = fs::temp_directory_path() / ("ovalith_convert_" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Layout {
    const char* pixFmt;
    const char* codec;
    const char* ext;
  };
  const Layout layouts[] = {
      {"yuv420p", "libx264", "mp4"},        {"yuvj420p", "mjpeg", "avi"},
      {"yuv420p10le", "libx264", "mkv"},    {"yuv422p10le", "prores_ks", "mov"},
      {"yuva444p10le", "prores_ks", "mov"}, {"yuv444p12le", "ffv1", "mkv"},
      {"nv12", "rawvideo", "nut"},          {"gbrp10le", "ffv1", "mkv"},
      {"rgb48le", "rawvideo", "nut"},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.pixFmt);
    const std::string clip = (dir / (std::string(l.pixFmt) + "." + l.ext)).string();
    const std::string cmd = std::string(FFMPEG) +
                            " -loglevel error -y -f lavfi -i testsrc2=size=161x151:rate=24 "
                            "-frames:v 3 -pix_fmt " +
                            l.pixFmt + " -c:v " + l.codec + " '" + clip + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::vector<FramePtr> frames = DecodedFrames(clip);
    ASSERT_EQ(frames.size(), 3u);
    const video::ColorTags tags = video::Reader(clip, 1).info().tags;
    const auto fmt = static_cast<AVPixelFormat>(frames[0]->format);
    video::Converter one, several;
    several.SetThreads(4);
    video::WorldConverter worldOne, worldSeveral;
    worldSeveral.SetThreads(4);
    const bool alpha = video::LayoutOf(fmt).hasAlpha;
    video::FramePool pool(fmt, frames[0]->width, frames[0]->height);
    for (size_t n = 0; n < frames.size(); ++n) {
      const AVFrame* frame = frames[n].get();
      for (Depth d : {Depth::U8, Depth::U16, Depth::F32}) {
        const Image img = one.ToImage(frame, d, tags);
        EXPECT_EQ(several.ToImage(frame, d, tags).bytes, img.bytes)
            << "frame " << n << " into an image of " << DepthName(d);
        FramePtr backOne(av_frame_alloc()), backSeveral(av_frame_alloc());
        one.FromImage(img, fmt, tags, backOne.get());
        several.FromImage(img, fmt, tags, backSeveral.get());
        EXPECT_EQ(FrameBytes(backSeveral.get()), FrameBytes(backOne.get()))
            << "frame " << n << " back from an image of " << DepthName(d);
      }
      if (!video::WorldConverter::Handles(fmt)) continue;
      for (headless::PixelKind kind : {headless::PixelKind::BGRA8, headless::PixelKind::ARGB16}) {
        headless::Frame a(kind, frame->width, frame->height), b(kind, frame->width, frame->height);
        worldOne.ToWorld(frame, tags, a);
        worldSeveral.ToWorld(frame, tags, b);
        EXPECT_TRUE(a.SamePixels(b)) << "frame " << n << " into " << headless::PixelKindName(kind);
        FramePtr backOne(av_frame_alloc()), backSeveral(av_frame_alloc());
        worldOne.FromWorld(a, alpha, fmt, tags, pool, backOne.get());
        worldSeveral.FromWorld(a, alpha, fmt, tags, pool, backSeveral.get());
        EXPECT_EQ(FrameBytes(backSeveral.get()), FrameBytes(backOne.get()))
            << "frame " << n << " back from " << headless::PixelKindName(kind);
      }
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ovalith
