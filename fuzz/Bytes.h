// Reads a fuzzer's input from the front as little-endian fields. Past the end every field
// reads as zero, so any input, also an empty one, decodes to a complete case; seeds can be
// written field by field (see make_seeds.py).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

  bool Empty() const { return n_ == 0; }
  std::size_t Left() const { return n_; }

  std::uint8_t U8() { return static_cast<std::uint8_t>(Take(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Take(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Take(4)); }
  std::int16_t I16() { return static_cast<std::int16_t>(U16()); }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  double F64() {
    const std::uint64_t bits = Take(8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  float F32() {
    const std::uint32_t bits = U32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  // A fraction in [0, 1], 65535 steps.
  double Unit() { return U16() / 65535.0; }

 private:
  std::uint64_t Take(std::size_t k) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < k && n_ > 0; ++i, ++p_, --n_) v |= std::uint64_t{*p_} << (8 * i);
    return v;
  }
  const std::uint8_t* p_;
  std::size_t n_;
};
