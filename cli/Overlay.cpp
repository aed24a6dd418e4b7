/*
 * Draws the module's controls for one frame and writes them over the picture as SVG or PNG.
 * WriteOverlay has the host draw at the frame's size and the requested window and zoom, then
 * scales the frame by the same zoom, so that the controls and the pixels line up. The output is
 * encoded in memory first, and the target is touched only when the bytes are complete.
 */
#include "cli/Overlay.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "cli/Errors.h"
#include "headless/FrameRgba.h"
#include "headless/Interaction.h"

namespace ovalith {
namespace {

// The frame as the viewer shows it: 8-bit, scaled by the zoom (pixels blown up when zoomed
// in, filtered when zoomed out).
headless::RgbaImage ViewerImage(const Image& frame, double zoom) {
  // Indexed by the numeric value of frame.depth, so the order here must match the order of the
  // Depth enumerators.
  static constexpr headless::SampleType kSamples[] = {
      headless::SampleType::U8, headless::SampleType::U16, headless::SampleType::F32};
  headless::RgbaImage img = headless::PictureOf(frame.bytes.data(),
                                                kSamples[static_cast<int>(frame.depth)],
                                                frame.width, frame.height);
  if (zoom == 1) return img;

  // A tiny zoom would round a side to 0; the picture keeps at least one pixel each way.
  const int w = std::max(1, static_cast<int>(std::lround(frame.width * zoom)));
  const int h = std::max(1, static_cast<int>(std::lround(frame.height * zoom)));
  headless::RgbaImage out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  // Each viewer pixel averages the layer pixels it covers; zoomed in, that is the one under
  // its centre, so pixels show as blocks.
  for (int y = 0; y < h; ++y) {
    const int y0 = std::min(img.height - 1, static_cast<int>(y / zoom));
    // The clamp keeps at least one source row and stays inside the image. At zoom 0.5, 5 rows give
    // 3; the last one covers rows 4 to 6 and is cut to row 4 alone.
    const int y1 = std::clamp(static_cast<int>(std::ceil((y + 1) / zoom)), y0 + 1, img.height);
    for (int x = 0; x < w; ++x) {
      const int x0 = std::min(img.width - 1, static_cast<int>(x / zoom));
      const int x1 = std::clamp(static_cast<int>(std::ceil((x + 1) / zoom)), x0 + 1, img.width);
      unsigned sum[4] = {};
      for (int sy = y0; sy < y1; ++sy)
        for (int sx = x0; sx < x1; ++sx)
          for (int c = 0; c < 4; ++c) sum[c] += img.at(sx, sy)[c];
      const unsigned n = static_cast<unsigned>((y1 - y0) * (x1 - x0));
      // Adding n / 2 rounds to nearest: a sum of 10 over 4 pixels gives 12 / 4 = 3, not 2.
      for (int c = 0; c < 4; ++c) out.at(x, y)[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

}  // namespace

headless::View ViewFor(const std::string& window, double zoom) {
  headless::View v;
  v.kind = window == "comp" ? headless::WindowKind::Composition : headless::WindowKind::Layer;
  v.zoom = zoom;
  return v;
}

void WriteOverlay(headless::Host& host, const Image& frame, const OverlayRequest& req,
                  const std::string& path, bool force) {
  host.SetLayerSize(frame.width, frame.height);
  // Must exist before ui.Draw(), since its list is what gets encoded below.
  headless::Drawing drawing(host);
  headless::EventWindow window(ViewFor(req.window, req.zoom));
  headless::Interaction ui(host, window);
  const headless::EventReport drawn = ui.Draw();
  if (drawn.err != PF_Err_NONE)
    throw RunError("drawing the controls for '" + path + "' failed: the module reported error " +
                   std::to_string(drawn.err));

  headless::RgbaImage picture = ViewerImage(frame, req.zoom);
  std::vector<std::uint8_t> bytes;
  try {
    if (req.svg) {
      bytes = EncodeSvg(drawing.list(), &picture, picture.width, picture.height);
    } else {
      RenderOverlay(drawing.list(), picture);
      bytes = EncodePng(picture);
    }
  } catch (const std::runtime_error& e) {
    throw RunError("writing '" + path + "' failed (" + e.what() + ")");
  }
  // Outside the try, so that errors from the check and the write reach the caller with their own
  // text.
  CheckTarget(path, force);
  WriteBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path,
             force);
}

}  // namespace ovalith
