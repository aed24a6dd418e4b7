/*
 * Vets a colour config by walking everything it refers to before the config is used for colour
 * work. CheckColorConfig picks the config, reads it within a size bound, parses it and hands it to
 * Walker, which starts from the named items and recurses through their transforms. Enter and Leave
 * bracket each named item and share the chain of open items and the set of finished ones, so a
 * loop is caught and finished work is not repeated. File transforms end in checks on the LUT file
 * itself. What the walk throws comes back to CheckColorConfig, which rethrows it as a UsageError
 * that starts with the config's name.
 */
#include "cli/color/ColorConfigCheck.h"

#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "cli/files/Errors.h"
#include "cli/files/Json.h"
#include "cli/files/Paths.h"
#include "cli/module/Keys.h"

namespace ovalith {
namespace OCIO = OCIO_NAMESPACE;
namespace fs = std::filesystem;

namespace {

// The ACES studio config is some 200 kB; its largest LUT files a few MB (a 65-point cube is
// 8 MB of text).
constexpr std::uintmax_t kMaxConfigBytes = 16 * 1024 * 1024;
constexpr std::uintmax_t kMaxLutBytes = 256 * 1024 * 1024;
// References followed from one colour space, look or transform (and groups within groups):
// real configs go a handful deep.
constexpr int kMaxDepth = 64;

// A .cube's declared table must fit in the file: each entry is a line of three numbers, at
// least "0 0 0\n".
void CheckCube(const std::string& path, std::uintmax_t size) {
  // Only the header is scanned: the first word that starts like a number ends the check, so a
  // large table is not read through.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word.empty() || word[0] == '#') continue;
    const bool is1d = word == "LUT_1D_SIZE", is3d = word == "LUT_3D_SIZE";
    if (!is1d && !is3d) {
      if (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-' || word[0] == '.')
        return;  // the table begins
      continue;
    }
    double n = 0;
    words >> n;
    // Worked in double so that a huge declared size grows towards infinity, where an integer cube
    // could wrap round to a small count and pass.
    const double entries = is3d ? n * n * n : n;
    // For a file of 1000 bytes the limit is 1001: a 3D size of 5 gives 125 entries, 750 bytes, and
    // passes; a size of 6 gives 216 entries, 1296 bytes, and throws. The one extra byte allows for
    // a last line without its newline.
    if (!(entries * 6 <= static_cast<double>(size) + 1))
      throw std::runtime_error(
          "it declares a " + (is3d ? FormatNumber(n) + "x" + FormatNumber(n) + "x" : "") +
          FormatNumber(n) + " table (" + FormatNumber(entries) + " entries), more than its " +
          std::to_string(size) + " bytes can hold");
  }
}

// Depth-first walk over one config. A throw skips Leave and so leaves path_ filled, which means a
// Walker that has thrown must not be used again.
class Walker {
 public:
  explicit Walker(OCIO::ConstConfigRcPtr config) : config_(std::move(config)) {}

  void All() {
    for (int i = 0;
         i < config_->getNumColorSpaces(OCIO::SEARCH_REFERENCE_SPACE_ALL, OCIO::COLORSPACE_ALL);
         ++i)
      ColorSpace(config_->getColorSpaceNameByIndex(OCIO::SEARCH_REFERENCE_SPACE_ALL,
                                                   OCIO::COLORSPACE_ALL, i),
                 0);
    for (int i = 0; i < config_->getNumLooks(); ++i) Look(config_->getLookNameByIndex(i), 0);
    for (int i = 0; i < config_->getNumViewTransforms(); ++i)
      ViewTransform(config_->getViewTransformNameByIndex(i), 0);
    for (int i = 0; i < config_->getNumNamedTransforms(OCIO::NAMEDTRANSFORM_ALL); ++i)
      NamedTransform(config_->getNamedTransformNameByIndex(OCIO::NAMEDTRANSFORM_ALL, i), 0);
    for (int d = 0; d < config_->getNumDisplaysAll(); ++d) {
      const std::string display = config_->getDisplayAll(d);
      for (int v = 0; v < config_->getNumViews(OCIO::VIEW_DISPLAY_DEFINED, display.c_str()); ++v)
        View(display, config_->getView(OCIO::VIEW_DISPLAY_DEFINED, display.c_str(), v), 0);
    }
  }

