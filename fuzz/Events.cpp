// Event sequences through the headless host: the built module in a layer or composition
// window of any zoom and pan, with any parameter values a host could hold, receives draws,
// clicks and drags (and drawing suites that fail or are missing). After every event:
// - every value it wrote is finite and inside its parameter's valid range (popups and
//   checkboxes: one of their choices);
// - every suite it acquired is released, and every path and pen it created is released;
// - every point it drew is finite;
// - with every suite served and no failure injected, the event succeeded.
//
// Input: the set-up bytes in the order Setup reads them, then operations until the input
// ends (see Run).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Bytes.h"
#include "headless/Interaction.h"

using namespace headless;

namespace {

const std::shared_ptr<Module>& TheModule() {
  static const std::shared_ptr<Module> module = Module::Load(OVALITH_MODULE_PATH);
  return module;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "\n%s\n", what.c_str());
  std::abort();
}

constexpr double kZooms[] = {1,  2,        0.5, 4,   0.25, 8,  0.125,
                             16, 1.0 / 16, 3,   1.5, 0.75, 64, 1.0 / 64};
constexpr PF_RationalScale kPixelAspect[] = {{1, 1}, {2, 1}, {10, 11}, {40, 33}, {1, 2}, {4, 3}};

View ReadView(Bytes& b) {
  View v;
  v.kind = b.U8() & 1 ? WindowKind::Composition : WindowKind::Layer;
  v.zoom = kZooms[b.U8() % (sizeof kZooms / sizeof kZooms[0])];
  v.pan_x = b.I16();
  v.pan_y = b.I16();
  v.layer_x = b.I16();
  v.layer_y = b.I16();
  return v;
}

PF_Point ReadPoint(Bytes& b) {
  PF_Point p;
  p.h = b.I16();
  p.v = b.I16();
  return p;
}

struct Session {
  Host host;
  Drawing drawing;
  EventWindow window;
  Interaction ui;
  bool faulty = false;                    // a drawing suite withheld or made to fail
  std::vector<ParamRegistration> params;  // index = position + 1 (0 is the input layer)

  explicit Session(HostApp app) : host(TheModule(), app), drawing(host), ui(host, window) {}

  const PF_ParamDef* Registered(int index) const {
    if (index < 1 || static_cast<std::size_t>(index) > params.size()) return nullptr;
    return &params[static_cast<std::size_t>(index) - 1].def;
  }

  // One parameter set to a value its definition accepts: byte k picks the parameter (one with
  // a value), the rest the value. Angles and points take any 16.16 value.
  void SetParam(Bytes& b) {
    std::vector<int> valued;
    for (std::size_t i = 0; i < params.size(); ++i) {
      const PF_ParamType t = params[i].def.param_type;
      if (t == PF_Param_POPUP || t == PF_Param_CHECKBOX || t == PF_Param_FLOAT_SLIDER ||
          t == PF_Param_ANGLE || t == PF_Param_POINT)
        valued.push_back(static_cast<int>(i) + 1);
    }
    const int index = valued[b.U8() % valued.size()];
    const PF_ParamDef& d = *Registered(index);
    switch (d.param_type) {
      case PF_Param_POPUP:
        host.SetValue(index, 1 + b.U8() % d.u.pd.num_choices);
        break;
      case PF_Param_CHECKBOX:
        host.SetValue(index, b.U8() & 1);
        break;
      case PF_Param_FLOAT_SLIDER: {
        const std::uint8_t tag = b.U8();
        const double lo = d.u.fs_d.valid_min, hi = d.u.fs_d.valid_max;
        // Mostly within the slider's range, where users work; else anywhere in the valid range.
        const double slo = d.u.fs_d.slider_min, shi = d.u.fs_d.slider_max;
        const double u = b.Unit();
        host.SetValue(index, tag < 0xC0 ? slo + (shi - slo) * u : lo + (hi - lo) * u);
        break;
      }
      case PF_Param_ANGLE: {
        const std::int32_t fixed = b.I32();
        host.SetValue(index, fixed / 65536.0);
        break;
      }
      case PF_Param_POINT: {
        const std::int32_t x = b.I32();
        const std::int32_t y = b.I32();
        host.SetPointFixed(index, x, y);
        break;
      }
      default:
        break;
    }
  }

  void SetFaults(Bytes& b) {
    const std::uint8_t tag = b.U8();
    const std::uint8_t arg = b.U8();
    DrawingFaults& f = drawing.faults();
    f = DrawingFaults{};
    for (const std::string& name : Drawing::SuiteNames()) drawing.Serve(name, true);
    faulty = true;
    switch (tag % 8) {
      case 4:
        drawing.Serve(Drawing::SuiteNames()[arg % Drawing::SuiteNames().size()], false);
        break;
      case 5:
        f.FailAt(DrawCall::NewPath, 1 + arg % 16, PF_Err_OUT_OF_MEMORY);
        break;
      case 6:
        f.FailAt(DrawCall::NewPen, 1 + arg % 16, PF_Err_OUT_OF_MEMORY);
        break;
      case 7:
        f.FailAt(DrawCall::ReleaseObject, 1 + arg % 32, PF_Err_OUT_OF_MEMORY);
        break;
      default:
        faulty = false;
        break;
    }
  }

