#include "Overlay.h"

#include "Errors.h"

namespace ovalith {

void WriteOverlay(headless::Host&, const Image&, const OverlayRequest&, const std::string& path,
                  bool) {
  throw RunError("cannot draw '" + path + "': the on-screen controls are not part of this build yet");
}

}  // namespace ovalith
