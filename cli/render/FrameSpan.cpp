/*
 * Settles which frame numbers a render covers and warns about what falls outside them.
 * SequenceRange parses the request, lists the files through FramesOnDisk and trims the request to
 * the first and last file within it. WarnOfKeysOutside later compares the animation's keys with
 * the span rendered. A selection that cannot be rendered throws, while a trimmed one or a stray
 * key only puts a warning on stderr.
 */
#include "cli/render/FrameSpan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "cli/files/Errors.h"

namespace ovalith {
namespace fs = std::filesystem;

void FrameSpan::Add(long long frame) {
  // An empty span must take the frame as both ends: widening the default 0 to -1 with frame 240
  // would give 0-240.
  if (Empty()) {
    first = last = frame;
    return;
  }
  first = std::min(first, frame);
  last = std::max(last, frame);
}

std::string FramesText(const FrameSpan& span) {
  if (span.Empty()) return "no frame";
  if (span.first == span.last) return "frame " + std::to_string(span.first);
  return "frames " + std::to_string(span.first) + "-" + std::to_string(span.last);
}

std::vector<long long> FramesOnDisk(const FramePattern& pattern) {
  std::vector<long long> frames;
  if (!pattern.IsSequence()) return frames;
  // The frame field may sit in a folder's name (shot_####/beauty.exr): the folder that holds
  // the entries to look at is the prefix's, and an entry's name runs to the suffix's first '/'.
  const std::string& prefix = pattern.Prefix();
  const std::string& suffix = pattern.Suffix();
  const size_t slash = prefix.rfind('/');
  // For in/shot_####/beauty.exr the folder is "in/", the head "shot_" and the tail empty. Keeping
  // the slash lets a pattern directly under the root still name "/".
  const std::string folder = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
  const std::string head = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  const std::string tail = suffix.substr(0, suffix.find('/'));
  // With an error code the iteration does not throw on a folder it cannot open: the list stays
  // empty, and SequenceRange reports that no file matches.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The size test demands at least one character between head and tail, and keeps the
    // subtractions below from wrapping.
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    // Ten digits at most, so std::stoll cannot overflow.
    if (digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        }))
      continue;
    const long long frame = std::stoll(digits);
    // Writing the number back must give the same name: under four-digit padding, shot.12.exr reads
    // as 12 but is written shot.0012.exr, so it is passed over. This also keeps a frame from being
    // listed twice.
    if (frame > kMaxFrameNumber || pattern.Path(frame) != prefix + digits + suffix) continue;
    std::error_code exists;
    // A shorter tail means that only a folder's name has matched so far, so the file inside it
    // must be looked for.
    if (tail.size() != suffix.size() && !fs::exists(pattern.Path(frame), exists)) continue;
    frames.push_back(frame);
  }
  // Directory order is unspecified, while SequenceRange takes the ends and searches by halving.
  std::sort(frames.begin(), frames.end());
  return frames;
}

FrameRange SequenceRange(const std::string& in, const std::string& requested) {
  const FramePattern pattern(in);
  // A range the command line cannot hold is refused whatever the files.
  const FrameRange asked = requested.empty() ? FrameRange{} : ParseFrameRange(requested);
  const std::vector<long long> onDisk = FramesOnDisk(pattern);
  if (onDisk.empty())
    throw RunError("no file matches the sequence '" + in + "' (e.g. '" + pattern.Path(1) +
                   "'): check the path" +
                   (requested.empty() ? ", or give --frames FIRST-LAST" : ""));
  const FrameSpan disk{onDisk.front(), onDisk.back()};
  const std::string diskText = FramesText(disk) + " on disk";
  if (requested.empty()) {
    // Count includes the gaps: files 1 and 500 alone span 500 frames.
    if (disk.Count() > kMaxFrameCount)
      throw UsageError("the sequence '" + in + "' spans " + diskText +
                       "; one render takes at most " + std::to_string(kMaxFrameCount) +
                       " frames: give --frames FIRST-LAST");
    return {disk.first, disk.last};
  }
  // The first file at or after the start, and one past the last file at or before the end. Files
  // 10-20 asked for 15-30 give 15-20. Equal iterators mean that no file lies inside, so past that
  // check *(to - 1) is valid.
  const auto from = std::lower_bound(onDisk.begin(), onDisk.end(), asked.first);
  const auto to = std::upper_bound(onDisk.begin(), onDisk.end(), asked.last);
  if (from == to)
    throw UsageError("--frames " + requested + ": no file of the sequence '" + in +
                     "' lies in it (" + diskText + ")");
  const FrameRange kept{*from, *(to - 1)};
  if (kept.first != asked.first || kept.last != asked.last)
    Warn("--frames " + requested + " runs past the files of '" + in + "' (" + diskText +
         "): rendering " + FramesText({kept.first, kept.last}));
  return kept;
}

std::string KeysOutside(const Animation& animation, const FrameSpan& rendered) {
  constexpr size_t kNamed = 4;
  std::vector<std::string> named;
  size_t more = 0;
  for (const KeySpec& spec : animation.keys())
    for (const ParamKey& key : animation.KeysOf(spec)) {
      // A key that still carries a time text is passed over; only plain frame numbers are
      // compared.
      if (!key.time.empty() || (key.frame >= rendered.first && key.frame <= rendered.last))
        continue;
      // Six keys outside give four names, then "and 2 more".
      if (named.size() < kNamed)
        named.push_back(spec.key + "@" + std::to_string(key.frame));
      else
        ++more;
    }
  std::string text;
  for (const std::string& n : named) text += (text.empty() ? "" : ", ") + n;
  if (more) text += " and " + std::to_string(more) + " more";
  return text;
}

void WarnOfKeysOutside(const Animation& animation, const FrameSpan& rendered) {
  if (rendered.Count() < 2) return;
  const std::string keys = KeysOutside(animation, rendered);
  if (!keys.empty())
    Warn("keys outside the frames rendered (" + FramesText(rendered) + "): " + keys +
         "; the frames rendered are interpolated towards them but never reach their values");
}

// The text is passed as an argument, not as the format, so a path such as shot.%d.exr prints
// unchanged.
void Warn(const std::string& text) { std::fprintf(stderr, "ovalith: warning: %s\n", text.c_str()); }

}  // namespace ovalith
