// Running a clip render: one producer reads the source in order (the clip's frames and the
// packets of the streams carried along, or a sequence's frame numbers), the workers shade the
// frames (each with the converters and worlds it owns), and the calling thread takes every item
// back in order and encodes it (or counts the images the workers wrote), then commits.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/files/Errors.h"
#include "cli/files/Paths.h"
#include "cli/files/WritePlan.h"
#include "cli/render/KeptWorlds.h"
#include "cli/render/Progress.h"
#include "cli/render/Scheduler.h"
#include "cli/video/VideoRenderStages.h"
#include "headless/FrameRgba.h"

namespace ovalith::cliprender {
namespace {

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

FramePtr NewFrame() {
  FramePtr f(av_frame_alloc());
  if (!f) throw RunError("out of memory for a video frame");
  return f;
}

struct Item {
  enum Kind { Frame, Packet } kind = Frame;
  std::int64_t number = 0;  // frame number in the source
  std::int64_t pts = 0;     // output pts, in the writer's time base
  FramePtr frame;           // decoded, then (after shading) in the encoder's format
  PacketPtr packet;
  const AVStream* stream = nullptr;
};

// What a worker owns and keeps from frame to frame, made on its thread.
struct WorkerState {
  video::Converter conv;
  video::WorldConverter direct;
  KeptWorlds worlds;
  Image shaded;
};

using Pipeline = FrameScheduler<Item, WorkerState>;

// Where the producer is in the clip: the selection's end met by the video and by each kept
// stream, and the packets held while a seek waits for its first frame.
struct VideoWalk {
  const AVStream* vs = nullptr;
  std::int64_t startPts = 0;
  // Packets of the kept streams within the selection; once the video is past it, reading goes
  // on until every kept stream is past it too.
  std::map<int, bool> pastEnd;
  bool videoDone = false;
  bool seeking = false;
  std::vector<Item> held;
  bool AllPastEnd() const {
    return std::all_of(pastEnd.begin(), pastEnd.end(), [](const auto& s) { return s.second; });
  }
  // Seconds from the clip's start of a video frame's PTS.
  double Seconds(std::int64_t pts) const {
    return (static_cast<double>(pts) - static_cast<double>(startPts)) * av_q2d(vs->time_base);
  }
};

class ClipRun {
 public:
  ClipRun(const LoadedModule& module, const ClipJob& job, const Ends& e, const Selection& sel,
          const Source& src, Sink& sink, const Plan& plan)
      : module_(module),
        job_(job),
        e_(e),
        sel_(sel),
        src_(src),
        sink_(sink),
        plan_(plan),
        clip_(src.clip),
        reader_(src.reader.get()),
        writer_(sink.writer.get()),
        direct_(DirectPath(src, sink, plan.setup)),
        progress_(static_cast<std::uint64_t>(std::max<std::int64_t>(0, src.expected)),
                  src.estimated, ProgressStyle::Clip(::isatty(STDERR_FILENO))) {}

  FrameSpan Run();

 private:
  enum class Step { Next, Stop };

  // ---- the producer
  void ProduceVideo(Pipeline& p);
  void SeekToSelection(VideoWalk& walk);
  Step OnPacket(Pipeline& p, VideoWalk& walk, Item item);
  Step OnFrame(Pipeline& p, VideoWalk& walk, Item item);
  void ProduceSequence(Pipeline& p);
  // ---- the workers
  void Shade(Pipeline::Worker& worker, Item& item);
  void ShadeToWorlds(Pipeline::Worker& worker, Item& item, const Settings& settings,
                     const std::string& outPath);
  void ShadeThroughImages(Pipeline::Worker& worker, Item& item, const Settings& settings,
                          const std::string& outPath);
  // ---- the writer side
  void Consume(Item& item);
  [[noreturn]] void Failed();
  void Finish();

