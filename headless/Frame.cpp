/*
 * Keeps a block of pixel bytes and the world record describing it in step, so that a frame can be
 * copied, moved and handed to an effect. The record holds a raw pointer into the block, so
 * whatever replaces the storage must call Attach() afterwards. Sizes and formats come from the
 * table behind InfoOf.
 */
#include <cstring>

#include "headless/FrameRgba.h"
#include "headless/Headless.h"

namespace headless {

const char* PixelKindName(PixelKind kind) { return InfoOf(kind).name; }

std::size_t PixelBytes(PixelKind kind) { return InfoOf(kind).bytes; }

PrPixelFormat PixelFormatOf(PixelKind kind) { return InfoOf(kind).format; }

Frame::Frame(PixelKind kind, A_long width, A_long height, A_long row_padding) : kind_(kind) {
  if (width < 0 || height < 0 || row_padding < 0) {
    throw std::invalid_argument("frame size and row padding must not be negative");
  }
  const std::size_t rowbytes =
      static_cast<std::size_t>(width) * PixelBytes(kind) + static_cast<std::size_t>(row_padding);
  // The world stores rowbytes as a signed A_long, so a larger stride would not survive the cast
  // below. As an example of the sum, a BGRA8 row 3 pixels wide with 2 bytes of padding takes 14
  // bytes.
  if (rowbytes > 0x7fffffff) throw std::invalid_argument("frame rows too wide");
  storage_.assign(rowbytes * static_cast<std::size_t>(height), 0);
  world_.world_flags = kind == PixelKind::ARGB16 ? PF_WorldFlag_DEEP : 0;
  world_.rowbytes = static_cast<A_long>(rowbytes);
  world_.width = width;
  world_.height = height;
  world_.extent_hint = {0, 0, width, height};
  world_.pix_aspect_ratio = {1, 1};
  Attach();
}

Frame::Frame(const Frame& other)
    : kind_(other.kind_), storage_(other.storage_), world_(other.world_) {
  // The copied world still points at the other frame's pixels until this call.
  Attach();
}

Frame& Frame::operator=(const Frame& other) {
  if (this != &other) {
    kind_ = other.kind_;
    storage_ = other.storage_;
    world_ = other.world_;
    Attach();
  }
  return *this;
}

Frame::Frame(Frame&& other) noexcept
    : kind_(other.kind_), storage_(std::move(other.storage_)), world_(other.world_) {
  Attach();
  // The source gave up its buffer, so its pointer must be refreshed too; its width and height stay
  // as they were.
  other.Attach();
}

Frame& Frame::operator=(Frame&& other) noexcept {
  kind_ = other.kind_;
  storage_ = std::move(other.storage_);
  world_ = other.world_;
  Attach();
  other.Attach();
  return *this;
}

void Frame::Attach() {
  // A frame with no bytes, such as one of zero width without padding, gets a null data pointer.
  world_.data = storage_.empty() ? nullptr : reinterpret_cast<PF_PixelPtr>(storage_.data());
}

bool Frame::SamePixels(const Frame& other) const {
  // Padding bytes are compared as well, and floats by their bits, so 0.0 and -0.0 differ.
  return kind_ == other.kind_ && width() == other.width() && height() == other.height() &&
         rowbytes() == other.rowbytes() && storage_ == other.storage_;
}

}  // namespace headless
