// Clips whose subject moves along a path known to the test, made with the ffmpeg command from
// Debian's photographs: shared by the tracking command's tests and the preview's.
#pragma once

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace clitest {

inline const std::string kPhotos = "/usr/share/backgrounds/mate/nature/";

struct Point {
  double x, y;
};

// A patch of LadyBird.jpg (the ladybird) of SIDE pixels, blurred, moving over BACKGROUND along
// centre (CX + AX cos(pi n / N), CY + AY sin(2 pi n / N)) on a WxH frame, noise on top.
inline std::string PatchOver(const std::string& background, int w, int h, int side, int n,
                             double cx, double ax, double cy, double ay) {
  char g[1024];
  std::snprintf(
      g, sizeof g,
      "-loop 1 -i '%s%s' -loop 1 -i '%sLadyBird.jpg' -filter_complex "
      "\"[0]scale=%d:%d,setsar=1[bg];[1]scale=1280:720,crop=%d:%d:%d:%d,gblur=sigma=1.5[p];"
      "[bg][p]overlay=x='%g+%g*cos(PI*n/%d)-%d':y='%g+%g*sin(2*PI*n/%d)-%d',"
      "noise=alls=10:allf=t",
      kPhotos.c_str(), background.c_str(), kPhotos.c_str(), w, h, side, side, 898 - side / 2,
      370 - side / 2, cx, ax, n, side / 2, cy, ay, n, side / 2);
  return g;
}

// overlay counts its frames from 1 on looped stills: the clip's frame F is its n = F + 1.
inline std::function<Point(int)> CurveTruth(int n, double cx, double ax, double cy, double ay,
                                            double xScale = 1) {
  return [=](int f) {
    return Point{(cx + ax * std::cos(M_PI * (f + 1) / n)) * xScale,
                 cy + ay * std::sin(2 * M_PI * (f + 1) / n)};
  };
}

}  // namespace clitest
