// The vocabulary of images: depths and their names, the Image buffer, the layout's name, and
// OpenImageIO's quiet start. Reading is in ImageRead.cpp, writing in ImageWrite.cpp, what the
// formats hold in Formats.cpp, the checks of damaged headers in HeaderGuards.cpp.
#include "cli/image/Images.h"

#include <OpenImageIO/imageio.h>

#include <cstdlib>

#include "cli/image/Formats.h"
#include "cli/image/ImageSource.h"

namespace ovalith {
using namespace image;
using OIIO::TypeDesc;

void QuietImageLibrary() {
  if (!std::getenv("OPENIMAGEIO_DEBUG")) OIIO::attribute("debug", 0);
}

const char* DepthName(Depth d) {
  switch (d) {
    case Depth::U8:
      return "8";
    case Depth::U16:
      return "16";
    case Depth::F32:
      break;
  }
  return "32f";
}

std::optional<Depth> DepthNamed(std::string_view text) {
  for (const Depth d : {Depth::U8, Depth::U16, Depth::F32})
    if (text == DepthName(d)) return d;
  return std::nullopt;
}

const char* DataTypeName(Depth d) { return TypeDesc(OiioType(d)).c_str(); }

Image::Image(int w, int h, Depth d) : width(w), height(h), depth(d) {
  bytes.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4 * SampleSize(), 0);
}

size_t Image::SampleSize() const { return headless::BytesPerSample(depth); }

std::string ImageInfo::LayoutName() const {
  std::string name = grey ? (alpha ? "grey+alpha" : "grey") : (alpha ? "RGBA" : "RGB");
  return extras ? name + "+" + std::to_string(extras) : name;
}

namespace image {

std::string NoNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace image
}  // namespace ovalith
