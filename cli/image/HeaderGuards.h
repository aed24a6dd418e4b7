// Checks made on a file's bytes before OpenImageIO's reader opens it, where the reader (or the
// library under it) would trust what a crafted or damaged file declares: an EXR header's
// attribute sizes, channel list and width; a PNG's chunks, their lengths and CRCs, IHDR to IEND.
// Each refuses with a RunError naming the file and saying what to do.
#pragma once

#include <cstdint>
#include <string>

namespace ovalith::image {

// PATH is an EXR file of FILESIZE bytes.
void CheckExrHeader(const std::string& path, std::uintmax_t fileSize);
// PATH is a PNG file (its signature was recognised).
void CheckPngChunks(const std::string& path);

}  // namespace ovalith::image
