/*
 * Renders pictures through the module with one input and output pair that is reused while size and
 * pixel kind stay the same. In prepares the pair and must come before Out or Render, which use it
 * unchecked; RenderInto runs the whole sequence from loading the picture to copying the result
 * out.
 */
#include "cli/render/KeptWorlds.h"

#include <cstring>

#include "cli/files/Errors.h"
#include "headless/FrameRgba.h"

namespace ovalith {

using headless::PixelKind;

PixelKind KeptWorlds::KindOf(const RenderSetup& setup) {
  if (setup.app == headless::HostApp::PremierePro)
    return setup.depth == Depth::F32 ? PixelKind::BGRA32f : PixelKind::BGRA8;
  return setup.depth == Depth::U16 ? PixelKind::ARGB16 : PixelKind::ARGB8;
}

headless::Frame& KeptWorlds::In(const RenderSetup& setup, int width, int height) {
  const PixelKind kind = KindOf(setup);
  if (!in_ || in_->kind() != kind || in_->width() != width || in_->height() != height) {
    // Both old worlds are freed before new ones are requested, so two frame-sized pairs never
    // exist at once.
    in_.reset();
    out_.reset();
    in_.emplace(kind, width, height);
    out_.emplace(kind, width, height);
  } else {
    // The module is handed a clean output, as for a new world.
    std::memset(out_->bytes(), 0, out_->size_bytes());
  }
  return *in_;
}

headless::Frame& KeptWorlds::Out() { return *out_; }

void KeptWorlds::Render(headless::Host& host, const KeyTable& keys, const Settings& s,
                        const RenderSetup& setup, const std::string& what) {
  ApplySettings(host, keys, s, setup);
  const headless::CallResult r = host.Render(*in_, *out_);
  if (r.err == PF_Err_NONE) return;
  if (r.err == PF_Interrupt_CANCEL) throw RunError(what + ": render cancelled");
  throw RunError(what + ": the module reported error " + ErrorName(r.err) + " rendering as " +
                 SetupName(setup) + "; try another --host or --depth");
}

void KeptWorlds::RenderInto(headless::Host& host, const KeyTable& keys, const Image& input,
                            const Settings& s, const RenderSetup& setup, const std::string& what,
                            Image& result) {
  LoadWorld(In(setup, input.width, input.height), input, setup);
  Render(host, keys, s, setup, what);
  result.width = input.width;
  result.height = input.height;
  result.depth = setup.depth;
  result.hasAlpha = input.hasAlpha;
  result.unassociatedAlpha = input.unassociatedAlpha;
  // RESULT may have held another picture, so its source and extra channels are dropped rather than
  // passed off as this render's.
  result.source.reset();
  result.extraCount = 0;
  result.extras.clear();
  // The cast makes the product size_t from the start: 1920 by 1080 at 16 bits takes 16,588,800
  // bytes.
  result.bytes.resize(static_cast<size_t>(input.width) * input.height * 4 *
                      headless::BytesPerSample(setup.depth));
  UnloadWorld(*out_, result, setup);
}

}  // namespace ovalith