  const LoadedModule& module_;
  const ClipJob& job_;
  const Ends& e_;
  const Selection& sel_;
  const Source& src_;
  Sink& sink_;
  const Plan& plan_;
  const ClipInfo& clip_;
  video::Reader* const reader_;
  video::Writer* const writer_;
  // Integer frames at full size go straight between the decoder's frame, the worker's two
  // worlds (kept from frame to frame) and a pooled frame for the encoder; the others through
  // Images.
  const bool direct_;
  std::optional<video::FramePool> pool_;
  std::atomic<std::int64_t> imagesWritten_{0};
  ProgressPrinter progress_;
  std::uint64_t encoded_ = 0;
  FrameSpan rendered_;
  std::int64_t lastPts_ = INT64_MIN;
};

FrameSpan ClipRun::Run() {
  Note("rendering " +
       std::string(e_.inVideo ? Quoted(job_.in) : "the sequence " + Quoted(job_.in)) + " as " +
       SetupName(plan_.setup) + " on " + std::to_string(plan_.workers) + " frame" +
       (plan_.workers == 1 ? "" : "s") + " at once" +
       (sink_.enc ? "; writing " + sink_.enc->description : std::string()));
  const unsigned hostThreads = plan_.hostThreads;
  Pipeline pipeline(module_, plan_.setup.app, plan_.workers, plan_.capacity, [hostThreads] {
    auto state = std::make_unique<WorkerState>();
    state->direct.SetThreads(hostThreads);
    state->conv.SetThreads(static_cast<int>(hostThreads));
    return state;
  });
  if (e_.outVideo) pool_.emplace(writer_->pixFmt(), sink_.width, sink_.height);
  const auto shade = [this](Pipeline::Worker& w, Item& item) { Shade(w, item); };
  const auto consume = [this](Item& item) { Consume(item); };
  try {
    if (e_.inVideo)
      pipeline.Run([this](Pipeline& p) { ProduceVideo(p); }, shade, consume);
    else
      pipeline.Run([this](Pipeline& p) { ProduceSequence(p); }, shade, consume);
  } catch (...) {
    Failed();
  }
  Finish();
  return rendered_;
}

// ---- the producer ---------------------------------------------------------------------------

// A part further in starts at the key frame at or before it. A codec that holds frames back
// for reordering is sought a second earlier, so that the key frame's own delay cannot land it
// past the first frame wanted; should it land past anyway, the clip is read from its start.
// Packets read before the first frame wait for it, so that a rewind sends none twice.
//
// On a clip of variable rate only a part by time written as video with no keyed value is
// sought: frame numbers (--frames, the names of images written, the frames keys are set at)
// count frames from the start.
void ClipRun::SeekToSelection(VideoWalk& walk) {
  if (sel_.trimmed && sel_.start > 0 &&
      (!clip_.variableRate || (sel_.byTime && e_.outVideo && !plan_.animation.IsAnimated()))) {
    const AVCodecDescriptor* d = avcodec_descriptor_get(walk.vs->codecpar->codec_id);
    const double margin = d && (d->props & AV_CODEC_PROP_INTRA_ONLY) ? 0.0 : 1.0;
    if (sel_.start - margin > 0) walk.seeking = reader_->Seek(sel_.start - margin);
  }
}

void ClipRun::ProduceVideo(Pipeline& p) {
  VideoWalk walk;
  walk.vs = reader_->stream(clip_.videoIndex);
  walk.startPts = clip_.startPts == AV_NOPTS_VALUE ? 0 : clip_.startPts;
  for (const video::KeptStream& k : clip_.kept) walk.pastEnd[k.index] = false;
  SeekToSelection(walk);
  for (;;) {
    if (p.Stopping()) return;
    Item item;
    item.frame = NewFrame();
    item.packet.reset(av_packet_alloc());
    const video::Reader::Got got = reader_->Next(item.frame.get(), item.packet.get());
    if (got == video::Reader::Got::End) return;
    const Step step = got == video::Reader::Got::Packet ? OnPacket(p, walk, std::move(item))
                                                        : OnFrame(p, walk, std::move(item));
    if (step == Step::Stop) return;
  }
}

// A packet of a kept stream: left out beside the selection, its times shifted with the part.
ClipRun::Step ClipRun::OnPacket(Pipeline& p, VideoWalk& walk, Item item) {
  const std::string& in = job_.in;
  item.frame.reset();
  item.kind = Item::Packet;
  item.stream = reader_->stream(item.packet->stream_index);
  if (sel_.trimmed) {
    const AVStream* st = item.stream;
    const std::int64_t t = item.packet->pts != AV_NOPTS_VALUE ? item.packet->pts : item.packet->dts;
    const double seconds =
        t == AV_NOPTS_VALUE ? 0
                            : static_cast<double>(t) * av_q2d(st->time_base) -
                                  static_cast<double>(walk.startPts) * av_q2d(walk.vs->time_base);
    if (seconds >= sel_.end - 1e-9) walk.pastEnd[st->index] = true;
    if (seconds < sel_.start - 1e-9 || seconds >= sel_.end - 1e-9)
      return walk.videoDone && walk.AllPastEnd() ? Step::Stop : Step::Next;
    const std::int64_t shift =
        Plus(av_rescale_q(std::llround(sel_.start * 1e6), {1, 1000000}, st->time_base),
             av_rescale_q(walk.startPts, walk.vs->time_base, st->time_base), in);
    if (item.packet->pts != AV_NOPTS_VALUE) item.packet->pts = Minus(item.packet->pts, shift, in);
    if (item.packet->dts != AV_NOPTS_VALUE) item.packet->dts = Minus(item.packet->dts, shift, in);
  }
  if (walk.seeking) {
    walk.held.push_back(std::move(item));
    return Step::Next;
  }
  return p.EmitOther(std::move(item)) ? Step::Next : Step::Stop;
}

// A video frame: the first after a seek decides whether the seek landed before the selection;
// a frame of the selection goes to the workers.
ClipRun::Step ClipRun::OnFrame(Pipeline& p, VideoWalk& walk, Item item) {
  const std::int64_t at = reader_->framesDecoded() - 1;
  item.packet.reset();
  if (walk.seeking) {
    walk.seeking = false;
    const double seconds = walk.Seconds(item.frame->pts);
    if (sel_.byTime ? seconds > sel_.start + 1e-9 : at > sel_.first) {
      reader_->Rewind();
      walk.held.clear();
      return Step::Next;
    }
    for (Item& h : walk.held)
      if (!p.EmitOther(std::move(h))) return Step::Stop;
    walk.held.clear();
  }
  if (walk.videoDone) return walk.AllPastEnd() ? Step::Stop : Step::Next;
  bool take = true;
  if (sel_.byTime) {
    const double seconds = walk.Seconds(item.frame->pts);
    take = seconds >= sel_.start - 1e-9 && seconds < sel_.end - 1e-9;
    if (seconds >= sel_.end - 1e-9) walk.videoDone = true;
  } else if (sel_.trimmed) {
    take = at >= sel_.first && at <= sel_.last;
    if (at >= sel_.last) walk.videoDone = true;
  }
  if (walk.videoDone && clip_.kept.empty() && !take) return Step::Stop;
  if (!take) return Step::Next;
  item.kind = Item::Frame;
  item.number = at;
  item.pts = Minus(item.frame->pts, sink_.ptsShift, job_.in);
  if (!p.EmitFrame(std::move(item))) return Step::Stop;
  return walk.videoDone && clip_.kept.empty() ? Step::Stop : Step::Next;
}

void ClipRun::ProduceSequence(Pipeline& p) {
  for (std::int64_t f = sel_.first; f <= sel_.last; ++f) {
    Item item;
    item.kind = Item::Frame;
    item.number = f;
    item.pts = f - sel_.first;
    if (!p.EmitFrame(std::move(item))) return;
  }
}

// ---- the workers ----------------------------------------------------------------------------

void ClipRun::Shade(Pipeline::Worker& worker, Item& item) {
  const std::string outPath = e_.out.Path(e_.out.IsSequence() ? item.number : 0);
  if (!e_.outVideo) job_.writes->Check(outPath, "OUT", job_.force);
  const Settings settings = plan_.animation.At(static_cast<double>(item.number),
                                               plan_.setup.fullWidth, plan_.setup.fullHeight);
  if (direct_)
    ShadeToWorlds(worker, item, settings, outPath);
  else
    ShadeThroughImages(worker, item, settings, outPath);
}

void ClipRun::ShadeToWorlds(Pipeline::Worker& worker, Item& item, const Settings& settings,
                            const std::string& outPath) {
  WorkerState& state = worker.state;
  const std::string what = FrameName(item.number, job_.in);
  state.direct.ToWorld(item.frame.get(), clip_.tags,
                       state.worlds.In(plan_.setup, item.frame->width, item.frame->height));
  item.frame.reset();
  state.worlds.Render(worker.host, module_.keys, settings, plan_.setup, what);
  const headless::Frame& out = state.worlds.Out();
  const bool hasAlpha = video::LayoutOf(clip_.pixFmt).hasAlpha;
  if (e_.outVideo) {
    item.frame = NewFrame();
    state.direct.FromWorld(out, hasAlpha, writer_->pixFmt(), sink_.tags, *pool_, item.frame.get());
    item.frame->pts = item.pts;
  } else {
    Image shaded(out.width(), out.height(), plan_.setup.depth);
    shaded.hasAlpha = hasAlpha;
    headless::ToRgba(out, shaded.bytes.data());
    WriteImage(shaded, outPath, job_.force);
    ++imagesWritten_;
  }
}

void ClipRun::ShadeThroughImages(Pipeline::Worker& worker, Item& item, const Settings& settings,
                                 const std::string& outPath) {
  WorkerState& state = worker.state;
  Image input;
  std::string what;
  if (e_.inVideo) {
    what = FrameName(item.number, job_.in);
    input = state.conv.ToImage(item.frame.get(), plan_.setup.depth, clip_.tags);
    item.frame.reset();
  } else {
    const std::string path = e_.in.Path(item.number);
    what = Quoted(path);
    input = ReadImage(path, plan_.setup.depth, job_.maxPixels);
    const ImageInfo& first = src_.first;
    if (input.width != first.width || input.height != first.height)
      throw RunError(what + " is " + std::to_string(input.width) + "x" +
                     std::to_string(input.height) + ", the sequence's first frame " +
                     std::to_string(first.width) + "x" + std::to_string(first.height) +
                     ": a video holds frames of one size");
  }
  if (plan_.setup.downsample > 1) input = Downsample(input, plan_.setup.downsample);
  Image& shaded = state.shaded;
  state.worlds.RenderInto(worker.host, module_.keys, input, settings, plan_.setup, what, shaded);
  if (e_.outVideo) {
    item.frame = NewFrame();
    state.conv.FromImage(shaded, writer_->pixFmt(), sink_.tags, item.frame.get());
    item.frame->pts = item.pts;
  } else {
    WriteImage(shaded, outPath, job_.force);
    ++imagesWritten_;
  }
}

// ---- the writer side ------------------------------------------------------------------------

void ClipRun::Consume(Item& item) {
  if (item.kind == Item::Packet) {
    if (writer_) writer_->WritePacket(item.packet.get(), item.stream);
    return;
  }
  if (writer_) {
    // Encoders want rising timestamps; a source that repeats one gets the next tick.
    if (item.frame->pts <= lastPts_) item.frame->pts = Plus(lastPts_, 1, job_.in);
    lastPts_ = item.frame->pts;
    writer_->WriteFrame(item.frame.get());
  }
  rendered_.Add(item.number);
  progress_.Update(++encoded_);
}

// The run's failure, thrown on: images already written are counted in its message.
void ClipRun::Failed() {
  progress_.Abandon();
  if (!e_.outVideo && imagesWritten_ > 0) {
    const std::int64_t n = imagesWritten_.load();
    const std::string written =
        " (" + std::to_string(n) + (n == 1 ? " frame" : " frames") + " written, each complete)";
    try {
      throw;
    } catch (const UsageError& err) {
      throw UsageError(err.what() + written);
    } catch (const RunError& err) {
      throw RunError(err.what() + written);
    }
  }
  throw;
}

void ClipRun::Finish() {
  const std::string& in = job_.in;
  if (encoded_ == 0) {
    // Only a selection that lies beside the frames that decode is the command line's fault;
    // with none decoding, or lost ones where it lies, the file is.
    const std::int64_t decoded = reader_ ? reader_->framesDecoded() : 0;
    const std::int64_t lost = reader_ ? reader_->framesLost() : 0;
    const bool beyondLost = !sel_.byTime && sel_.first >= decoded + lost;
    if (sel_.trimmed && decoded > 0 && (lost == 0 || beyondLost))
      throw UsageError("no frame of " + Quoted(in) + " lies in the selection (" +
                       (job_.frames.empty() ? "--start/--duration" : "--frames " + job_.frames) +
                       "): 'ovalith info " + in + "' shows its frames and duration");
    throw RunError(Quoted(in) + " is damaged: " +
                   (decoded > 0 ? "no frame of the selection decodes"
                                : std::string("none of its frames decodes")) +
                   "; re-export it");
  }
  if (writer_) writer_->Commit();
  progress_.EndBar(encoded_);
  ProgressPrinter::Summary(ClipSummary("wrote " + Quoted(job_.out), encoded_, progress_.Elapsed()));
}

}  // namespace

FrameSpan RunClip(const LoadedModule& module, const ClipJob& job, const Ends& e,
                  const Selection& sel, const Source& src, Sink& sink, const Plan& plan) {
  return ClipRun(module, job, e, sel, src, sink, plan).Run();
}

}  // namespace ovalith::cliprender
