// Where the command finds what ships with it, relative to its own executable so that an
// installed tree can be moved: first the installed layout (PREFIX/bin/ovalith,
// PREFIX/lib/ovalith/Ovalith.so, PREFIX/share/ovalith/presets/), then the build tree's
// (build/cli/ovalith beside build/effect/Ovalith.so and the source's presets/).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovalith {

// An input the user named must be a regular file: a device, pipe or socket would block a
// reader's probing or be read only once. RunError naming PATH otherwise; KIND ("image",
// "video") words the advice. Returns the file's size in bytes.
std::uintmax_t CheckRegularFile(const std::string& path, const char* kind);

// The one refusal of an input larger than --max-pixels allows: RunError when WIDTH x HEIGHT
// (of PATH, or of each frame of it when FRAMES) is more than MAXPIXELS. KIND ("image", "clip")
// words the advice.
void CheckPixelCount(const std::string& path, const char* kind, bool frames, std::int64_t width,
                     std::int64_t height, std::uint64_t maxPixels);

// The folder holding the running executable ("" when the system does not say).
std::string ExecutableDir();

// The places the module is looked for, in order.
std::vector<std::string> ModuleCandidates();
// The folder of the shipped presets: the first of the candidates that exists, or "".
std::string PresetsDir();

// A preset as given to --preset: an existing file as it is, else a bare name ("vignette" or
// "vignette.json") as a shipped preset when there is one, else the text as given.
std::string ResolvePreset(const std::string& given);
// The names of the shipped presets, sorted, without ".json".
std::vector<std::string> ShippedPresets();

}  // namespace ovalith
