// The built-in test chart: colour patches, a grey scale and colour ramps, drawn in code so the
// demo needs no file. 8-bit RGBA, opaque.
#pragma once

#include "cli/image/Images.h"

namespace ovalith {

// Any size from 16 x 16 up; the layout scales with it.
Image MakeTestChart(int width, int height);

}  // namespace ovalith