 private:
  // Enters NODE ("colour space 'a'"); false when it was checked before.
  bool Enter(const std::string& node, int depth) {
    // Tested before the push: callers return on false without calling Leave, so path_ must still
    // be as they left it.
    if (done_.count(node)) return false;
    path_.push_back(node);
    // The node is already the last element, so the search stops short of it. When a refers to b
    // and b to a, path_ holds a, b, a here and the message shows the whole loop.
    if (std::find(path_.begin(), path_.end() - 1, node) != path_.end() - 1)
      throw std::runtime_error(node + " refers back to itself (" + Path() +
                               "); OpenColorIO would follow it without end");
    if (depth > kMaxDepth)
      throw std::runtime_error("its references nest more than " + std::to_string(kMaxDepth) +
                               " deep (" + Path() + ")");
    return true;
  }
  void Leave() {
    // An item is done only once everything it refers to has passed. Marked any earlier, a loop
    // would look like a finished item and Enter would return false instead of throwing.
    done_.insert(path_.back());
    path_.pop_back();
  }
  std::string Path() const {
    std::string p;
    for (const std::string& n : path_) p += (p.empty() ? "" : " -> ") + n;
    return p;
  }

  // A colour space, role, alias or named transform as a transform names it.
  void Named(const std::string& name, int depth) {
    if (name.empty() || name.find('$') != std::string::npos) return;  // a context variable
    // The walk goes on under the colour space's own name, so a role or alias shares one entry in
    // path_ and done_ with the space it stands for.
    if (OCIO::ConstColorSpaceRcPtr cs = config_->getColorSpace(name.c_str()))
      ColorSpace(cs->getName(), depth);
    else if (config_->getNamedTransform(name.c_str()))
      NamedTransform(name, depth);
  }
  void ColorSpace(const std::string& name, int depth) {
    OCIO::ConstColorSpaceRcPtr cs = config_->getColorSpace(name.c_str());
    if (!cs || !Enter("colour space '" + name + "'", depth)) return;
    // A conversion may use either direction, so both are followed; a direction that is not defined
    // comes back null and Transform ignores it.
    for (const auto dir : {OCIO::COLORSPACE_DIR_TO_REFERENCE, OCIO::COLORSPACE_DIR_FROM_REFERENCE})
      Transform(cs->getTransform(dir), depth + 1);
    Leave();
  }
  void Look(const std::string& name, int depth) {
    OCIO::ConstLookRcPtr look = config_->getLook(name.c_str());
    if (!look || !Enter("look '" + name + "'", depth)) return;
    Named(look->getProcessSpace(), depth + 1);
    Transform(look->getTransform(), depth + 1);
    Transform(look->getInverseTransform(), depth + 1);
    Leave();
  }
  void Looks(const std::string& list, int depth) {
    std::string name;
    // The added comma flushes the last name. A leading + or - gives the look's direction and is
    // dropped, while one inside a name stays: "+warm, -day-1" gives warm and day-1.
    for (const char c : list + ",") {
      if (c == ',' || c == ':' || c == '|') {
        if (!name.empty()) Look(name, depth);
        name.clear();
      } else if (c != ' ' && c != '\t' && !((c == '+' || c == '-') && name.empty())) {
        name += c;
      }
    }
  }
  void ViewTransform(const std::string& name, int depth) {
    OCIO::ConstViewTransformRcPtr vt = config_->getViewTransform(name.c_str());
    if (!vt || !Enter("view transform '" + name + "'", depth)) return;
    for (const auto dir :
         {OCIO::VIEWTRANSFORM_DIR_TO_REFERENCE, OCIO::VIEWTRANSFORM_DIR_FROM_REFERENCE})
      Transform(vt->getTransform(dir), depth + 1);
    Leave();
  }
  void NamedTransform(const std::string& name, int depth) {
    OCIO::ConstNamedTransformRcPtr nt = config_->getNamedTransform(name.c_str());
    if (!nt || !Enter("named transform '" + name + "'", depth)) return;
    for (const auto dir : {OCIO::TRANSFORM_DIR_FORWARD, OCIO::TRANSFORM_DIR_INVERSE})
      Transform(nt->getTransform(dir), depth + 1);
    Leave();
  }
  void View(const std::string& display, const std::string& view, int depth) {
    if (!Enter("view '" + view + "' of display '" + display + "'", depth)) return;
    const char* cs = config_->getDisplayViewColorSpaceName(display.c_str(), view.c_str());
    const std::string space = cs ? cs : "";
    // The special name means that the view's colour space is the one named like the display.
    Named(space == OCIO::OCIO_VIEW_USE_DISPLAY_NAME ? display : space, depth + 1);
    if (const char* vt = config_->getDisplayViewTransformName(display.c_str(), view.c_str()))
      ViewTransform(vt, depth + 1);
    if (const char* looks = config_->getDisplayViewLooks(display.c_str(), view.c_str()))
      Looks(looks, depth + 1);
    Leave();
  }

