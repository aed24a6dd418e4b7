// What the tracker compares from frame to frame: grey patches under a box, the colours of a
// subject, the change of the whole picture (cuts) and, when the camera is still, what moves.
#pragma once

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/video/tracking.hpp>

namespace ovalith::track {

// The grey picture under R, resized to a small square of floats.
cv::Mat Patch(const cv::Mat& grey, const cv::Rect2d& r);

// Normalised cross-correlation of two patches of one size; a flat patch against anything is 0.
double Similarity(const cv::Mat& a, const cv::Mat& b);

// The distance from P to the segment from A to B.
double ToSegment(const cv::Point2d& p, const cv::Point2d& a, const cv::Point2d& b);

// R with as much again around it: a face's hair and collar with it.
cv::Rect2d Around(const cv::Rect2d& r);

// The colours of BGR within R (hue against saturation, normalised): what tells one subject from
// another across a cut, where its shape and light in the picture change.
cv::Mat Colours(const cv::Mat& bgr, const cv::Rect2d& r);

// A body's colours within R of BGR: hue, saturation and value, coarse (dark and pale clothes
// have no hue to speak of, their value tells them apart), normalised.
// MASK (of R's size, or none) picks what moves there: the ground behind is not the body's.
cv::Mat BodyColours(const cv::Mat& bgr, const cv::Rect2d& r, const cv::Mat& mask);

// 1 for the same colours, 0 for none in common (Bhattacharyya).
double BodyLikeness(const cv::Mat& a, const cv::Mat& b);

// The correlation of two colour histograms.
double ColourLikeness(const cv::Mat& a, const cv::Mat& b);

// The change of the whole picture from one frame to the next as FFmpeg's scene score has it
// (libavfilter's select): the mean absolute difference of all samples (MAFD), and the score the
// smaller of it and its change from the MAFD before, over 100, within 0..1. A cut scores high
// on both; steady motion has a high MAFD that hardly changes, a flash only lasts a frame.
class SceneScore {
 public:
  double Next(const cv::Mat& bgr) {
    if (prev_.empty() || prev_.size() != bgr.size()) {
      bgr.copyTo(prev_);
      prevMafd_ = 0;
      return 0;
    }
    const double mafd = cv::norm(bgr, prev_, cv::NORM_L1) / static_cast<double>(bgr.total() * 3);
    const double score = std::clamp(std::min(mafd, std::abs(mafd - prevMafd_)) / 100.0, 0.0, 1.0);
    prevMafd_ = mafd;
    bgr.copyTo(prev_);
    return score;
  }

 private:
  cv::Mat prev_;
  double prevMafd_ = 0;
};

// What moves against a still background: a background model (OpenCV's MOG2) fed with every
// frame stepped to, on a frame of half the working size, and whether the camera is still
// (the picture as a whole does not shift from the frame before, and what moves is a small part
// of it). Once it has been still for kWarm frames running, the mask tells where things move.
class Foreground {
 public:
  static constexpr int kWarm = 10;              // still frames before the mask is used
  static constexpr double kStillShift = 0.75;   // the picture's shift, in a quarter's pixels
  static constexpr double kStillMoving = 0.25;  // at most this much of the picture moving
  static constexpr double kLearning = 0.05;     // of the background model, per frame

  void Reset() {
    model_.release();
    prev_.release();
    still_ = 0;
  }

  void Next(const cv::Mat& bgr) {
    cv::Mat small, grey;
    cv::resize(bgr, small, cv::Size((bgr.cols + 1) / 2, (bgr.rows + 1) / 2), 0, 0, cv::INTER_AREA);
    cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
    cv::Mat quarter;
    cv::resize(grey, quarter, cv::Size((grey.cols + 1) / 2, (grey.rows + 1) / 2), 0, 0,
               cv::INTER_AREA);
    quarter.convertTo(quarter, CV_32F);
    const bool first = !model_ || prev_.size() != quarter.size();
    if (first) {
      model_ = cv::createBackgroundSubtractorMOG2(100, 10, false);
      still_ = 0;
    }
    cv::Mat raw;
    model_->apply(small, raw, first ? 1.0 : kLearning);
    // Specks are noise. (Shadows are not told apart: dark clothes on grey ground pass for one.)
    cv::threshold(raw, mask_, 200, 255, cv::THRESH_BINARY);
    cv::medianBlur(mask_, mask_, 3);
    bool still = false;
    if (!first) {
      const double moving = cv::countNonZero(mask_) / static_cast<double>(mask_.total());
      const cv::Point2d shift = cv::phaseCorrelate(prev_, quarter);
      still = moving <= kStillMoving && cv::norm(shift) <= kStillShift;
    }
    still_ = still ? still_ + 1 : 0;
    prev_ = quarter;
    if (used()) cv::integral(mask_, sum_, CV_32S);
  }

  // The mask is to be trusted on the frame stepped to last.
  bool used() const { return still_ >= kWarm; }

  // The part of R (working pixels) that moves, 0..1; its middle half across (a walker's body,
  // not the background beside it).
  double Fraction(const cv::Rect2d& r) const {
    if (!used()) return 1;
    const double x0 = (r.x + r.width / 4) / 2, x1 = (r.x + r.width * 3 / 4) / 2;
    const double y0 = r.y / 2, y1 = (r.y + r.height) / 2;
    const int a = std::clamp(static_cast<int>(std::lround(x0)), 0, mask_.cols);
    const int b = std::clamp(static_cast<int>(std::lround(x1)), 0, mask_.cols);
    const int c = std::clamp(static_cast<int>(std::lround(y0)), 0, mask_.rows);
    const int d = std::clamp(static_cast<int>(std::lround(y1)), 0, mask_.rows);
    if (b <= a || d <= c) return 0;
    const double n =
        sum_.at<int>(d, b) - sum_.at<int>(c, b) - sum_.at<int>(d, a) + sum_.at<int>(c, a);
    return n / 255.0 / ((b - a) * (d - c));
  }

  // What moves within R (working pixels, rounded), at R's size; none when the mask is not used.
  cv::Mat Mask(const cv::Rect2d& r) const {
    if (!used()) return cv::Mat();
    const cv::Rect ri(cvRound(r.x), cvRound(r.y), std::max(1, cvRound(r.width)),
                      std::max(1, cvRound(r.height)));
    cv::Mat out = cv::Mat::zeros(ri.size(), CV_8U);
    for (int y = 0; y < out.rows; ++y) {
      const int my = (ri.y + y) / 2;
      if (ri.y + y < 0 || my >= mask_.rows) continue;
      const unsigned char* from = mask_.ptr<unsigned char>(my);
      unsigned char* to = out.ptr<unsigned char>(y);
      for (int x = 0; x < out.cols; ++x) {
        const int mx = (ri.x + x) / 2;
        if (ri.x + x >= 0 && mx < mask_.cols) to[x] = from[mx];
      }
    }
    return out;
  }

 private:
  cv::Ptr<cv::BackgroundSubtractorMOG2> model_;
  cv::Mat prev_, mask_, sum_;
  int still_ = 0;
};

}  // namespace ovalith::track
