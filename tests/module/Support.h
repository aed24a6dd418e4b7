// Shared pieces of the module tests (and of the unit tests that run on the headless host):
// the loaded module, a host fixture that checks suites
// acquired equal suites released after every test, frame patterns, and the expected frame
// computed by calling the per-pixel functions directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "effect/Ovalith.h"
#include "headless/Headless.h"

namespace test {

std::shared_ptr<headless::Module> Ovalith();
// The same effect linked into the test program, served as a module without dlopen: for
// tests that call the effect's functions directly with the headless host's records.
std::shared_ptr<headless::Module> InProcessOvalith();

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A fresh host in the given mode, global and parameter setup done.
  void StartHost(headless::HostApp app);

  std::unique_ptr<headless::Host> host;
};

// Deterministic pixels covering the whole range of the kind, with over-range values for the
// 16-bit and float kinds and negative ones for float.
void FillPattern(headless::Frame& frame, unsigned seed);

// A grade that touches every stage: a rotated ellipse with feather band, inside gamma and
// gain, outside gain 0.6, gamma 1.2, saturation 0.5, a partial Mix.
void SetMixedGrade(headless::Host& host, headless::Frame& frame);

// What the module should write: the shading record built from the host's records and the
// per-pixel functions applied to every pixel, in the path the host and frame select.
headless::Frame ExpectedRender(const headless::Host& host, headless::Frame& input,
                               const headless::Frame& output);

// Equal bytes, pixel by pixel; a miss names the pixel, the channel and both values.
::testing::AssertionResult SameFrames(const headless::Frame& expected,
                                      const headless::Frame& actual);

}  // namespace test
