// The formats' capabilities, the writers named by extensions, and the checks of what a user asks
// of an output.
#include "cli/image/Formats.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <vector>

#include "cli/files/Errors.h"

namespace ovalith::image {
using OIIO::TypeDesc;

namespace {

// Sample types the formats hold, for choosing the file type of a render, in the order their
// names are listed to the user.
const std::map<std::string, std::vector<TypeDesc::BASETYPE>>& HeldTypes() {
  // The keys are looked up exactly as given, with the names that writers return from
  // format_name(). CheckChoiceFor takes its list with at(), so a format that passes OutputFor
  // needs an entry here or a wrong --data-type ends in std::out_of_range instead of a UsageError.
  static const std::map<std::string, std::vector<TypeDesc::BASETYPE>> held = {
      {"png", {TypeDesc::UINT8, TypeDesc::UINT16}},
      {"jpeg", {TypeDesc::UINT8}},
      {"tiff", {TypeDesc::UINT8, TypeDesc::UINT16, TypeDesc::FLOAT}},
      {"openexr", {TypeDesc::HALF, TypeDesc::FLOAT}},
      {"dpx", {TypeDesc::UINT8, TypeDesc::UINT16}},
      {"webp", {TypeDesc::UINT8}},
  };
  return held;
}

// Compressions a user may choose, by format; a ":N" level is allowed where noted by a '*'.
const std::map<std::string, std::vector<std::string>>& Compressions() {
  // The '*' is a marker only: CheckChoiceFor strips it before matching a name or showing it. A
  // format without an entry refuses any --compression.
  static const std::map<std::string, std::vector<std::string>> names = {
      {"openexr",
       {"none", "rle", "zip*", "zips*", "piz", "pxr24", "b44", "b44a", "dwaa*", "dwab*"}},
      {"tiff", {"none", "lzw", "zip*", "packbits"}},
  };
  return names;
}

bool Supported(const std::string& formatName) {
  for (const ImageFormat& f : kImageFormats)
    if (formatName == f.name) return true;
  return false;
}
}  // namespace

TypeDesc OiioType(Depth d) {
  switch (d) {
    case Depth::U8:
      return TypeDesc::UINT8;
    case Depth::U16:
      return TypeDesc::UINT16;
    // F32 shares the return after the switch, so the function still returns a type for a value
    // outside the enum.
    case Depth::F32:
      break;
  }
  return TypeDesc::FLOAT;
}

bool Holds(const std::string& format, TypeDesc t) {
  const auto it = HeldTypes().find(format);
  // A format without an entry, "" included, holds nothing.
  if (it == HeldTypes().end()) return false;
  // TypeDesc(h) is a plain scalar, so an array or vector type matches none of them.
  for (const auto h : it->second)
    if (TypeDesc(h) == t) return true;
  return false;
}

const char* Shown(const std::string& format) {
  for (const ImageFormat& f : kImageFormats)
    if (format == f.name) return f.shown;
  return "this format";
}

TypeDesc FileType(const std::string& format, Depth d) {
  const auto it = HeldTypes().find(format);
  if (it == HeldTypes().end()) return OiioType(d);
  // Keep the depth; else go deeper rather than lose levels; else the deepest there is.
  static const std::map<Depth, std::vector<TypeDesc::BASETYPE>> preference = {
      {Depth::U8, {TypeDesc::UINT8, TypeDesc::UINT16, TypeDesc::HALF, TypeDesc::FLOAT}},
      {Depth::U16, {TypeDesc::UINT16, TypeDesc::FLOAT, TypeDesc::HALF, TypeDesc::UINT8}},
      {Depth::F32, {TypeDesc::FLOAT, TypeDesc::HALF, TypeDesc::UINT16, TypeDesc::UINT8}},
  };
  // Preference is the outer loop, so the order of HeldTypes does not affect the result. U16 into
  // openexr finds no UINT16 and takes FLOAT; with the loops swapped it would get HALF, which
  // cannot tell all 65536 levels apart. F32 into dpx falls through FLOAT and HALF to UINT16.
  for (const auto t : preference.at(d))
    for (const auto h : it->second)
      if (t == h) return TypeDesc(t);
  return OiioType(d);
}

std::string SupportedList() {
  std::string list;
  const std::size_t n = std::size(kImageFormats);
  for (std::size_t i = 0; i < n; ++i)
    list += std::string(i == 0 ? "" : i + 1 == n ? " or " : ", ") + kImageFormats[i].shown;
  return list;
}

std::unique_ptr<OIIO::ImageOutput> OutputIfSupported(const std::string& target) {
  // Creating a writer opens no file, so the checks built on this leave the target untouched.
  auto out = OIIO::ImageOutput::create(target);
  // Reading the global error clears it, so a failed lookup leaves no message for a later call to
  // pick up.
  OIIO::geterror();
  // OpenImageIO has writers for more formats than kImageFormats lists; those are dropped and count
  // as no writer.
  if (out && !Supported(out->format_name())) out.reset();
  return out;
}

std::unique_ptr<OIIO::ImageOutput> OutputFor(const std::string& target) {
  auto out = OutputIfSupported(target);
  if (!out)
    throw UsageError("cannot write " + Quoted(target) + ": its extension names no format ovalith " +
                     "writes; use .exr, .tif, .png, .jpg, .dpx or .webp");
  return out;
}

void CheckChoiceFor(const std::string& format, const OutputChoice& choice) {
  if (!choice.dataType.empty()) {
    // A string that names no type leaves t UNKNOWN, which the test below refuses along with real
    // types such as double.
    const TypeDesc t(choice.dataType);
    const bool known = t == TypeDesc::UINT8 || t == TypeDesc::UINT16 || t == TypeDesc::HALF ||
                       t == TypeDesc::FLOAT;
    if (!known)
      throw UsageError("--data-type " + choice.dataType +
                       ": expected uint8, uint16, half or float");
    if (!Holds(format, t)) {
      std::string held;
      const auto& list = HeldTypes().at(format);
      for (size_t i = 0; i < list.size(); ++i)
        held += std::string(i == 0                 ? ""
                            : i + 1 == list.size() ? " or "
                                                   : ", ") +
                TypeDesc(list[i]).c_str();
      throw UsageError("--data-type " + choice.dataType + ": " + Shown(format) + " holds " + held +
                       "; choose one of those, or write another format (.exr holds half and "
                       "float)");
    }
  }
  if (!choice.compression.empty()) {
    const auto it = Compressions().find(format);
    if (it == Compressions().end())
      throw UsageError(std::string("--compression: ") + Shown(format) +
                       " has no choice of compression here; EXR and TIFF have one" +
                       (format == "jpeg" || format == "webp" ? " (use --quality)" : ""));
    const std::string& c = choice.compression;
    // "dwaa:45" splits into "dwaa" and "45". Without a colon find() gives npos, so the whole
    // string is the name and the level is empty.
    const std::string name = c.substr(0, c.find(':'));
    const std::string level = c.find(':') == std::string::npos ? "" : c.substr(c.find(':') + 1);
    bool ok = false;
    std::string names;
    // The loop goes on after a match because names must hold the full list for the error message.
    for (const std::string& n : it->second) {
      const bool levels = n.back() == '*';
      const std::string bare = levels ? n.substr(0, n.size() - 1) : n;
      names += (names.empty() ? "" : ", ") + bare;
      if (bare != name) continue;
      // A level needs a '*' entry and one to three digits: "dwaa:45" passes, while "piz:5",
      // "zip:1000" and "zip:4a" are refused.
      ok = level.empty() || (levels && !level.empty() && level.size() <= 3 &&
                             std::all_of(level.begin(), level.end(), [](char ch) {
                               // isdigit is undefined for negative values, which a plain char may
                               // hold for non-ASCII bytes.
                               return std::isdigit(static_cast<unsigned char>(ch));
                             }));
    }
    if (!ok)
      throw UsageError("--compression " + c + ": " + Shown(format) + " takes " + names +
                       " (zip and dwa with a level, e.g. dwaa:45)");
  }
  // A quality of 0 means none was asked for.
  if (choice.quality != 0 && format != "jpeg" && format != "webp")
    throw UsageError(std::string("--quality: ") + Shown(format) +
                     " has no quality setting; it applies to JPEG and WebP");
}

// FORMAT is "" when the target's extension names no writer.
std::string DataTypeFor(const std::string& format, Depth depth, const ImageInfo* source,
                        const OutputChoice& choice) {
  // These cases are settled before FORMAT is looked at; OutputDataType relies on that when it
  // passes "". An explicit type wins even for a single channel.
  if (choice.oneChannel || !choice.dataType.empty())
    return choice.dataType.empty() ? TypeDesc(OiioType(depth)).c_str() : choice.dataType;
  if (format.empty()) return TypeDesc(OiioType(depth)).c_str();
  // The source's own type comes before the depth's: a half EXR is graded as F32, and written to
  // EXR it stays half, where FileType would widen it to float.
  if (source && Holds(format, TypeDesc(source->dataType)))
    return TypeDesc(source->dataType).c_str();
  return FileType(format, depth).c_str();
}

}  // namespace ovalith::image

