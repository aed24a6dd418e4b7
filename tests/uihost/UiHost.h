// A host with drawing suites and one window, the module loaded and its parameters set up,
// and the drawn places of the handles read back from the display list.
#pragma once

#include <gtest/gtest.h>

#include "effect/Ovalith.h"
#include "headless/Interaction.h"

struct UiHost {
  explicit UiHost(const headless::View& view = {},
                  headless::HostApp app = headless::HostApp::AfterEffects);

  std::shared_ptr<headless::Module> module;
  headless::Host host;
  headless::Drawing drawing;
  headless::EventWindow window;
  headless::Interaction ui;

  // Frame position of a layer point.
  PF_Point Frame(double x, double y) const;
};

// Where each handle (index = id, 1..10) was drawn in the last display list, in frame pixels,
// found from the shapes: corner squares, feather circles, the rotation circle, the mix marker.
struct DrawnPlaces {
  double x[11], y[11];
};
// False (with a test failure) when the list is not a complete overlay.
bool ReadPlaces(const headless::DisplayList& list, DrawnPlaces* places);
