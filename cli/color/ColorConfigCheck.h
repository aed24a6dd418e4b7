// Checks of an OpenColorIO config made before it is handed to OpenColorIO (through
// OpenImageIO's colour management), for what the library does not survive: a config that is
// not a regular file or is far larger than any config (it would be read to the end, or waited
// on), colour spaces, looks and transforms that refer back to themselves or nest without bound
// (OpenColorIO follows them by recursion until the stack runs out), and the files its
// FileTransforms name: each must exist, be a regular file of bounded size, and a .cube must be
// able to hold the table it declares (OpenColorIO allocates the declared table first).
#pragma once

#include <string>

namespace ovalith {

// The config CONFIG, or the file $OCIO names when CONFIG is empty (nothing to check when
// neither is set). UsageError naming the config (and $OCIO when it came from there) and what
// in it is wrong.
void CheckColorConfig(const std::string& config);

}  // namespace ovalith
