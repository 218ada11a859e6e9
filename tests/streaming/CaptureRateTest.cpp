#include "platform/linux/x11/CaptureRate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace LH;

namespace {

struct Grab {
  double at = 0;
  size_t picture = 0;  // the newest picture on the screen when the grab started
};

// A screen that shows picture i from changes[i] on, captured as the capture thread does: a grab
// starts once a picture it has not grabbed is on the screen, the rate allows one and the encoder
// has finished the last one (which takes encode(k) seconds for the k-th grab).
template <class Encode>
std::vector<Grab> capture(double interval, const std::vector<double>& changes, Encode encode) {
  CaptureRate rate(interval);
  std::vector<Grab> grabs;
  double encoderFree = 0;
  size_t next = 0;  // the first picture not yet grabbed
  while (next < changes.size()) {
    const double at = std::max({changes[next], rate.earliest(), encoderFree});
    size_t newest = next;
    while (newest + 1 < changes.size() && changes[newest + 1] <= at) ++newest;
    rate.grabbed(at);
    grabs.push_back({at, newest});
    encoderFree = at + encode(grabs.size() - 1);
    next = newest + 1;
  }
  return grabs;
}

}  // namespace

// A screen that changes at the capture's own rate, on a clock of its own with some jitter: every
// picture is grabbed the moment it appears, also after an encode that ran long, once the grabs
// have caught up with the screen again.
TEST(CaptureRateTest, EveryPictureOfAScreenAtTheFrameRateIsGrabbedWhenItComes) {
  struct Case {
    const char* name;
    double interval;
    double jitter;        // of each change, in intervals either way
    double encode;        // of an ordinary picture, in intervals
    size_t longEncodeAt;  // the grab whose encode takes `longEncode` intervals
    double longEncode;
    size_t lost;           // pictures that came and went while that encode ran
    size_t caughtUpAfter;  // grabs after it until every picture is grabbed when it comes
  };
  const Case cases[] = {
      {"60 fps, steady", 1.0 / 60, 0.0, 0.8, SIZE_MAX, 0, 0, 0},
      {"60 fps, changes a tenth early or late", 1.0 / 60, 0.1, 0.8, SIZE_MAX, 0, 0, 0},
      {"30 fps, changes a tenth early or late", 1.0 / 30, 0.1, 0.5, SIZE_MAX, 0, 0, 0},
      {"60 fps, encodes of nearly a whole interval", 1.0 / 60, 0.0, 0.97, SIZE_MAX, 0, 0, 0},
      {"60 fps, one encode of two and a half intervals", 1.0 / 60, 0.05, 0.8, 100, 2.5, 1, 20},
      {"60 fps, one encode of one and a half intervals", 1.0 / 60, 0.0, 0.8, 100, 1.5, 0, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> changes;
    for (int i = 0; i < 600; ++i) changes.push_back(c.interval * (i + c.jitter * std::sin(i * 2.3)));
    auto grabs = capture(c.interval, changes, [&](size_t k) {
      return c.interval * (k == c.longEncodeAt ? c.longEncode : c.encode);
    });
    EXPECT_EQ(grabs.size(), changes.size() - c.lost) << "pictures were lost";
    for (size_t k = 0; k < grabs.size(); ++k) {
      if (k > c.longEncodeAt && k <= c.longEncodeAt + c.caughtUpAfter) continue;
      const Grab& g = grabs[k];
      EXPECT_EQ(g.at, changes[g.picture]) << "grab " << k << " of picture " << g.picture << " came late";
    }
  }
}

// A screen that changes far more often than the frame rate is grabbed once an interval over time
// (the grabs owed after the first add one interval at most), never two grabs closer than two
// thirds of an interval.
TEST(CaptureRateTest, AFasterScreenIsGrabbedAboutOnceAnInterval) {
  for (double interval : {1.0 / 60, 1.0 / 30}) {
    SCOPED_TRACE(interval);
    std::vector<double> changes;
    for (int i = 0; i < 2000; ++i) changes.push_back(i * interval / 7);
    auto grabs = capture(interval, changes, [&](size_t) { return interval * 0.3; });
    ASSERT_GT(grabs.size(), 2u);
    const double span = grabs.back().at - grabs.front().at;
    EXPECT_LE(double(grabs.size() - 1), span / interval + 2);
    EXPECT_GE(double(grabs.size() - 1), span / interval);
    for (size_t k = 1; k < grabs.size(); ++k) EXPECT_GE(grabs[k].at - grabs[k - 1].at, interval * 2 / 3);
  }
}