namespace ovalith {
using namespace image;
using OIIO::TypeDesc;

// The writer is made only for its name, which is copied into the returned string before the
// temporary is destroyed.
std::string CheckImageFormat(const std::string& target) { return OutputFor(target)->format_name(); }

void CheckOutputChoice(const std::string& target, const OutputChoice& choice) {
  // The extension is checked first, so an unknown one is reported before any fault in the choices.
  CheckChoiceFor(CheckImageFormat(target), choice);
}

std::string OutputDataType(const std::string& target, Depth depth, const ImageInfo* source,
                           const OutputChoice& choice) {
  if (choice.oneChannel || !choice.dataType.empty()) return DataTypeFor("", depth, source, choice);
  const auto out = OutputIfSupported(target);
  // Unlike the checks above, a target without a writer is no error here: it gets the type of the
  // depth.
  return DataTypeFor(out ? out->format_name() : "", depth, source, choice);
}

std::string LayoutLoss(const std::string& target, const ImageInfo& source) {
  const auto out = OutputIfSupported(target);
  // An unknown extension gives no warning; refusing it is left to OutputFor.
  if (!out) return "";
  std::string lost;
  if (source.extras && !out->supports("nchannels"))
    lost = std::to_string(source.extras) + " extra channel" + (source.extras == 1 ? "" : "s");
  // The joining word depends on what is already listed: two extras and alpha give "2 extra
  // channels and alpha", alpha alone just "alpha".
  if (source.alpha && !out->supports("alpha"))
    lost += (lost.empty() ? "" : " and ") + std::string("alpha");
  if (lost.empty()) return "";
  return std::string(Shown(out->format_name())) + " cannot hold the input's " + lost +
         "; they are left out of " + Quoted(target) + " (write .exr or .tif to keep them)";
}

}  // namespace ovalith
