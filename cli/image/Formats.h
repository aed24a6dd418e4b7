// What the formats the command writes hold, and the one place their writers are made: the
// sample types and compressions of each format, the file type chosen for a depth, and the checks
// of an output's extension and of the choices asked of it (data type, compression, quality).
// Inside cli/image only; the public calls are declared in Images.h.
#pragma once

#include <OpenImageIO/imageio.h>

#include <memory>
#include <string>

#include "cli/image/Images.h"

namespace ovalith::image {

// OpenImageIO's type of the samples of D.
OIIO::TypeDesc OiioType(Depth d);
// Whether FORMAT (OpenImageIO's name) holds samples of type T.
bool Holds(const std::string& format, OIIO::TypeDesc t);
// How users call FORMAT ("EXR"); "this format" for one the command does not write.
const char* Shown(const std::string& format);
// The type FORMAT stores an image of depth D in: D where it can, else deeper, else the deepest.
OIIO::TypeDesc FileType(const std::string& format, Depth d);
// "EXR, TIFF, PNG, JPEG, DPX or WebP".
std::string SupportedList();

// The writer TARGET's extension names. UsageError unless it is of a format the command writes.
// Every writer the command opens is made here.
std::unique_ptr<OIIO::ImageOutput> OutputFor(const std::string& target);
// The same, or null when the extension names no format the command writes.
std::unique_ptr<OIIO::ImageOutput> OutputIfSupported(const std::string& target);
// UsageError when FORMAT cannot hold what CHOICE asks for, naming what it holds.
void CheckChoiceFor(const std::string& format, const OutputChoice& choice);
// The data type an image of DEPTH read from a file like SOURCE (or none) gets in FORMAT ("" when
// the target names no writer), as OpenImageIO names it.
std::string DataTypeFor(const std::string& format, Depth depth, const ImageInfo* source,
                        const OutputChoice& choice);

}  // namespace ovalith::image
