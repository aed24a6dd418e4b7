// Pictures of the overlay over a rendered frame: PNG and SVG for ellipse and rectangle
// windows, straight and turned. They are written under overlays/ for a person to look at.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "UiHost.h"

using namespace headless;

namespace {

// A dark test frame with a soft diagonal gradient, so the overlay's colours stand out.
Frame TestFrame(A_long w, A_long h) {
  Frame f(PixelKind::ARGB8, w, h);
  for (A_long y = 0; y < h; ++y)
    for (A_long x = 0; x < w; ++x) {
      PF_Pixel& p = f.Row<PF_Pixel>(y)[x];
      p.alpha = 255;
      p.red = static_cast<A_u_char>(30 + 60 * x / w);
      p.green = static_cast<A_u_char>(40 + 40 * y / h);
      p.blue = 70;
    }
  return f;
}

void Spit(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Pictures, OverlayOverARenderedFrame) {
  ::mkdir(OVERLAY_OUT_DIR, 0755);
  const struct {
    const char* name;
    A_long window_type;
    double angle;
  } cases[] = {{"ellipse", WINDOW_ELLIPSE, 0},
               {"ellipse-turned", WINDOW_ELLIPSE, 30},
               {"rectangle", WINDOW_RECTANGLE, 0},
               {"rectangle-turned", WINDOW_RECTANGLE, -20}};
  for (const auto& c : cases) {
    UiHost u;
    u.host.SetLayerSize(960, 540);
    u.host.SetValue(PARAM_WINDOW_TYPE, c.window_type);
    u.host.SetValue(PARAM_WIDTH, 560);
    u.host.SetValue(PARAM_HEIGHT, 300);
    u.host.SetValue(PARAM_FEATHER, 60);
    u.host.SetValue(PARAM_ANGLE, c.angle);
    u.host.SetValue(PARAM_MIX, 0.7);
    // Darken the outside, so the picture shows whether the shaded window and the drawn one
    // agree.
    u.host.SetValue(PARAM_OUT_GAIN, 0.4);
    Frame input = TestFrame(960, 540), output(PixelKind::ARGB8, 960, 540);
    ASSERT_EQ(u.host.Render(input, output).err, PF_Err_NONE);
    ASSERT_TRUE(u.ui.Draw().handled);

    const RgbaImage background = ImageFromFrame(output);
    RgbaImage image = background;
    RenderOverlay(u.drawing.list(), image);
    const std::string base = std::string(OVERLAY_OUT_DIR) + "/" + c.name;
    Spit(base + ".png", EncodePng(image));
    Spit(base + ".svg", EncodeSvg(u.drawing.list(), &background, 960, 540));

    SCOPED_TRACE(c.name);
    // The rotation arm runs straight up from the origin (480, 270) at angle 0: light pixels
    // there; the far corner of the frame is untouched.
    if (c.angle == 0) {
      const std::uint8_t* arm = image.at(480, 230);
      EXPECT_GT(arm[0] + arm[1] + arm[2], 500);
    }
    EXPECT_EQ(0, std::memcmp(image.at(2, 530), background.at(2, 530), 4));
    EXPECT_EQ(Slurp(base + ".png").substr(1, 3), "PNG");
    const std::string svg = Slurp(base + ".svg");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("<path"), std::string::npos);
  }
}

TEST(Pictures, EveryFrameKindGivesTheSameImage) {
  const A_long w = 3, h = 1;
  Frame a(PixelKind::ARGB8, w, h), b(PixelKind::ARGB16, w, h), c(PixelKind::BGRA8, w, h),
      d(PixelKind::BGRA32f, w, h);
  const int rgba[3][4] = {{255, 0, 128, 255}, {0, 0, 0, 0}, {64, 255, 32, 128}};
  for (A_long x = 0; x < w; ++x) {
    const int* v = rgba[x];
    a.Row<PF_Pixel>(0)[x] = {A_u_char(v[3]), A_u_char(v[0]), A_u_char(v[1]), A_u_char(v[2])};
    auto s16 = [](int v8) { return A_u_short((v8 * 32768 + 127) / 255); };
    b.Row<PF_Pixel16>(0)[x] = {s16(v[3]), s16(v[0]), s16(v[1]), s16(v[2])};
    std::uint8_t* p8 = c.Row<std::uint8_t>(0) + 4 * x;
    p8[0] = A_u_char(v[2]), p8[1] = A_u_char(v[1]), p8[2] = A_u_char(v[0]), p8[3] = A_u_char(v[3]);
    float* pf = d.Row<float>(0) + 4 * x;
    pf[0] = v[2] / 255.0f, pf[1] = v[1] / 255.0f, pf[2] = v[0] / 255.0f, pf[3] = v[3] / 255.0f;
  }
  const RgbaImage ia = ImageFromFrame(a);
  for (const Frame* f : {&b, &c, &d}) {
    const RgbaImage i = ImageFromFrame(*f);
    for (A_long x = 0; x < w; ++x)
      for (int ch = 0; ch < 4; ++ch)
        EXPECT_EQ(i.at(x, 0)[ch], rgba[x][ch])
            << PixelKindName(f->kind()) << " pixel " << x << " channel " << ch;
  }
  for (A_long x = 0; x < w; ++x)
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(ia.at(x, 0)[ch], rgba[x][ch]);
}
}  // namespace
