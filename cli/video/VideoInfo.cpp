// `ovalith info` of a clip: the reader's description printed as text or JSON, frames counted
// from the packets where the container declares none.
#include "cli/video/VideoInfo.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/files/Errors.h"
#include "cli/video/VideoFile.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace ovalith {

namespace {

// A rate with a zero or negative part gives "unknown", which also keeps zero out of the division.
// 25/1 prints as "25 fps", 30000/1001 as "30000/1001 fps (29.970)".
std::string Rate(AVRational r) {
  if (r.num <= 0 || r.den <= 0) return "unknown";
  char buf[64];
  if (r.den == 1)
    std::snprintf(buf, sizeof buf, "%d fps", r.num);
  else
    std::snprintf(buf, sizeof buf, "%d/%d fps (%.3f)", r.num, r.den, av_q2d(r));
  return buf;
}

// Frames counted from the packets when the container declares no count.
std::int64_t CountFrames(const std::string& path, int videoIndex) {
  // A second demuxer is opened for the count, so the reader's own position stays where it is.
  // Packets are read but not decoded.
  AVFormatContext* fmt = nullptr;
  // A file that cannot be opened here counts as 0 frames, not as an error.
  if (video::OpenInputFile(&fmt, path) < 0) return 0;
  std::int64_t n = 0;
  AVPacket* pkt = av_packet_alloc();
  // The end of the file and a read error both end the loop, so a damaged clip gives the count up
  // to the damage.
  while (av_read_frame(fmt, pkt) >= 0) {
    // What an edit list cuts away is not shown.
    if (pkt->stream_index == videoIndex && !(pkt->flags & AV_PKT_FLAG_DISCARD)) ++n;
    // Each packet read holds a reference to its data, so it is released here whichever stream it
    // belongs to.
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return n;
}

const char* OrUnspecified(const char* s) { return s ? s : "unspecified"; }

// The turn a player gives the picture, in FFmpeg's sense of the angle (counter-clockwise, as
// ffprobe prints it), named with its direction so that the sign needs no convention.
std::string Rotation(const video::ClipInfo& c) {
  // 270 becomes -90, a quarter turn clockwise; 450 becomes 90.
  double ccw = std::remainder(c.rotation, 360.0);  // -180 to 180
  // A half turn can come out with either sign (540 gives -180), so both are folded into 180.
  if (ccw == -180) ccw = 180;
  char buf[64];
  const double size = std::fabs(ccw);
  // Angles within 0.05 of a whole degree print without a decimal: 89.97 as 90, 89.5 as 89.5.
  if (std::fabs(size - std::round(size)) < 0.05)
    std::snprintf(buf, sizeof buf, "%ld\u00b0", std::lround(size));
  else
    std::snprintf(buf, sizeof buf, "%.1f\u00b0", size);
  std::string s = buf;
  // No turn and a half turn look the same both ways, so they get no direction.
  if (size >= 0.05 && size < 179.95) s += ccw > 0 ? " counter-clockwise" : " clockwise";
  // The matrix must be present; the caller checks that before calling.
  const auto& m = *c.displayMatrix;
  // A negative determinant of the 2x2 part means a flip. The matrix is fixed point with 1.0 stored
  // as 65536, so a product reaches 2^32 and is taken in double to avoid integer overflow.
  if (static_cast<double>(m[0]) * m[4] - static_cast<double>(m[1]) * m[3] < 0) s += ", mirrored";
  return s;
}

}  // namespace

void PrintVideoInfo(const std::string& path, bool json, const SetupChooser& choose,
                    std::uint64_t maxPixels) {
  video::Reader reader(path, 1, maxPixels);
  video::ClipInfo c = reader.info();
  // Only this copy takes the count; framesDeclared stays false, which adds "(counted)" to the text
  // output.
  if (!c.framesDeclared) c.frames = CountFrames(path, c.videoIndex);
  const video::PixelLayout l = video::LayoutOf(c.pixFmt);
  ImageInfo image = ImageInfo::Of(c.width, c.height, l.hasAlpha ? 4 : 3, video::DepthOfLayout(l));
  // Set before choose() is called, since the choice is made from this description.
  image.colorSpace = video::ColorSpaceOfTransfer(c.tags.transfer);
  std::string renderAs;
  // What a render with the same colour options would convert, as for images.
  std::string converts = "graded as it is (--working-space SPACE converts)";
  bool convertsAny = false;
  // A UsageError becomes the "render as" value, so a clip that would be refused is still
  // described. Other exceptions pass to the caller.
  try {
    const RenderSetup setup = choose(image);
    renderAs = SetupName(setup);
    if (setup.color && setup.color->Active()) {
      // The JSON branch cuts the leading "converted " off again, so the two must change together.
      converts = "converted " + setup.color->Describe();
      convertsAny = true;
    }
  } catch (const UsageError& e) {
    renderAs = std::string("refused: ") + e.what();
    // Empty text drops the conversion line from the text output.
    converts.clear();
  }
  std::string tags = video::DescribeTags(c.tags);
  if (c.matrixAssumed) tags += " (no matrix declared: YUV read as BT.709, limited range)";

  if (json) {
    nlohmann::ordered_json doc;
    doc["file"] = c.path;
    doc["container"] = c.container;
    doc["codec"] = c.codec;
    doc["width"] = c.width;
    doc["height"] = c.height;
    doc["pixel_format"] = video::DescribeLayout(c.pixFmt);
    doc["render_as"] = renderAs;
    doc["frames"] = c.frames;
    // A braced pair of numbers becomes a JSON array, such as [30000, 1001].
    doc["frame_rate"] = {c.frameRate.num, c.frameRate.den};
    doc["variable_frame_rate"] = c.variableRate;
    doc["time_base"] = {c.timeBase.num, c.timeBase.den};
    doc["duration"] = c.duration;
    doc["sample_aspect"] = {c.sampleAspect.num, c.sampleAspect.den};
    doc["color"] = {{"primaries", OrUnspecified(av_color_primaries_name(c.tags.primaries))},
                    {"transfer", OrUnspecified(av_color_transfer_name(c.tags.transfer))},
                    {"matrix", OrUnspecified(av_color_space_name(c.tags.matrix))},
                    {"range", OrUnspecified(av_color_range_name(c.tags.range))},
                    {"matrix_assumed", c.matrixAssumed},
                    {"declared", image.colorSpace},
                    {"converts", convertsAny}};
    if (convertsAny) doc["color"]["render"] = converts.substr(std::string("converted ").size());
    // A missing timecode is written as null, not as an empty string.
    doc["timecode"] =
        c.timecode.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(c.timecode);
    // Null means no display matrix, which differs from a rotation of 0. The angle is written as
    // the reader gives it, without the folding done for text.
    doc["rotation"] =
        c.displayMatrix ? nlohmann::ordered_json(c.rotation) : nlohmann::ordered_json();
    auto kept = nlohmann::ordered_json::array();
    for (const auto& k : c.kept) kept.push_back(k.description);
    doc["streams_copied"] = kept;
    doc["streams_dropped"] = c.dropped;
    std::cout << doc.dump(2) << "\n";
    return;
  }
  char size[64];
  std::snprintf(size, sizeof size, "%dx%d", c.width, c.height);
  std::cout << "file       " << c.path << " (" << c.container << ")\n"
            << "video      " << c.codec << ", " << size << ", " << video::DescribeLayout(c.pixFmt);
  // A numerator of 0 means the aspect is unknown. The comparison is by value, so 2/2 counts as
  // square and is left out too.
  if (c.sampleAspect.num > 0 && av_cmp_q(c.sampleAspect, AVRational{1, 1}) != 0)
    std::cout << ", pixel aspect " << c.sampleAspect.num << "/" << c.sampleAspect.den;
  std::cout << "\nrenders as " << renderAs << "\n"
            << "frames     " << c.frames << (c.framesDeclared ? "" : " (counted)") << ", "
            << Rate(c.frameRate) << (c.variableRate ? ", variable rate (timestamps kept)" : "");
  if (c.duration > 0) {
    char d[32];
    std::snprintf(d, sizeof d, "%.3f s", c.duration);
    std::cout << ", " << d;
  }
  std::cout << "\ntime base  " << c.timeBase.num << "/" << c.timeBase.den << "\n"
            << "colour     " << tags << "\n"
            << (converts.empty() ? "" : "           " + converts + "\n");
  if (!c.timecode.empty()) std::cout << "timecode   " << c.timecode << "\n";
  if (c.displayMatrix)
    std::cout << "rotation   " << Rotation(c)
              << " (the picture is shown turned; the frames are shaded as stored)\n";
  for (const auto& k : c.kept) std::cout << "copied     " << k.description << "\n";
  for (const auto& d : c.dropped) std::cout << "dropped    " << d << "\n";
}

}  // namespace ovalith
