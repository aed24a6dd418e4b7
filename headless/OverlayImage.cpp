// Pictures of the overlay: a frame as an RGBA image, the display list stroked over it with
// cairo, and the PNG and SVG files.
#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "headless/FrameRgba.h"
#include "headless/Interaction.h"

namespace headless {
namespace {

// How the host's overlay theme draws a line: light, one pixel, over a darker, wider shadow
// offset down and right.
constexpr double kThemeLine[4] = {0.85, 0.92, 1.0, 1.0};
constexpr double kThemeShadow[4] = {0.0, 0.0, 0.0, 0.6};
constexpr double kThemeWidth = 1.0;
constexpr double kShadowWidth = 2.0;
constexpr double kShadowOffset = 1.0;

// Replaces cairo's current path with PATH moved by (dx, dy), and leaves stroking to the caller.
void AddPath(cairo_t* cr, const std::vector<PathCommand>& path, double dx, double dy) {
  cairo_new_path(cr);
  for (const PathCommand& c : path) {
    const double x = c.x + dx, y = c.y + dy;
    switch (c.op) {
      case PathCommand::MoveTo:
        cairo_move_to(cr, x, y);
        break;
      case PathCommand::LineTo:
        // Drawbot starts a figure at the first point of a path that has no MoveTo.
        if (cairo_has_current_point(cr)) {
          cairo_line_to(cr, x, y);
        } else {
          cairo_move_to(cr, x, y);
        }
        break;
      case PathCommand::AddArc: {
        // Angles arrive in degrees, as a start and a signed sweep, and cairo wants radians, as a
        // start and an end: start 90 with sweep -90 gives a0 = pi/2 and a1 = 0.
        const double a0 = c.start * M_PI / 180, a1 = (c.start + c.sweep) * M_PI / 180;
        // Without a new sub-path cairo would join the current point to the arc's start with a
        // straight line.
        cairo_new_sub_path(cr);
        // The sign picks the call because cairo_arc raises the end angle until it is past the
        // start. Given 90 to 0 degrees it would draw the other 270 degrees of the circle, while
        // cairo_arc_negative draws the 90 that were asked for.
        if (c.sweep >= 0) {
          cairo_arc(cr, x, y, c.radius, a0, a1);
        } else {
          cairo_arc_negative(cr, x, y, c.radius, a0, a1);
        }
        break;
      }
      case PathCommand::Close:
        cairo_close_path(cr);
        break;
    }
  }
}

// Frame coordinates name pixel centres (pixel i is the one centred on i), while cairo's pixel
// i spans i to i + 1: drawing half a pixel over keeps 1-pixel lines on whole pixels.
constexpr double kPixelCentre = 0.5;

// Strokes the records in list order, so later ones cover earlier ones. The save and restore pair
// keeps the half-pixel shift and the line settings from reaching the caller's context.
void StrokeAll(cairo_t* cr, const DisplayList& list) {
  cairo_save(cr);
  // A vertical line at x = 10 lands on 10.5, and at width 1 it covers 10 to 11, which is exactly
  // pixel 10. Unshifted it would cover 9.5 to 10.5 and blur over two pixels.
  cairo_translate(cr, kPixelCentre, kPixelCentre);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  for (const StrokeRecord& s : list.strokes) {
    if (s.theme) {
      if (s.shadow) {
        AddPath(cr, s.path, kShadowOffset, kShadowOffset);
        cairo_set_source_rgba(cr, kThemeShadow[0], kThemeShadow[1], kThemeShadow[2],
                              kThemeShadow[3]);
        cairo_set_line_width(cr, kShadowWidth);
        cairo_stroke(cr);
      }
      // cairo_stroke clears the path it draws, so the line needs its path built again after the
      // shadow. The shadow goes first so that the line lies on top of it.
      AddPath(cr, s.path, 0, 0);
      cairo_set_source_rgba(cr, kThemeLine[0], kThemeLine[1], kThemeLine[2], kThemeLine[3]);
      cairo_set_line_width(cr, kThemeWidth);
    } else {
      AddPath(cr, s.path, 0, 0);
      cairo_set_source_rgba(cr, s.color.red, s.color.green, s.color.blue, s.color.alpha);
      cairo_set_line_width(cr, s.width);
    }
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

// cairo's ARGB32 is premultiplied, native-endian 32-bit words.
cairo_surface_t* SurfaceFrom(const RgbaImage& image) {
  // Returns a new surface that the caller must destroy. On failure cairo returns a surface in an
  // error state rather than null, hence the status test, and that surface is released before the
  // throw.
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    throw std::runtime_error("cannot make a cairo image of " + std::to_string(image.width) + "x" +
                             std::to_string(image.height));
  }
  // Direct access to the pixels has to sit between a flush and a mark_dirty, so that cairo neither
  // holds back pending drawing nor keeps using stale contents.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < image.height; ++y) {
    // Rows are found through cairo's stride in bytes, which may be larger than width * 4.
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.at(x, y);
      const unsigned a = p[3];
      // Premultiplies with rounding to nearest: c = 200 at a = 128 gives (25600 + 127) / 255 =
      // 100. At a = 255 the value is unchanged.
      auto pre = [a](unsigned c) { return (c * a + 127) / 255; };
      row[x] = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
    }
  }
  cairo_surface_mark_dirty(surface);
  return surface;
}

// The reverse of SurfaceFrom: reads the premultiplied words back into straight RGBA. IMAGE must
// have the size the surface was made from, since the loops run over the image's bounds.
void CopyBack(cairo_surface_t* surface, RgbaImage& image) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < image.height; ++y) {
    auto* row =
        reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t w = row[x];
      const unsigned a = w >> 24;
      auto un = [a](unsigned c) {
        // Divides the alpha out again, rounding to nearest. Opaque pixels come back exactly, but
        // translucent ones can lose a step: the 100 made from 200 at alpha 128 returns as (25500 +
        // 64) / 128 = 199. At alpha 0 the colour is gone, so 0 is written and the division by zero
        // avoided.
        return a ? static_cast<std::uint8_t>((c * 255 + a / 2) / a) : 0;
      };
      std::uint8_t* p = image.at(x, y);
      p[0] = un((w >> 16) & 0xFF);
      p[1] = un((w >> 8) & 0xFF);
      p[2] = un(w & 0xFF);
      p[3] = static_cast<std::uint8_t>(a);
    }
  }
}