  void Check(const EventReport& r, const char* what) {
    if (!faulty && r.err != PF_Err_NONE)
      Fail(std::string(what) + " failed: error " + std::to_string(r.err));
    for (const ParamWrite& w : r.written) {
      const PF_ParamDef* d = Registered(w.index);
      if (!d)
        Fail(std::string(what) + " wrote parameter " + std::to_string(w.index) +
             ", which is not registered");
      const std::string name = std::string(what) + " wrote parameter " + std::to_string(w.index);
      switch (d->param_type) {
        case PF_Param_FLOAT_SLIDER: {
          const double v = w.value.u.fs_d.value;
          if (!std::isfinite(v) || v < d->u.fs_d.valid_min || v > d->u.fs_d.valid_max) {
            char buf[160];
            std::snprintf(buf, sizeof buf, " = %.17g, outside its valid range %g to %g", v,
                          static_cast<double>(d->u.fs_d.valid_min),
                          static_cast<double>(d->u.fs_d.valid_max));
            Fail(name + buf);
          }
          break;
        }
        case PF_Param_POPUP:
          if (w.value.u.pd.value < 1 || w.value.u.pd.value > d->u.pd.num_choices)
            Fail(name + " = " + std::to_string(w.value.u.pd.value) + ", not one of its choices");
          break;
        case PF_Param_CHECKBOX:
          if (w.value.u.bd.value != 0 && w.value.u.bd.value != 1)
            Fail(name + " = " + std::to_string(w.value.u.bd.value) + ", not a checkbox state");
          break;
        case PF_Param_ANGLE:
        case PF_Param_POINT:
          break;  // every 16.16 value is one
        default:
          Fail(name + ", which holds no value");
      }
    }
    if (!host.Suites().Balanced())
      Fail(std::string(what) + " left suites acquired:\n" + host.Suites().Describe());
    const DrawingCounts counts = drawing.counts();
    if (counts.live != 0)
      Fail(std::string(what) + " left " + std::to_string(counts.live) + " paths or pens alive");
    for (const StrokeRecord& s : drawing.list().strokes) {
      for (const PathCommand& p : s.path) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.radius) ||
            !std::isfinite(p.start) || !std::isfinite(p.sweep))
          Fail(std::string(what) + " drew a non-finite point");
      }
    }
    drawing.Reset();
  }
};

// Operations, one byte each (low three bits) and their arguments:
//   0 draw; 1 click at a frame point; 2 drag through 1..8 frame points (sent only while the
//   effect asks for drags); 3 set a parameter; 4 a new view; 5 drawing faults; 6 click, then
//   drag through 1..8 points; 7 draw after the next parameter change.
void Run(Bytes& b, Session& s) {
  for (int n = 0; n < 64 && !b.Empty(); ++n) {
    const std::uint8_t op = b.U8() % 8;
    switch (op) {
      case 0:
        s.Check(s.ui.Draw(), "draw");
        break;
      case 1:
        s.Check(s.ui.Click(ReadPoint(b)), "click");
        break;
      case 6:
        s.Check(s.ui.Click(ReadPoint(b)), "click");
        [[fallthrough]];
      case 2: {
        std::vector<PF_Point> points(1 + b.U8() % 8);
        for (PF_Point& p : points) p = ReadPoint(b);
        for (const EventReport& r : s.ui.DragThrough(points).events) s.Check(r, "drag");
        break;
      }
      case 7:
        s.SetParam(b);
        s.Check(s.ui.Draw(), "draw");
        break;
      case 3:
        s.SetParam(b);
        break;
      case 4:
        s.window.SetView(ReadView(b));
        break;
      case 5:
        s.SetFaults(b);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes b(data, size);
  Session s(b.U8() & 1 ? HostApp::PremierePro : HostApp::AfterEffects);
  s.window.SetView(ReadView(b));
  s.host.SetLayerSize(1 + b.U16() % 8192, 1 + b.U16() % 8192);
  s.host.SetPixelAspect(kPixelAspect[b.U8() % (sizeof kPixelAspect / sizeof kPixelAspect[0])]);
  const A_u_long down = 1u << (b.U8() % 4);
  s.host.SetDownsample({1, down}, {1, down});
  if (s.host.GlobalSetup().err != PF_Err_NONE || s.host.ParamsSetup().err != PF_Err_NONE)
    Fail("the module's setup failed");
  s.params = s.host.Registrations();
  Run(b, s);
  return 0;
}
