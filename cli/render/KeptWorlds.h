// A worker's input and output worlds, kept from frame to frame: frames of one size reuse them
// instead of asking the system for (and having it clear) two frame-sized buffers each time.
#pragma once

#include <optional>
#include <string>

#include "cli/image/Images.h"
#include "cli/module/Module.h"

namespace ovalith {

class KeptWorlds {
 public:
  // The world kind the host renders SETUP in.
  static headless::PixelKind KindOf(const RenderSetup& setup);

  // Worlds of WIDTH x HEIGHT for SETUP, made again only when the size or kind changes; the
  // output is cleared, as a new world is.
  headless::Frame& In(const RenderSetup& setup, int width, int height);
  headless::Frame& Out();

  // Shades In() into Out() with S; RunError naming WHAT when the module reports an error.
  void Render(headless::Host& host, const KeyTable& keys, const Settings& s,
              const RenderSetup& setup, const std::string& what);

  // RenderImage with these worlds (the working space's conversions included): INPUT shaded
  // into RESULT, whose buffer is reused where it is large enough.
  void RenderInto(headless::Host& host, const KeyTable& keys, const Image& input, const Settings& s,
                  const RenderSetup& setup, const std::string& what, Image& result);

 private:
  std::optional<headless::Frame> in_, out_;
};

}  // namespace ovalith
