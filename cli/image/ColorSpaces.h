// Colour spaces a render converts between, through OpenImageIO's colour management (with
// OpenColorIO underneath when a config is in use).
//
// A render names up to three spaces: the one the file's values are in (IN; default what the
// file declares), the one the effect grades in (WORKING; default IN) and the one written (OUT;
// default IN). With none named nothing is converted, as without colour management: the effect
// grades the numbers the file holds. Otherwise the effect grades the values converted from IN
// to WORKING, and the result is converted from WORKING to OUT.
//
// The config is CONFIG, else the file $OCIO names, else OpenImageIO's built-in spaces:
// "linear", "sRGB", "Rec709" and gamma curves ("Gamma2.2"). Names match without regard to case.
// A config the user names is checked first (CheckColorConfig, cli/color/ColorConfigCheck.h):
// OpenColorIO does not survive every config it is handed.
//
// Conversions act on red, green and blue in place; alpha and the extra channels never change.
// Colour held multiplied by alpha is divided by it for the conversion and multiplied again
// after (pixels with alpha 0 or 1 are converted as they are). 8-bit and 16-bit images are
// converted through float and rounded back to their own depth.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/image/Images.h"

namespace ovalith {

struct ColorOptions {
  std::string in;       // --colorspace-in
  std::string working;  // --working-space
  std::string out;      // --colorspace-out
  std::string config;   // --ocio
  bool Any() const { return !in.empty() || !working.empty() || !out.empty() || !config.empty(); }
};

// One loaded config and the names it knows.
class ColorConfigs {
 public:
  // CONFIG, or $OCIO when CONFIG is empty, or the built-in spaces. UsageError when a named
  // config does not load, with OpenColorIO's reason.
  explicit ColorConfigs(const std::string& config);
  ~ColorConfigs();
  ColorConfigs(const ColorConfigs&) = delete;
  ColorConfigs& operator=(const ColorConfigs&) = delete;

  // "built-in", or the config's path.
  const std::string& Name() const { return name_; }
  const std::vector<std::string>& Spaces() const { return spaces_; }
  // The config's own spelling of NAME; UsageError naming OPTION and listing the known spaces
  // when it knows no such space.
  std::string Resolve(const std::string& name, const std::string& option) const;

 private:
  friend class ColorPipeline;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string name_;
  std::vector<std::string> spaces_;
};

// The conversions of one render, resolved once and shared by every frame (and thread).
class ColorPipeline {
 public:
  ColorPipeline() = default;  // converts nothing
  // The pipeline for OPTIONS and a file that declares DECLARED (its oiio:ColorSpace, or "").
  // UsageError for an unknown space, a config that does not load, or a conversion asked for
  // when the file declares no space and none is given for it.
  static ColorPipeline Plan(const ColorOptions& options, const std::string& declared);

  bool Active() const { return active_; }
  const std::string& In() const { return in_; }
  const std::string& Working() const { return working_; }
  const std::string& Out() const { return out_; }
  // "sRGB -> linear (working) -> sRGB", or "none".
  std::string Describe() const;

  // In place: the file's values into the working space, the graded values into OUT.
  void ToWorking(Image& image) const;
  void ToOutput(Image& image) const;

 private:
  struct Processors;
  bool active_ = false;
  std::string in_, working_, out_;
  std::shared_ptr<const Processors> processors_;
};

// What the file declares, as --colorspace-in would take it: OpenImageIO's oiio:ColorSpace.
std::string DeclaredColorSpace(const ImageInfo& info);

}  // namespace ovalith
