// The effect's on-screen controls drawn over a frame, as the host draws them over its viewer:
// a draw event sent to the module through the headless host, its display list rendered with
// cairo over the frame (PNG) or written as SVG.
#pragma once

#include <string>

#include "cli/files/WritePlan.h"
#include "cli/image/Images.h"
#include "headless/Headless.h"
#include "headless/Interaction.h"

namespace ovalith {

struct OverlayRequest {
  std::string window = "layer";  // "layer" or "comp"
  double zoom = 1;
  bool svg = false;
  // SVG only: the frame written as this PNG beside the SVG and referenced by its relative
  // path, instead of embedded.
  std::string frameFile;
};

// The viewer: "layer" is the layer window, "comp" a composition of the layer's size with the
// layer at its origin; the frame is the layer scaled by ZOOM.
headless::View ViewFor(const std::string& window, double zoom);

// Draws the controls for the values already set on HOST over FRAME (the layer, as rendered or not)
// and writes the picture to PATH through PLAN, which has checked PATH and the frame file. An SVG
// is sized in pixels (one user unit per frame pixel); its frame is a PNG, embedded or (frameFile)
// beside it.
void WriteOverlay(headless::Host& host, const Image& frame, const OverlayRequest& req,
                  const std::string& path, const WritePlan& plan);

}  // namespace ovalith
