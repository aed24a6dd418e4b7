// What the tracker compares, as TrackLooks.h describes each function.
#include "cli/track/TrackLooks.h"

namespace ovalith::track {
namespace {

// The side of the patches compared for similarity: small enough that noise averages out and
// a little blur does not count as a change.
constexpr int kPatchSide = 24;

}  // namespace

cv::Mat Patch(const cv::Mat& grey, const cv::Rect2d& r) {
  cv::Mat patch, out;
  // Each side is rounded to whole pixels and kept at 2 or more, so a box 0.6 wide still yields a
  // patch.
  const cv::Size size(std::max(2, static_cast<int>(std::lround(r.width))),
                      std::max(2, static_cast<int>(std::lround(r.height))));
  // The box may hang over the picture's edge: getRectSubPix repeats the border pixels there, so no
  // clipping is needed.
  cv::getRectSubPix(
      grey, size,
      cv::Point2f(static_cast<float>(r.x + r.width / 2), static_cast<float>(r.y + r.height / 2)),
      patch);
  cv::resize(patch, out, cv::Size(kPatchSide, kPatchSide), 0, 0, cv::INTER_AREA);
  out.convertTo(out, CV_32F);
  return out;
}

double Similarity(const cv::Mat& a, const cv::Mat& b) {
  cv::Scalar ma, sa, mb, sb;
  cv::meanStdDev(a, ma, sa);
  cv::meanStdDev(b, mb, sb);
  // A nearly flat patch would make the division below blow up.
  if (sa[0] < 1e-3 || sb[0] < 1e-3) return 0;
  // Both the mean and the deviations divide by the pixel count, so the quotient stays within
  // -1..1.
  const double cov = cv::mean((a - ma[0]).mul(b - mb[0]))[0];
  return cov / (sa[0] * sb[0]);
}

double ToSegment(const cv::Point2d& p, const cv::Point2d& a, const cv::Point2d& b) {
  const cv::Point2d ab = b - a;
  const double len2 = ab.dot(ab);
  // T is clamped to the segment's ends: for P (12,5), A (0,0), B (10,0) it is 1.2, cut to 1, and
  // the distance runs to B. When A equals B it is the distance to A.
  const double t = len2 > 0 ? std::clamp((p - a).dot(ab) / len2, 0.0, 1.0) : 0.0;
  return cv::norm(p - (a + ab * t));
}

cv::Rect2d Around(const cv::Rect2d& r) {
  // The centre stays put: 40x20 at (100,50) becomes 80x40 at (80,40). The result may leave the
  // picture.
  return cv::Rect2d(r.x - r.width / 2, r.y - r.height / 2, r.width * 2, r.height * 2);
}

cv::Mat Colours(const cv::Mat& bgr, const cv::Rect2d& r) {
  const cv::Rect inside = cv::Rect(r) & cv::Rect(0, 0, bgr.cols, bgr.rows);
  // The empty histogram returned here scores 0 in ColourLikeness.
  if (inside.width < 2 || inside.height < 2) return cv::Mat();
  cv::Mat hsv, hist;
  cv::cvtColor(bgr(inside), hsv, cv::COLOR_BGR2HSV);
  const int channels[] = {0, 1};
  const int bins[] = {30, 32};
  const float hue[] = {0, 180}, sat[] = {0, 256};
  const float* ranges[] = {hue, sat};
  cv::calcHist(&hsv, 1, channels, cv::Mat(), hist, 2, bins, ranges);
  // Summing to 1 makes boxes of different sizes comparable.
  cv::normalize(hist, hist, 1, 0, cv::NORM_L1);
  return hist;
}

cv::Mat BodyColours(const cv::Mat& bgr, const cv::Rect2d& r, const cv::Mat& mask) {
  const cv::Rect inside = cv::Rect(r) & cv::Rect(0, 0, bgr.cols, bgr.rows);
  if (inside.width < 2 || inside.height < 2) return cv::Mat();
  cv::Mat within;
  if (!mask.empty()) {
    // MASK starts at R's rounded corner, INSIDE at the clipped one: with r.x at -5, column 0 of
    // the picture is column 5 of MASK.
    within = mask(
        cv::Rect(inside.x - cvRound(r.x), inside.y - cvRound(r.y), inside.width, inside.height) &
        cv::Rect(0, 0, mask.cols, mask.rows));
    // A mask that does not fit, or with under 16 pixels set, is dropped; calcHist then counts the
    // whole box.
    if (within.size() != inside.size() || cv::countNonZero(within) < 16) within.release();
  }
  cv::Mat hsv, hist;
  cv::cvtColor(bgr(inside), hsv, cv::COLOR_BGR2HSV);
  const int channels[] = {0, 1, 2};
  const int bins[] = {8, 4, 4};
  const float hue[] = {0, 180}, sat[] = {0, 256}, val[] = {0, 256};
  const float* ranges[] = {hue, sat, val};
  cv::calcHist(&hsv, 1, channels, within, hist, 3, bins, ranges);
  cv::normalize(hist, hist, 1, 0, cv::NORM_L1);
  return hist;
}

double BodyLikeness(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty()) return 0;
  return 1 - cv::compareHist(a, b, cv::HISTCMP_BHATTACHARYYA);
}

double ColourLikeness(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty()) return 0;
  return cv::compareHist(a, b, cv::HISTCMP_CORREL);
}

}  // namespace ovalith::track
