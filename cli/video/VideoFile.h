// Video files through FFmpeg's libraries, by stage: ClipReader.h reads a clip (opening,
// decoding, seeking, damage), ClipWriter.h writes one (the encoder's choice, encoding, muxing,
// the streams copied, sound encoded again, the commit and the read-back check), FrameConvert.h
// converts frames to and from Images and a host's worlds. VideoCommon.h holds what they share
// (FFmpeg's log kept per reader and writer, colour tags, pixel layouts, error text). This header
// is the one include for code outside cli/video that reads or writes clips.
#pragma once

#include "cli/video/ClipReader.h"
#include "cli/video/ClipWriter.h"
#include "cli/video/FrameConvert.h"
#include "cli/video/VideoCommon.h"
