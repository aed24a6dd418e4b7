#include "cli/image/HeaderGuards.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "cli/files/Errors.h"

namespace ovalith::image {

namespace {

// Wider than any camera or scan; the pixel limit alone would let a single row be far wider.
constexpr std::int64_t kMaxExrWidth = 262144;

}  // namespace

// OpenEXR allocates what a header's attribute sizes declare before it checks them against the
// file, so a few crafted bytes can ask for gigabytes. The header is walked here first: every
// attribute must lie within the file, and the header must end before the file does. Multi-part
// files list several headers, each ended by an empty name, the list by one more.
void CheckExrHeader(const std::string& path, std::uintmax_t fileSize) {
  constexpr std::size_t kMaxHeader = 16u << 20;  // far above any real header
  std::ifstream in(path, std::ios::binary);
  std::string head(static_cast<std::size_t>(std::min<std::uintmax_t>(fileSize, kMaxHeader)), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const auto damaged = [&](const std::string& why) {
    return RunError(Quoted(path) + " is not a sound EXR file (" + why + "): re-export it");
  };
  if (head.size() < 8) throw damaged("too short");
  const unsigned char flags = static_cast<unsigned char>(head[5]);
  const bool multipart = (flags & 0x10) != 0;
  std::size_t at = 8;
  const auto name = [&]() {
    const std::size_t end = head.find('\0', at);
    if (end == std::string::npos || end - at > 255) throw damaged("an attribute name runs on");
    std::string n = head.substr(at, end - at);
    at = end + 1;
    return n;
  };
  const auto int32At = [&](std::size_t i) {
    std::uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(head[i + b]);
    return static_cast<std::int32_t>(v);
  };
  const auto attribute = [&](const std::string& attr) {
    const std::string type = name();
    if (at + 4 > head.size()) throw damaged("an attribute size is cut off");
    const std::uint32_t size = static_cast<std::uint32_t>(int32At(at));
    at += 4;
    if (size > fileSize - at)
      throw damaged("an attribute of " + std::to_string(size) + " bytes in a file of " +
                    std::to_string(fileSize));
    // OpenEXR reads a channel list up to its empty name whatever size it declares, and the
    // header on from there: a list whose size says otherwise would have it read attributes
    // this walk never sees.
    if (type == "chlist") {
      std::size_t end = at;
      for (;;) {
        const std::size_t nul = head.find('\0', end);
        if (nul == std::string::npos) throw damaged("the channel list runs on");
        const bool last = nul == end;
        end = nul + 1 + (last ? 0 : 16);
        if (last) break;
      }
      if (end - at != size) throw damaged("the channel list's size disagrees with its channels");
    }
    // OpenEXR sizes its decoding buffers by the width when the file is opened, one set per
    // thread: a crafted file a few rows high and millions of pixels wide, within the pixel
    // limit, would take gigabytes before a row is read.
    if (attr == "dataWindow" && size == 16 && at + 16 <= head.size()) {
      const std::int64_t width = static_cast<std::int64_t>(int32At(at + 8)) - int32At(at) + 1;
      if (width > kMaxExrWidth)
        throw RunError(Quoted(path) + " is " + std::to_string(width) +
                       " pixels wide, too wide to read: give an image at most " +
                       std::to_string(kMaxExrWidth) + " pixels wide");
    }
    at += size;
  };
  for (int part = 0;; ++part) {
    std::string n = name();
    if (n.empty()) {
      if (multipart && part > 0) return;  // the empty name that ends the list of parts
      throw damaged("an empty header");
    }
    for (; !n.empty(); n = name()) attribute(n);
    if (!multipart) return;
  }
}

namespace {

// CRC-32 of PNG chunks (ISO 3309, reflected 0xEDB88320), eight bytes a step: the check runs
// over every byte of every frame read, and a byte at a time would cost a good part of a decode.
class PngCrc {
 public:
  PngCrc() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table_[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
      for (int t = 1; t < 8; ++t)
        table_[t][i] = (table_[t - 1][i] >> 8) ^ table_[0][table_[t - 1][i] & 0xFF];
  }
  std::uint32_t operator()(const unsigned char* p, std::size_t n) const {
    std::uint32_t c = 0xFFFFFFFFu;
    for (; n >= 8; n -= 8, p += 8) {
      const std::uint32_t lo = c ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                    std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
      c = table_[7][lo & 0xFF] ^ table_[6][(lo >> 8) & 0xFF] ^ table_[5][(lo >> 16) & 0xFF] ^
          table_[4][lo >> 24] ^ table_[3][p[4]] ^ table_[2][p[5]] ^ table_[1][p[6]] ^
          table_[0][p[7]];
    }
    for (; n > 0; --n, ++p) c = table_[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
  }

 private:
  std::uint32_t table_[8][256];
};

}  // namespace

// libpng reports a damaged file through OpenImageIO's handler and then, as its handler returns,
// prints the same line raw on stderr ("libpng error: IDAT: ..."). So the PNG's chunks are
// walked here first, each within the file and with its CRC right, from IHDR to IEND: a file
// cut short or damaged is refused in the command's words before libpng sees it.
void CheckPngChunks(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const auto damaged = [&](const std::string& why) {
    return RunError(Quoted(path) + " is damaged or truncated (" + why + "): re-export it");
  };
  static const PngCrc crc;
  unsigned char signature[8];
  in.read(reinterpret_cast<char*>(signature), sizeof signature);
  std::vector<unsigned char> chunk;
  bool image = false;
  for (int index = 0;; ++index) {
    unsigned char head[8];
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (in.gcount() == 0 && index > 0)
      throw damaged(image ? "it ends before its IEND chunk" : "it ends before its image data");
    if (in.gcount() < 8) throw damaged("a chunk header is cut off");
    const std::uint32_t length = std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 |
                                 std::uint32_t(head[2]) << 8 | head[3];
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    if (length > 0x7FFFFFFFu) throw damaged("chunk " + std::to_string(index) + " is too long");
    if (index == 0 && (type != "IHDR" || length != 13))
      throw damaged("it does not begin with an IHDR chunk");
    // Read in pieces, so that a crafted length costs no more memory than the file has bytes.
    chunk.assign(head + 4, head + 8);
    for (std::uint32_t left = length + 4; left > 0;) {
      const std::size_t piece = std::min<std::uint32_t>(left, 1u << 20);
      const std::size_t at = chunk.size();
      chunk.resize(at + piece);
      in.read(reinterpret_cast<char*>(chunk.data() + at), static_cast<std::streamsize>(piece));
      if (static_cast<std::size_t>(in.gcount()) < piece)
        throw damaged("it ends inside its " + type + " chunk");
      left -= static_cast<std::uint32_t>(piece);
    }
    const unsigned char* stored = chunk.data() + chunk.size() - 4;
    const std::uint32_t expected = std::uint32_t(stored[0]) << 24 | std::uint32_t(stored[1]) << 16 |
                                   std::uint32_t(stored[2]) << 8 | stored[3];
    if (crc(chunk.data(), chunk.size() - 4) != expected)
      throw damaged("its " + type + " chunk fails its CRC check");
    if (type == "IDAT") image = true;
    if (type == "IEND") {
      if (!image) throw damaged("it holds no image data");
      return;
    }
  }
}

}  // namespace ovalith::image
