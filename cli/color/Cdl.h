// ASC CDL corrections (slope, offset and power per channel, and a saturation) read from and
// written to .cdl, .cc and .ccc files through OpenColorIO's own CDL support.
//
// Under the CDL-compliant model a correction of the effect is (gain x c + offset)^exponent per
// channel, with the common Offset, Gamma and Gain folded into each channel: slope = Gain x
// channel Gain, offset = Offset + channel Offset, power = 1 / (Gamma x channel Gamma). A CDL
// is set as the channel values, with the common ones at their identity (0, 1, 1).
//
// ASC saturation is a luma-weighted saturation; the effect's Saturation is HSB saturation,
// which keeps the largest channel. They agree only at 1.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/module/Keys.h"

namespace ovalith {

struct Cdl {
  std::string id;
  std::array<double, 3> slope{1, 1, 1}, offset{0, 0, 0}, power{1, 1, 1};
  double saturation = 1;
  // What a file said of the correction, kept when it is written again: its Description,
  // InputDescription, ViewingDescription, SOPDescription and SATDescription elements (as
  // OpenColorIO names them) in file order, and the Descriptions of the file itself.
  std::vector<std::pair<std::string, std::string>> descriptions;
  std::vector<std::string> fileDescriptions;
};

// The correction SPEC names: FILE or FILE#ID, FILE a .cdl, .cc or .ccc (a file whose whole
// name, '#' included, exists is taken as it is). OPTION names the option in messages.
// RunError when the file is missing or unreadable; UsageError when it holds no CDL, when ID
// is not in it (listing the IDs), or when it holds several and no ID picks one.
Cdl ReadCdl(const std::string& spec, const std::string& option);

enum class CdlSide { Inside, Outside };
const char* SideKeyPrefix(CdlSide side);  // "in_", "out_"

// The --set assignments ("in_red_gain=1.2", ...) that make SIDE's correction CDL under the
// CDL-compliant model, color_model=cdl among them. Saturation is set from the CDL's only when
// MAPSATURATION; WARNING then receives a line saying how the two differ (when it is not 1).
// UsageError (naming OPTION) when a value lies beyond the effect's ranges.
std::vector<std::string> CdlAssignments(CdlSide side, const Cdl& cdl, bool mapSaturation,
                                        const std::string& option, std::string& warning);

// SIDE's correction of S as a CDL with ID; UsageError with the reason when it cannot be one
// (the Legacy model, a Gamma of 0).
Cdl CdlOf(const Settings& s, const KeyTable& keys, CdlSide side, const std::string& id);

// A .ccc file holding CDLS, written by OpenColorIO.
std::string CdlCollectionText(const std::vector<Cdl>& cdls);

// The file forms of the format, by extension: a .cc holds one ColorCorrection, a .ccc a
// ColorCorrectionCollection, a .cdl a ColorDecisionList of ColorDecisions.
enum class CdlForm { Correction, Collection, DecisionList };

// What --save-cdl names: FILE, or FILE#inside / FILE#outside for one side (a '#' followed by
// a name with an extension is part of FILE: "take#2.ccc"). Both sides are written unless one
// is named; a .cc holds one, so it needs the side.
struct CdlTarget {
  std::string path;
  CdlForm form = CdlForm::Collection;
  std::optional<CdlSide> side;  // none: both
};
// UsageError naming OPTION for another extension, another word after '#', or a .cc without
// a side.
CdlTarget ParseCdlTarget(const std::string& spec, const std::string& option);

// The file TARGET asks for, of the corrections of S: each side with the ID "inside" or
// "outside", or, when it is the correction that came in for that side (CDLIN, CDLOUT: the
// --cdl-in and --cdl-out specs, "" for none) with the same numbers, that correction as it
// came, its ID and descriptions kept. UsageError as CdlOf.
std::string SavedCdlText(const Settings& s, const KeyTable& keys, const CdlTarget& target,
                         const std::string& cdlIn, const std::string& cdlOut);

}  // namespace ovalith
