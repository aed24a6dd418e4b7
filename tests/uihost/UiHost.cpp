#include "UiHost.h"

#include <cmath>

using namespace headless;

UiHost::UiHost(const View& view, HostApp app)
    : module(Module::Load(OVALITH_MODULE_PATH)),
      host(module, app),
      drawing(host),
      window(view),
      ui(host, window) {
  host.SetLayerSize(1920, 1080);
  EXPECT_EQ(host.GlobalSetup().err, PF_Err_NONE);
  EXPECT_EQ(host.ParamsSetup().err, PF_Err_NONE);
}

PF_Point UiHost::Frame(double x, double y) const {
  double fx, fy;
  window.LayerToFrame(x, y, &fx, &fy);
  return {static_cast<A_long>(std::lround(fx)), static_cast<A_long>(std::lround(fy))};
}

bool ReadPlaces(const DisplayList& list, DrawnPlaces* p) {
  // A rectangle window draws 13 shapes; an ellipse window draws its ellipse first.
  const auto& s = list.strokes;
  if (s.size() != 13 && s.size() != 14) {
    ADD_FAILURE() << "not a full overlay: " << s.size() << " strokes";
    return false;
  }
  const size_t base = s.size() - 13;
  auto quad_centre = [&](size_t i, int id) {
    const auto& ops = s[base + i].path;
    p->x[id] = (ops.at(0).x + ops.at(2).x) / 2;
    p->y[id] = (ops.at(0).y + ops.at(2).y) / 2;
  };
  auto arc_centre = [&](size_t i, int id) {
    const auto& ops = s[base + i].path;
    p->x[id] = ops.at(0).x;
    p->y[id] = ops.at(0).y;
  };
  // Drawing order: outline; squares top-left, top-right, bottom-right, bottom-left; feather
  // circles top, bottom, left, right; arm; rotation circle; mix track; mix marker.
  quad_centre(1, 1);
  quad_centre(2, 2);
  quad_centre(3, 4);
  quad_centre(4, 3);
  arc_centre(5, 8);
  arc_centre(6, 9);
  arc_centre(7, 6);
  arc_centre(8, 7);
  arc_centre(10, 5);
  quad_centre(12, 10);
  return true;
}
