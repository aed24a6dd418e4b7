// A file's header as the reader found it and how its channels map onto RGBA: made by the reader,
// carried by every Image read from the file, and used by the writer to write the file's layout
// and header back. Also the two text helpers of both sides' messages. Inside cli/image only.
#pragma once

#include <OpenImageIO/imageio.h>

#include <string>
#include <vector>

#include "cli/image/Images.h"

namespace ovalith {

// A file's header and the channels that feed R, G, B (one for grey) and alpha.
struct ImageSource {
  OIIO::ImageSpec spec;
  std::string format;
  bool grey = false;
  int colour[3] = {0, 1, 2};
  int alpha = -1;
  std::vector<int> extras;  // in file order
};

namespace image {

// What the header says, for the command: size, layout, type, compression, aspect, colour space.
ImageInfo InfoOf(const OIIO::ImageSpec& spec, const std::string& format, const ImageSource& m);
// A library's message on one line, without the line breaks and spaces it ends with.
std::string NoNewline(std::string s);
std::string Upper(std::string s);

}  // namespace image
}  // namespace ovalith
