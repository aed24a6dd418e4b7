/*
 * Carries colour corrections between ASC CDL files and the effect's settings, in both directions.
 * On the way in, ReadCdl picks one correction out of a file and CdlAssignments turns it into
 * KEY=VALUE texts for one side, each power inverted into a Gamma. On the way out, ParseCdlTarget
 * works out path, side and form, and SavedCdlText rebuilds the wanted sides from the settings
 * through CdlOf and has CdlText write them. SavedCdlText also reads the incoming CDLs again, so
 * that a side whose numbers are unchanged keeps its descriptions and, where it can, its ID.
 */
#include "cli/color/Cdl.h"

#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "cli/files/Errors.h"
#include "cli/files/Paths.h"

namespace ovalith {
namespace OCIO = OCIO_NAMESPACE;
namespace fs = std::filesystem;

namespace {

const char* const kChannels[3] = {"red", "green", "blue"};

// OpenColorIO's first line of a message; its reader lists every format it tried after it.
std::string FirstLine(const std::string& text) {
  // Without a newline, find gives npos and substr takes the whole text. Trailing blanks and full
  // stops go, since the result ends a longer message.
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '.')) line.pop_back();
  return line;
}

// Leaves fileDescriptions empty: they belong to the file's group, not to one transform, so ReadCdl
// adds them.
Cdl FromTransform(const OCIO::CDLTransform& t) {
  Cdl c;
  // A std::string must not be built from a null pointer, so a missing ID becomes the empty one.
  c.id = t.getID() ? t.getID() : "";
  t.getSlope(c.slope.data());
  t.getOffset(c.offset.data());
  t.getPower(c.power.data());
  c.saturation = t.getSat();
  const OCIO::FormatMetadata& m = t.getFormatMetadata();
  for (int i = 0; i < m.getNumChildrenElements(); ++i)
    c.descriptions.emplace_back(m.getChildElement(i).getElementName(),
                                m.getChildElement(i).getElementValue());
  return c;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which bytes above 127 are where char
  // is signed; hence the cast to unsigned char.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

const char* FormName(CdlForm form) {
  switch (form) {
    case CdlForm::Correction:
      return "ColorCorrection";
    case CdlForm::DecisionList:
      return "ColorDecisionList";
    case CdlForm::Collection:
      break;
  }
  return "ColorCorrectionCollection";
}

// Puts the corrections into one group in the order given and lets OpenColorIO write it. File
// descriptions are merged without repeats, because corrections read from one file each carry a
// copy of the same list.
std::string CdlText(const std::vector<Cdl>& cdls, CdlForm form) {
  OCIO::GroupTransformRcPtr group = OCIO::GroupTransform::Create();
  std::vector<std::string> fileDescriptions;
  for (const Cdl& c : cdls) {
    OCIO::CDLTransformRcPtr t = OCIO::CDLTransform::Create();
    t->setSlope(c.slope.data());
    t->setOffset(c.offset.data());
    t->setPower(c.power.data());
    t->setSat(c.saturation);
    t->setID(c.id.c_str());
    for (const auto& [name, value] : c.descriptions)
      t->getFormatMetadata().addChildElement(name.c_str(), value.c_str());
    group->appendTransform(t);
    for (const std::string& d : c.fileDescriptions)
      if (std::find(fileDescriptions.begin(), fileDescriptions.end(), d) == fileDescriptions.end())
        fileDescriptions.push_back(d);
  }
  // A lone ColorCorrection has no enclosing element to hold the file's descriptions, so they are
  // left out of that form.
  if (form != CdlForm::Correction)
    for (const std::string& d : fileDescriptions)
      group->getFormatMetadata().addChildElement("Description", d.c_str());
  std::ostringstream out;
  group->write(OCIO::Config::CreateRaw(), FormName(form), out);
  return out.str();
}

// Whether the correction written is the one that came in: the same numbers, to the rounding
// of a power turned into a Gamma and back.
bool SameCorrection(const Cdl& a, const Cdl& b) {
  // The tolerance is absolute up to 1 and relative above: 1e-12 for y = 0.5, 4e-12 for y = 4. A
  // NaN compares as different.
  const auto near = [](double x, double y) {
    return std::abs(x - y) <= 1e-12 * std::max(1.0, std::abs(y));
  };
  for (int c = 0; c < 3; ++c)
    if (!near(a.slope[c], b.slope[c]) || !near(a.offset[c], b.offset[c]) ||
        !near(a.power[c], b.power[c]))
      return false;
  return near(a.saturation, b.saturation);
}

}  // namespace