  void Transform(const OCIO::ConstTransformRcPtr& t, int depth) {
    if (!t) return;
    // Groups have no name and do not enter path_, so groups within groups are bounded only here.
    // Depth counts every step: a space at 0 has its transform at 1, and a space which that
    // transform names directly is at 2.
    if (depth > kMaxDepth)
      throw std::runtime_error("its transforms nest more than " + std::to_string(kMaxDepth) +
                               " deep (in " + Path() + ")");
    if (auto g = OCIO::DynamicPtrCast<const OCIO::GroupTransform>(t)) {
      for (int i = 0; i < g->getNumTransforms(); ++i) Transform(g->getTransform(i), depth + 1);
    } else if (auto c = OCIO::DynamicPtrCast<const OCIO::ColorSpaceTransform>(t)) {
      Named(c->getSrc(), depth + 1);
      Named(c->getDst(), depth + 1);
    } else if (auto l = OCIO::DynamicPtrCast<const OCIO::LookTransform>(t)) {
      Named(l->getSrc(), depth + 1);
      Named(l->getDst(), depth + 1);
      Looks(l->getLooks(), depth + 1);
    } else if (auto d = OCIO::DynamicPtrCast<const OCIO::DisplayViewTransform>(t)) {
      Named(d->getSrc(), depth + 1);
      View(d->getDisplay(), d->getView(), depth + 1);
    } else if (auto f = OCIO::DynamicPtrCast<const OCIO::FileTransform>(t)) {
      File(f->getSrc());
    }
  }

  void File(const std::string& src) {
    if (!files_.insert(src).second) return;
    std::string path;
    try {
      // Resolved through the config's own context, so relative names depend on the working
      // directory set in CheckColorConfig.
      path = config_->getCurrentContext()->resolveFileLocation(src.c_str());
    } catch (const OCIO::Exception&) {
      // path_ is not empty here: File is reached only through Transform, which runs between an
      // Enter and its Leave.
      throw std::runtime_error("the file " + Quoted(src) + " that " + path_.back() +
                               " reads is not found on its search path");
    }
    try {
      const std::uintmax_t size = CheckRegularFile(path, "LUT");
      if (size > kMaxLutBytes)
        throw std::runtime_error("it is larger than the " +
                                 std::to_string(kMaxLutBytes / (1024 * 1024)) +
                                 " MiB a LUT may hold");
      std::string ext = fs::path(path).extension().string();
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (ext == ".cube") CheckCube(path, size);
    } catch (const std::exception& e) {
      throw std::runtime_error("the file " + Quoted(path) + " that " + path_.back() +
                               " reads: " + e.what());
    }
  }

  OCIO::ConstConfigRcPtr config_;
  // The items now open, outermost first; its last element is the one named in messages about
  // files.
  std::vector<std::string> path_;
  // Finished items by their Enter text, and file names as the config spells them, before they are
  // resolved.
  std::set<std::string> done_, files_;
};

}  // namespace

void CheckColorConfig(const std::string& config) {
  std::string file = config;
  if (file.empty())
    if (const char* env = std::getenv("OCIO")) file = env;
  if (file.empty()) return;
  const std::string what = "the colour config " + Quoted(file) + (config.empty() ? " ($OCIO)" : "");
  std::string text;
  try {
    text = ReadBoundedFile(file, "colour config", kMaxConfigBytes);
  } catch (const RunError& e) {
    // The reader's message names the file first: "'x.ocio' is not a regular file ...".
    std::string why = e.what();
    const std::string quoted = Quoted(file);
    // The quoted name is cut from the reader's message because the prefix already holds it, giving
    // "the colour config 'x.ocio' ($OCIO) is not a regular file".
    if (why.rfind(quoted, 0) == 0) throw UsageError(what + why.substr(quoted.size()));
    throw UsageError(what + ": " + why);
  }
  OCIO::ConstConfigRcPtr parsed;
  try {
    std::istringstream in(text);
    // Parsing the text already read keeps the size bound in force. The editable copy is needed
    // because the parsed config is const and its working directory must still be set.
    OCIO::ConfigRcPtr editable = OCIO::Config::CreateFromStream(in)->createEditableCopy();
    // Relative search paths are the config's folder's, as when OpenColorIO opens the file.
    std::error_code ec;
    editable->setWorkingDir(fs::absolute(file, ec).parent_path().string().c_str());
    parsed = editable;
  } catch (const std::exception& e) {
    std::string why = e.what();
    throw UsageError(what + " does not load: " + why.substr(0, why.find('\n')));
  }
  try {
    Walker(parsed).All();
  } catch (const OCIO::Exception& e) {
    // This handler has to come first: OpenColorIO's exception derives from std::runtime_error, so
    // the next one would take it and lose "does not load".
    throw UsageError(what + " does not load: " + e.what());
  } catch (const std::runtime_error& e) {
    throw UsageError(what + ": " + e.what());
  }
}

}  // namespace ovalith