// cairo's write callback, used for both PNG and SVG. cairo may deliver the output in several
// pieces, so each is appended to the vector behind CLOSURE.
cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

void Check(cairo_status_t st, const char* what) {
  if (st != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string(what) + ": " + cairo_status_to_string(st));
}

}  // namespace

// Unpacks the frame into four samples per pixel in its own sample type, then lets PictureOf make
// the 8-bit picture. The buffer's element type has to agree with k.samples, because PictureOf is
// told the type through that argument.
RgbaImage ImageFromFrame(const Frame& frame) {
  const PixelKindInfo& k = InfoOf(frame.kind());
  const std::size_t n = static_cast<std::size_t>(frame.width()) * frame.height() * 4;
  switch (k.samples) {
    case SampleType::U8: {
      std::vector<std::uint8_t> rgba(n);
      ToRgba(frame, rgba.data());
      return PictureOf(rgba.data(), k.samples, frame.width(), frame.height());
    }
    case SampleType::U16: {
      std::vector<std::uint16_t> rgba(n);
      ToRgba(frame, rgba.data());
      return PictureOf(rgba.data(), k.samples, frame.width(), frame.height());
    }
    case SampleType::F32:
      // The float case is handled after the switch, so that the function ends in a return on every
      // path.
      break;
  }
  std::vector<float> rgba(n);
  ToRgba(frame, rgba.data());
  return PictureOf(rgba.data(), k.samples, frame.width(), frame.height());
}

RgbaImage SolidImage(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaImage img;
  img.width = width;
  img.height = height;
  // The cast comes first so that the product is computed in size_t and not in int.
  img.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r, img.pixels[i + 1] = g, img.pixels[i + 2] = b, img.pixels[i + 3] = 255;
  }
  return img;
}

// Draws the overlay into IMAGE in place. The whole picture passes through the premultiplied form,
// so translucent pixels may shift slightly even where no stroke touches them, while untouched
// opaque ones stay exact.
void RenderOverlay(const DisplayList& list, RgbaImage& image) {
  cairo_surface_t* surface = SurfaceFrom(image);
  cairo_t* cr = cairo_create(surface);
  StrokeAll(cr, list);
  cairo_destroy(cr);
  CopyBack(surface, image);
  cairo_surface_destroy(surface);
}

std::vector<std::uint8_t> EncodePng(const RgbaImage& image) {
  std::vector<std::uint8_t> bytes;
  cairo_surface_t* surface = SurfaceFrom(image);
  const cairo_status_t st = cairo_surface_write_to_png_stream(surface, AppendBytes, &bytes);
  // Destroyed before the status is checked, because Check throws and would otherwise leak the
  // surface.
  cairo_surface_destroy(surface);
  Check(st, "cannot encode the PNG");
  return bytes;
}

// Writes the strokes as vectors over an optional background picture, which is painted at the
// origin in its own size and is not scaled to WIDTH and HEIGHT.
std::vector<std::uint8_t> EncodeSvg(const DisplayList& list, const RgbaImage* background, int width,
                                    int height) {
  std::vector<std::uint8_t> bytes;
  cairo_surface_t* svg = cairo_svg_surface_create_for_stream(AppendBytes, &bytes, width, height);
  cairo_t* cr = cairo_create(svg);
  if (background) {
    cairo_surface_t* bg = SurfaceFrom(*background);
    cairo_set_source_surface(cr, bg, 0, 0);
    cairo_paint(cr);
    // The context holds its own reference to the background through its source, so this only gives
    // up ours.
    cairo_surface_destroy(bg);
  }
  StrokeAll(cr, list);
  // The drawing status has to be read while the context still exists; the surface's status is
  // consulted later only if drawing went well.
  cairo_status_t st = cairo_status(cr);
  cairo_destroy(cr);
  // Finishing makes cairo write out the rest of the document, so BYTES is complete only after this
  // call, and write errors show up in the surface status read next.
  cairo_surface_finish(svg);
  if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_status(svg);
  cairo_surface_destroy(svg);
  Check(st, "cannot encode the SVG");
  return bytes;
}

}  // namespace headless