Cdl ReadCdl(const std::string& spec, const std::string& option) {
  std::string file = spec, id;
  std::error_code ec;
  // An existing file whose name contains '#' is taken whole. Otherwise the last '#' splits off the
  // ID: "grade.ccc#shot5" gives grade.ccc and shot5. An empty ID counts as none.
  if (const size_t hash = spec.rfind('#'); hash != std::string::npos && !fs::exists(spec, ec)) {
    file = spec.substr(0, hash);
    id = spec.substr(hash + 1);
  }
  const std::string what = option + " " + Quoted(file);
  try {
    CheckRegularFile(file, "CDL");
  } catch (const RunError& e) {
    // Thrown again as the same type, so the exit code stays that of a run error, now with the
    // option in front.
    throw RunError(option + ": " + e.what());
  }
  // OpenColorIO takes absolute paths only.
  const std::string absolute = fs::absolute(file, ec).string();
  OCIO::GroupTransformRcPtr group;
  try {
    group = OCIO::CDLTransform::CreateGroupFromFile(absolute.c_str());
  } catch (const std::exception& e) {
    throw UsageError(what + " is not an ASC CDL file (.cdl, .cc, .ccc): " + FirstLine(e.what()));
  }
  std::vector<Cdl> all;
  std::vector<std::string> fileDescriptions;
  if (group) {
    const OCIO::FormatMetadata& m = group->getFormatMetadata();
    for (int i = 0; i < m.getNumChildrenElements(); ++i)
      if (std::string(m.getChildElement(i).getElementName()) == "Description")
        fileDescriptions.push_back(m.getChildElement(i).getElementValue());
  }
  // Transforms of other kinds cast to null and are skipped; a null group leaves the list empty and
  // is refused below.
  for (int i = 0; group && i < group->getNumTransforms(); ++i)
    if (auto t = OCIO::DynamicPtrCast<const OCIO::CDLTransform>(group->getTransform(i))) {
      all.push_back(FromTransform(*t));
      all.back().fileDescriptions = fileDescriptions;
    }
  if (all.empty()) throw UsageError(what + " holds no colour correction");
  std::string ids;
  for (const Cdl& c : all) ids += (ids.empty() ? "'" : ", '") + c.id + "'";
  // A single correction needs no ID; with several the choice is never made silently. If an ID
  // occurs twice, the first match below wins.
  if (id.empty()) {
    if (all.size() > 1)
      throw UsageError(what + " holds " + std::to_string(all.size()) +
                       " corrections: pick one with " + option + " " + Quoted(file + "#ID") +
                       "; its IDs are " + ids);
    return all.front();
  }
  for (const Cdl& c : all)
    if (c.id == id) return c;
  throw UsageError(what + " holds no correction with ID '" + id + "'; its IDs are " + ids);
}

const char* SideKeyPrefix(CdlSide side) { return side == CdlSide::Inside ? "in_" : "out_"; }

std::vector<std::string> CdlAssignments(CdlSide side, const Cdl& cdl, bool mapSaturation,
                                        const std::string& option, std::string& warning) {
  const std::string p = SideKeyPrefix(side);
  // The side's common controls are set to neutral, so that the channel values alone carry the CDL;
  // CdlOf combines the two levels again.
  std::vector<std::string> set = {"color_model=cdl", p + "offset=0", p + "gamma=1", p + "gain=1"};
  for (int c = 0; c < 3; ++c) {
    // The negated test below also refuses NaN, and an infinite power would otherwise become a
    // Gamma of 0.
    const double power = cdl.power[c];
    // The effect's Gamma runs from 0 to 10: a power below 0.1 has no Gamma to stand for it.
    if (!(power >= 0.1) || !std::isfinite(power))
      throw UsageError(option + ": the " + kChannels[c] + " power " + FormatNumber(power) +
                       " needs a Gamma of 1/power beyond the effect's 0 to 10 (power 0.1 or more)");
    const std::string ch = p + kChannels[c] + "_";
    set.push_back(ch + "gain=" + FormatNumber(cdl.slope[c]));
    set.push_back(ch + "offset=" + FormatNumber(cdl.offset[c]));
    // Power 0.8 becomes Gamma 1.25, and the lowest power accepted, 0.1, becomes 10.
    set.push_back(ch + "gamma=" + FormatNumber(1.0 / power));
  }
  warning.clear();
  if (mapSaturation) {
    set.push_back(p + "saturation=" + FormatNumber(cdl.saturation));
    if (cdl.saturation != 1)
      warning = option + ": the CDL's saturation " + FormatNumber(cdl.saturation) +
                " is set as the effect's Saturation, which is HSB saturation, not ASC's "
                "luma-weighted one, so the look differs (--cdl-sat ignore leaves Saturation alone)";
  }
  return set;
}

