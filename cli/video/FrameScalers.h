// What both frame conversions share: the planar RGB formats between the scaler and the render,
// the scaler's key for reading a decoded frame (the matrix and range it is read with) and for
// writing the encoder's frame, the scaler contexts made for a key, and the tags the encoder's
// frames carry.
#pragma once

#include "cli/video/FrameConvert.h"

namespace ovalith::video {

// FFmpeg's colour matrix as the scaler names it (BT.709 for any it does not know).
int SwsColorspace(AVColorSpace m);
// Planar RGB at the given sample layout: the form frames take between the scaler and Images.
AVPixelFormat PlanarFor(int bits, bool isFloat, bool alpha);
// The key for reading FRAME into planar PLANAR: the matrix and range the frame declares, the
// stream's TAGS where it declares none (BT.709 and limited range where those are unspecified
// too); the "yuvj" formats read as full range whatever is declared.
ScalerKey ReadingKey(const AVFrame* frame, AVPixelFormat planar, const ColorTags& tags,
                     int threads);
// The key for writing planar PLANAR at W x H into FMT with TAGS' matrix and range.
ScalerKey WritingKey(int w, int h, AVPixelFormat planar, AVPixelFormat fmt, const ColorTags& tags,
                     int threads);
// TAGS onto OUT, a frame made for the encoder: the matrix of an RGB frame is RGB.
void StampTags(AVFrame* out, const ColorTags& tags);

}  // namespace ovalith::video
