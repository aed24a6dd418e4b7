/*
 * Draws a module's on-screen controls over a frame and writes the picture as a PNG or an SVG.
 * WriteOverlay sizes the host's layer to the frame, has the module draw into a display list, then
 * turns that list into file bytes. For a PNG the strokes are rendered onto the scaled frame; for
 * an SVG they stay vectors, with the frame inserted as an image beneath them. The writes come
 * last, so a failed draw or encoding throws before the plan is asked to write.
 */
#include "cli/render/ControlsPicture.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "cli/files/Errors.h"
#include "headless/FrameRgba.h"
#include "headless/Interaction.h"

namespace ovalith {
namespace {

// The frame as the viewer shows it: 8-bit, scaled by the zoom (pixels blown up when zoomed
// in, filtered when zoomed out).
headless::RgbaImage ViewerImage(const Image& frame, double zoom) {
  headless::RgbaImage img =
      headless::PictureOf(frame.bytes.data(), frame.depth, frame.width, frame.height);
  if (zoom == 1) return img;

  // Rounded to the nearest pixel but never below 1: a side of 3 at zoom 0.1 rounds to 0 and would
  // leave an empty picture.
  const int w = std::max(1, static_cast<int>(std::lround(frame.width * zoom)));
  const int h = std::max(1, static_cast<int>(std::lround(frame.height * zoom)));
  headless::RgbaImage out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  // Each viewer pixel averages the layer pixels it covers; zoomed in, that is the one under
  // its centre, so pixels show as blocks.
  for (int y = 0; y < h; ++y) {
    // Source rows y0 up to but not including y1. At zoom 0.5, row 1 averages rows 2 and 3; at zoom
    // 2, row 3 takes row 1 alone. A side of 5 at zoom 0.5 becomes 3 pixels, and the last would
    // reach past the edge, so the clamp leaves it row 4. The lower bound y0 + 1 keeps at least one
    // row, so the divisor below is never zero.
    const int y0 = std::min(img.height - 1, static_cast<int>(y / zoom));
    const int y1 = std::clamp(static_cast<int>(std::ceil((y + 1) / zoom)), y0 + 1, img.height);
    for (int x = 0; x < w; ++x) {
      const int x0 = std::min(img.width - 1, static_cast<int>(x / zoom));
      const int x1 = std::clamp(static_cast<int>(std::ceil((x + 1) / zoom)), x0 + 1, img.width);
      unsigned sum[4] = {};
      for (int sy = y0; sy < y1; ++sy)
        for (int sx = x0; sx < x1; ++sx)
          for (int c = 0; c < 4; ++c) sum[c] += img.at(sx, sy)[c];
      const unsigned n = static_cast<unsigned>((y1 - y0) * (x1 - x0));
      // Adding n / 2 rounds to the nearest value instead of down: a sum of 7 over 4 pixels gives
      // 2, not 1.
      for (int c = 0; c < 4; ++c) out.at(x, y)[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits. A short last group is
// filled with zero bits and its unused digits become '=', so the single byte 77 gives "TQ==".
std::string Base64(const std::vector<std::uint8_t>& bytes) {
  static const char* const kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned n = static_cast<unsigned>(bytes[i]) << 16 |
                       (i + 1 < bytes.size() ? static_cast<unsigned>(bytes[i + 1]) << 8 : 0) |
                       (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kDigits[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// Escapes text for a double-quoted XML attribute, needed because a frame file's path may hold '&'
// or a quote. It reads the source one character at a time, so the '&' of an inserted entity is not
// escaped again.
std::string XmlAttribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else if (c == '<')
      out += "&lt;";
    else
      out += c;
  }
  return out;
}

// Cairo's SVG of the strokes alone, sized in pixels, with the frame as an image under them.
std::string SvgWithFrame(const std::vector<std::uint8_t>& strokes, int width, int height,
                         const std::string& href) {
  std::string svg(strokes.begin(), strokes.end());
  const std::string w = std::to_string(width), h = std::to_string(height);
  const std::string inPoints = "width=\"" + w + "pt\" height=\"" + h + "pt\"";
  // Only the first match is changed, and only when the text has exactly this form; otherwise the
  // size stays as it came.
  if (const size_t at = svg.find(inPoints); at != std::string::npos)
    svg.replace(at, inPoints.size(), "width=\"" + w + "px\" height=\"" + h + "px\"");
  const size_t open = svg.find("<svg");
  const size_t end = open == std::string::npos ? open : svg.find('>', open);
  if (end == std::string::npos) throw std::runtime_error("cairo wrote no SVG element");
  // SVG paints in document order, so the image goes right after the opening tag to lie under every
  // stroke.
  svg.insert(end + 1, "\n<image x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h +
                          "\" xlink:href=\"" + XmlAttribute(href) + "\"/>");
  return svg;
}

}  // namespace

// Any name other than "comp" gives the layer window; an unknown name is not reported.
headless::View ViewFor(const std::string& window, double zoom) {
  headless::View v;
  v.kind = window == "comp" ? headless::WindowKind::Composition : headless::WindowKind::Layer;
  v.zoom = zoom;
  return v;
}

void WriteOverlay(headless::Host& host, const Image& frame, const OverlayRequest& req,
                  const std::string& path, const WritePlan& plan) {
  // The host must know the layer's size before the module is asked to draw.
  host.SetLayerSize(frame.width, frame.height);
  headless::Drawing drawing(host);
  headless::EventWindow window(ViewFor(req.window, req.zoom));
  headless::Interaction ui(host, window);
  const headless::EventReport drawn = ui.Draw();
  if (drawn.err != PF_Err_NONE)
    throw RunError("drawing the controls for " + Quoted(path) +
                   " failed: the module reported error " + std::to_string(drawn.err));

  headless::RgbaImage picture = ViewerImage(frame, req.zoom);
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> framePng;
  try {
    if (req.svg) {
      framePng = EncodePng(picture);
      std::string href;
      if (req.frameFile.empty()) {
        href = "data:image/png;base64," + Base64(framePng);
      } else {
        namespace fs = std::filesystem;
        const fs::path svgDir = fs::absolute(path).parent_path();
        // Both paths are made absolute so that the link is taken from the SVG's folder, not the
        // working directory: /out/a.svg with /out/img/f.png gives img/f.png. The comparison works
        // on the text alone, so neither file has to exist yet.
        href = fs::absolute(req.frameFile).lexically_normal().lexically_relative(svgDir).string();
      }
      const std::string svg =
          SvgWithFrame(EncodeSvg(drawing.list(), nullptr, picture.width, picture.height),
                       picture.width, picture.height, href);
      bytes.assign(svg.begin(), svg.end());
    } else {
      RenderOverlay(drawing.list(), picture);
      bytes = EncodePng(picture);
    }
  } catch (const std::runtime_error& e) {
    // Covers encoding and rendering only; the plan's writes are outside the try, so their errors
    // keep their own text.
    throw RunError("writing " + Quoted(path) + " failed (" + e.what() + ")");
  }
  // The frame first, so that the SVG never refers to a file that is not there.
  if (!req.frameFile.empty())
    plan.Write(req.frameFile,
               std::string_view(reinterpret_cast<const char*>(framePng.data()), framePng.size()));
  plan.Write(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace ovalith