// The inverse of CdlAssignments, for settings however they were made: common and channel controls
// fold into one slope, offset and power per channel. Each key asked for must exist in KEYS, as the
// lookup is dereferenced directly.
Cdl CdlOf(const Settings& s, const KeyTable& keys, CdlSide side, const std::string& id) {
  const auto value = [&](const std::string& key) { return s.value[keys.Find(key)->index]; };
  const std::string p = SideKeyPrefix(side);
  const KeySpec* model = keys.Find("color_model");
  // A popup's value is its choice number, counted from 1.
  if (s.value[model->index] != 2)
    throw UsageError(
        "--save-cdl: the colour model is Legacy (o + g*c^(1/gamma)), which a CDL "
        "cannot hold; set color_model=cdl");
  Cdl c;
  c.id = id;
  const double offset = value(p + "offset"), gamma = value(p + "gamma"), gain = value(p + "gain");
  const std::string sideName = side == CdlSide::Inside ? "inside" : "outside";
  // Named as it was set: the common Gamma when that is 0, else the channel's own.
  if (!(gamma > 0))
    throw UsageError("--save-cdl: " + p + "gamma is 0 (the " + sideName +
                     " Gamma), an infinite power on every channel, which a CDL cannot hold");
  for (int ch = 0; ch < 3; ++ch) {
    const std::string k = p + kChannels[ch] + "_";
    const double g = gamma * value(k + "gamma");
    if (!(g > 0))
      throw UsageError("--save-cdl: " + k + "gamma is 0 (the " + sideName + " " + kChannels[ch] +
                       " Gamma), an infinite power, which a CDL cannot hold");
    // Gains and Gammas multiply while offsets add: gain 2 with a red gain of 0.6 gives slope 1.2,
    // and Gamma 2 with a red Gamma of 0.625 gives 1.25, so power 0.8.
    c.slope[ch] = gain * value(k + "gain");
    c.offset[ch] = offset + value(k + "offset");
    c.power[ch] = 1.0 / g;
  }
  c.saturation = value(p + "saturation");
  return c;
}

std::string CdlCollectionText(const std::vector<Cdl>& cdls) {
  return CdlText(cdls, CdlForm::Collection);
}

CdlTarget ParseCdlTarget(const std::string& spec, const std::string& option) {
  CdlTarget t;
  t.path = spec;
  const size_t hash = spec.rfind('#');
  // A '#' inside a name that ends in a CDL extension is part of the name ("take#2.ccc").
  const auto cdlName = [](const std::string& name) {
    const std::string ext = Lower(fs::path(name).extension().string());
    return ext == ".cc" || ext == ".ccc" || ext == ".cdl";
  };
  const std::string after = hash == std::string::npos ? "" : spec.substr(hash + 1);
  // A '#' followed by a '/' is part of a folder name, as in "take#1/look.ccc". In "look.cc#inside"
  // the extension is ".cc#inside", no CDL extension, so the side is split off.
  if (hash != std::string::npos && after.find('/') == std::string::npos &&
      !(cdlName(spec) && after.find('.') != std::string::npos)) {
    const std::string word = Lower(spec.substr(hash + 1));
    if (word == "inside")
      t.side = CdlSide::Inside;
    else if (word == "outside")
      t.side = CdlSide::Outside;
    else
      throw UsageError(option + " " + Quoted(spec) +
                       ": after '#' comes the side written, inside or " + "outside, e.g. " +
                       option + " " + Quoted(spec.substr(0, hash) + "#outside"));
    t.path = spec.substr(0, hash);
  }
  // Taken only after the side is removed, so "look.ccc#outside" still counts as a .ccc; it then
  // holds that one side.
  const std::string ext = Lower(fs::path(t.path).extension().string());
  if (ext == ".cc")
    t.form = CdlForm::Correction;
  else if (ext == ".ccc")
    t.form = CdlForm::Collection;
  else if (ext == ".cdl")
    t.form = CdlForm::DecisionList;
  else
    throw UsageError(option + " " + Quoted(t.path) +
                     ": name an ASC CDL file by its form: .ccc (a collection of both sides), "
                     ".cdl (a decision list of both) or .cc (one side: FILE.cc#inside or "
                     "FILE.cc#outside)");
  if (t.form == CdlForm::Correction && !t.side)
    throw UsageError(option + " " + Quoted(t.path) +
                     ": a .cc holds one ColorCorrection; name the side, " +
                     Quoted(t.path + "#inside") + " or " + Quoted(t.path + "#outside") +
                     ", or write both sides as a .ccc or .cdl");
  return t;
}

std::string SavedCdlText(const Settings& s, const KeyTable& keys, const CdlTarget& target,
                         const std::string& cdlIn, const std::string& cdlOut) {
  std::vector<Cdl> cdls;
  for (const CdlSide side : {CdlSide::Inside, CdlSide::Outside}) {
    // Skipped before CdlOf runs, so a side that is not wanted cannot cause a refusal, for instance
    // by a Gamma of 0.
    if (target.side && *target.side != side) continue;
    const bool inside = side == CdlSide::Inside;
    Cdl made = CdlOf(s, keys, side, inside ? "inside" : "outside");
    if (const std::string& given = inside ? cdlIn : cdlOut; !given.empty()) {
      Cdl came = ReadCdl(given, inside ? "--cdl-in" : "--cdl-out");
      // Saturation counts too: if the CDL's was not taken over and the effect's differs, the
      // correction made from the settings is written instead.
      if (SameCorrection(made, came)) {
        // Two corrections of one ID would leave a reader to pick either.
        if (came.id.empty() || (!cdls.empty() && cdls.front().id == came.id)) came.id = made.id;
        // Brings back the descriptions as well as the numbers from before the trip through Gamma.
        made = came;
      }
    }
    cdls.push_back(made);
  }
  return CdlText(cdls, target.form);
}

}  // namespace ovalith
