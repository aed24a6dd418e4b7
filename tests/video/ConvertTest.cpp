// A decoded frame into an RGBA image (the preview's frames, and renders that go through
// images): planar samples of each depth map onto the image's depth as the scaling rule says,
// a damaged sample above its depth's maximum reads as the maximum, and a conversion on several
// threads gives the same bytes as one on one thread, for the layouts clips come in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/video/VideoFile.h"

extern "C" {
#include <libavutil/frame.h>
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

// Frames of each layout, at an odd size (rows and chroma that do not split evenly), converted
// on one thread and on several: the same bytes at every depth.
TEST(Convert, SeveralThreadsGiveTheBytesOfOne) {
  const fs::path dir = fs::temp_directory_path() / ("ovalith_convert_" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Layout {
    const char* pixFmt;
    const char* codec;
    const char* ext;
  };
  const Layout layouts[] = {
      {"yuv420p", "libx264", "mp4"},       {"yuvj420p", "mjpeg", "avi"},
      {"yuv422p10le", "prores_ks", "mov"}, {"yuva444p10le", "prores_ks", "mov"},
      {"yuv444p12le", "ffv1", "mkv"},      {"nv12", "rawvideo", "nut"},
      {"gbrp10le", "ffv1", "mkv"},         {"rgb48le", "rawvideo", "nut"},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.pixFmt);
    const std::string clip = (dir / (std::string(l.pixFmt) + "." + l.ext)).string();
    const std::string cmd = std::string(FFMPEG) +
                            " -loglevel error -y -f lavfi -i testsrc2=size=161x91:rate=24 "
                            "-frames:v 3 -pix_fmt " +
                            l.pixFmt + " -c:v " + l.codec + " '" + clip + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    video::Reader reader(clip, 1);
    FramePtr frame(av_frame_alloc());
    AVPacket* packet = av_packet_alloc();
    int frames = 0;
    video::Converter one, several;
    several.SetThreads(4);
    while (frames < 3) {
      const video::Reader::Got got = reader.Next(frame.get(), packet);
      if (got == video::Reader::Got::End) break;
      if (got == video::Reader::Got::Packet) {
        av_packet_unref(packet);
        continue;
      }
      ++frames;
      for (Depth d : {Depth::U8, Depth::U16, Depth::F32})
        EXPECT_EQ(several.ToImage(frame.get(), d, reader.info().tags).bytes,
                  one.ToImage(frame.get(), d, reader.info().tags).bytes)
            << "frame " << frames << " into " << DepthName(d);
      av_frame_unref(frame.get());
    }
    av_packet_free(&packet);
    EXPECT_EQ(frames, 3);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ovalith
