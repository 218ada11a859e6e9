// ctest-lock: xserver
#include "platform/linux/x11/X11Capture.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <thread>

#include "base/Clock.h"
#include "base/Settings.h"
#include "platform/QuietArea.h"
#include "streaming/ScreenStreamer.h"
#include "streaming/StreamDecoder.h"
#include "support/TestSupport.h"

using namespace LH;
using namespace std::chrono_literals;

namespace {

// A window that repaints a square in changing colours until stopped.
class DrawingClient {
 public:
  DrawingClient(int x, int y, int size) : size_(size) {
    c_ = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, int16_t(x), int16_t(y), uint16_t(size),
                      uint16_t(size), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, window_);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, window_, 0, nullptr);
    xcb_flush(c_);
  }
  ~DrawingClient() {
    stopAnimating();
    xcb_disconnect(c_);
  }
  void animate() {
    thread_ = std::thread([this] {
      for (uint32_t i = 0; !stop_; ++i) {
        fill(0xff000000u | ((i * 37) & 0xff) << 16 | ((i * 91) & 0xff) << 8 | ((i * 13) & 0xff));
        std::this_thread::sleep_for(30ms);
      }
    });
  }
  void stopAnimating() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void fill(uint32_t colour) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
    xcb_rectangle_t r{0, 0, uint16_t(size_), uint16_t(size_)};
    xcb_poly_fill_rectangle(c_, window_, gc_, 1, &r);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // drawn before we go on
  }

 private:
  xcb_connection_t* c_;
  uint32_t window_ = 0, gc_ = 0;
  int size_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Received {
  MessageType type;
  Bytes payload;
  int64_t run = 0;
};

class X11StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LHTest::env("DISPLAY").empty()) GTEST_SKIP() << "no X server";
    attach(std::make_shared<X11Capture>());
  }
  void TearDown() override {
    if (streamer) streamer->stop();
    streamer.reset();
  }
  void attach(std::shared_ptr<ScreenCapture> source) {
    capture = std::move(source);
    streamer = ScreenStreamer::create(capture, &settings);
    streamer->onMessage = [this](int64_t run, MessageType type, const Bytes& payload) {
      std::lock_guard lock(mutex);
      got.push_back({type, payload, run});
    };
    streamer->onError = [this](const std::string& text) {
      std::lock_guard lock(mutex);
      errors.push_back(text);
    };
  }
  std::vector<Received> messages() {
    std::lock_guard lock(mutex);
    return got;
  }
  size_t count(MessageType type) {
    size_t n = 0;
    for (auto& m : messages()) n += m.type == type;
    return n;
  }
  std::vector<std::string> errorTexts() {
    std::lock_guard lock(mutex);
    return errors;
  }
  // Decodes everything received: every frame must decode, at the announced size.
  void decodeAll(std::vector<uint8_t>* lastLuma = nullptr) {
    LHTest::StreamDecoder decoder;
    int width = 0, height = 0;
    size_t sent = 0;
    for (auto& m : messages()) {
      if (m.type == MessageType::displayInfo) {
        auto info = Json::parse(toString(m.payload));
        width = info["videoWidth"].get<int>();
        height = info["videoHeight"].get<int>();
      } else if (m.type == MessageType::videoFormat) {
        ASSERT_TRUE(decoder.setFormat(m.payload));
      } else if (m.type == MessageType::videoFrame) {
        ASSERT_TRUE(decoder.decode(m.payload)) << decoder.error() << " at frame " << sent;
        ++sent;
      }
    }
    ASSERT_TRUE(decoder.flush());
    EXPECT_EQ(size_t(decoder.decoded()), sent);
    EXPECT_EQ(decoder.width(), width);
    EXPECT_EQ(decoder.height(), height);
    if (lastLuma) *lastLuma = decoder.luma();
  }

  LHTest::TempHome home;
  LHTest::TempDir dir;
  Settings settings{dir / "settings.json"};
  std::shared_ptr<ScreenCapture> capture;
  std::shared_ptr<ScreenStreamer> streamer;
  std::mutex mutex;
  std::vector<Received> got;
  std::vector<std::string> errors;
};

}  // namespace

TEST_F(X11StreamTest, MainDisplayIsTheWholeXvfbScreen) {
  auto displays = capture->displays();
  ASSERT_FALSE(displays.empty());
  auto main = capture->mainDisplay();
  ASSERT_TRUE(main);
  bool found = false;
  for (auto& d : displays)
    if (d.id == *main) {
      found = true;
      EXPECT_EQ(d.pixelWidth, 1280);
      EXPECT_EQ(d.pixelHeight, 800);
    }
  EXPECT_TRUE(found);
}

// An animated region streams; when it stops, damage stops, the refinement runs out and the
// frames stop while idle samples keep the streamer alive.
TEST_F(X11StreamTest, AnimatedRegionStreamsAndStillScreenSettles) {
  DrawingClient client(100, 100, 200);
  client.animate();
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  ASSERT_TRUE(LHTest::waitUntil([&] { return count(MessageType::videoFrame) >= 30; }, 30s));
  client.stopAnimating();
  client.fill(0xffffffffu);  // ends white
  auto all = messages();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].type, MessageType::displayInfo);
  EXPECT_EQ(Json::parse(toString(all[0].payload)), (Json{{"videoWidth", 1088}, {"videoHeight", 680}}));
  EXPECT_EQ(all[1].type, MessageType::videoFormat);
  EXPECT_EQ(all[2].type, MessageType::videoFrame);

  // Still: at most the frame in progress plus six refinement passes, then nothing.
  size_t settled = 0;
  ASSERT_TRUE(LHTest::waitUntil(
      [&] {
        size_t now = count(MessageType::videoFrame);
        std::this_thread::sleep_for(800ms);
        settled = count(MessageType::videoFrame);
        return settled == now;
      },
      30s, 1ms));
  const double before = streamer->lastCallback.load();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(MessageType::videoFrame), settled);
  EXPECT_GT(streamer->lastCallback.load(), before);  // idle samples keep arriving
  EXPECT_GT(streamer->stats().framesSkipped, 0);
  streamer->stop();
  std::vector<uint8_t> luma;
  decodeAll(&luma);
  ASSERT_EQ(luma.size(), 1088u * 680u);
  // The square (100...300 on the screen) lands at 85...255 in the scaled picture.
  EXPECT_NEAR(luma[170 * 1088 + 170], 235, 6);
  EXPECT_EQ(X11Capture::liveStreams(), 0);
}

// Capture reuses picture buffers: one the consumer still holds must never be drawn over by
// later grabs, while dropped ones come back with the new screen.
TEST_F(X11StreamTest, HeldPictureKeepsItsPixelsWhileLaterGrabsGoOn) {
  DrawingClient client(100, 100, 200);
  client.fill(0xffffffffu);
  std::mutex pictures;
  std::vector<PictureRef> complete;
  CaptureConfig config;
  config.width = 640;
  config.height = 400;
  auto id = capture->mainDisplay();
  ASSERT_TRUE(id);
  auto stream = capture->start(
      *id, config,
      [&](CaptureSample sample) {
        if (sample.status != FrameStatus::complete || !sample.picture) return;
        std::lock_guard lock(pictures);
        complete.push_back(std::move(sample.picture));
      },
      [](std::string) {});
  auto completeCount = [&] {
    std::lock_guard lock(pictures);
    return complete.size();
  };
  // The square (100...300 on the screen) lands at 50...150 in the half-size picture.
  auto centre = [](const PictureRef& p) { return int(p->y[size_t(100) * 640 + 100]); };
  ASSERT_TRUE(LHTest::waitUntil([&] { return completeCount() >= 1; }, 20s));
  PictureRef held;
  {
    std::lock_guard lock(pictures);
    held = complete.back();
    complete.clear();  // dropped: their buffers may be reused
  }
  ASSERT_GT(centre(held), 200);
  const std::vector<uint8_t> heldLuma = held->y;
  // Alternate black and white, dropping each new picture, ending black.
  for (int i = 0; i < 5; ++i) {
    const uint32_t colour = i % 2 ? 0xffffffffu : 0xff000000u;
    ASSERT_TRUE(LHTest::waitUntil(
        [&] {
          client.fill(colour);
          std::lock_guard lock(pictures);
          const bool shown = !complete.empty() && (centre(complete.back()) > 128) == (colour == 0xffffffffu);
          if (i < 4 || !shown) complete.clear();
          return shown;
        },
        20s));
  }
  stream->stop();
  EXPECT_TRUE(held->y == heldLuma);
}

// A change is grabbed when it comes, not at the next tick of a clock of the capture's own: a
// screen that changes at the capture's rate would otherwise lose each picture that lands just
// before a tick. With a long interval, a change made right after an idle sample comes at once
// rather than with the next sample an interval later.
TEST_F(X11StreamTest, AChangeIsGrabbedWhenItComesNotAtTheNextTick) {
  DrawingClient client(100, 100, 200);
  client.fill(0xff000000u);
  struct Seen {
    int64_t status;
    double capturedAt;
  };
  std::mutex samples;
  std::vector<Seen> seen;
  CaptureConfig config;
  config.width = 640;
  config.height = 400;
  config.minInterval = 2.0;
  auto id = capture->mainDisplay();
  ASSERT_TRUE(id);
  auto stream = capture->start(
      *id, config,
      [&](CaptureSample sample) {
        std::lock_guard lock(samples);
        seen.push_back({sample.status.value_or(-1), sample.capturedAt});
      },
      [](std::string) {});
  auto count = [&](int64_t status) {
    std::lock_guard lock(samples);
    return size_t(std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.status == status; }));
  };
  ASSERT_TRUE(LHTest::waitUntil([&] { return count(FrameStatus::complete) >= 1; }, 20s));
  for (uint32_t colour : {0xffffffffu, 0xff000000u}) {
    const size_t idle = count(FrameStatus::idle), complete = count(FrameStatus::complete);
    ASSERT_TRUE(LHTest::waitUntil([&] { return count(FrameStatus::idle) > idle; }, 20s, 1ms));
    const double drawnAt = Clock::system().uptime();
    client.fill(colour);
    ASSERT_TRUE(LHTest::waitUntil([&] { return count(FrameStatus::complete) > complete; }, 20s, 1ms));
    std::lock_guard lock(samples);
    EXPECT_LT(seen.back().capturedAt - drawnAt, config.minInterval / 2) << "the change waited for the next tick";
  }
  stream->stop();
}

TEST_F(X11StreamTest, TestPatternReplacesCapture) {
  settings.set("testPattern", true);
  ASSERT_FALSE(streamer->start(Quality::saver, 2532, 1170));
  ASSERT_TRUE(LHTest::waitUntil([&] { return count(MessageType::videoFrame) >= 10; }, 20s));
  EXPECT_EQ(X11Capture::liveStreams(), 0);
  streamer->stop();
  auto all = messages();
  EXPECT_EQ(Json::parse(toString(all[0].payload)), (Json{{"videoWidth", 1122}, {"videoHeight", 702}}));
  decodeAll();
}

// A monitor that disappears stops its capture with a report; the restart the owner's watchdog
// makes then falls back to the main display.
TEST_F(X11StreamTest, VanishedMonitorFallsBackToTheMainDisplay) {
  ASSERT_TRUE(LHTest::run("xrandr --setmonitor lh-test 640/170x400/100+320+200 none && echo ok"));
  struct Cleanup {
    ~Cleanup() { LHTest::run("xrandr --delmonitor lh-test 2>/dev/null"); }
  } cleanup;
  auto main = capture->mainDisplay();
  std::optional<CaptureDisplay> extra;
  for (auto& d : capture->displays())
    if (d.pixelWidth == 640 && d.pixelHeight == 400) extra = d;
  ASSERT_TRUE(extra) << "RandR monitors not available";
  ASSERT_NE(extra->id, main);
  ASSERT_FALSE(streamer->start(Quality::high, 2532, 1170, extra->id));
  ASSERT_TRUE(LHTest::waitUntil([&] { return count(MessageType::videoFrame) >= 1; }, 20s));
  EXPECT_EQ(Json::parse(toString(messages()[0].payload)), (Json{{"videoWidth", 640}, {"videoHeight", 400}}));

  ASSERT_TRUE(LHTest::run("xrandr --delmonitor lh-test && echo ok"));
  ASSERT_TRUE(LHTest::waitUntil([&] { return !errorTexts().empty(); }, 20s));
  EXPECT_EQ(errorTexts()[0], "画面の取得が止まりました: 画面が取り外されました");

  {
    std::lock_guard lock(mutex);
    got.clear();
  }
  // A frame of the stopped run may still be on its way: the new run's messages carry its tag.
  ASSERT_FALSE(streamer->start(Quality::high, 2532, 1170, extra->id, 2));
  auto ofRestart = [&] {
    std::vector<Received> mine;
    for (auto& m : messages())
      if (m.run == 2) mine.push_back(m);
    return mine;
  };
  ASSERT_TRUE(LHTest::waitUntil([&] { return ofRestart().size() >= 3; }, 20s));
  EXPECT_EQ(ofRestart()[0].type, MessageType::displayInfo);
  EXPECT_EQ(Json::parse(toString(ofRestart()[0].payload)), (Json{{"videoWidth", 1280}, {"videoHeight", 800}}));
  streamer->stop();
  {
    auto mine = ofRestart();
    std::lock_guard lock(mutex);
    got = std::move(mine);
  }
  decodeAll();
}

// Changes wholly inside the quiet area (the host's own window showing the stream's rates) make no
// new picture; a change anywhere else on the monitor makes one of the whole monitor, the quiet
// part as it is now included. The area is in root pixels whatever monitor is captured.
TEST_F(X11StreamTest, ChangesInsideTheQuietAreaMakeNoPicture) {
  struct Case {
    const char* name;
    const char* monitor;  // made with xrandr for the case; the whole screen when empty
    int monitorX, monitorY;
  };
  const Case cases[] = {{"the whole screen", "", 0, 0},
                        {"a monitor at an offset", "640/170x400/100+320+200", 320, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Cleanup {
      bool made = false;
      ~Cleanup() {
        if (made) LHTest::run("xrandr --delmonitor lh-quiet 2>/dev/null");
      }
    } cleanup;
    std::optional<uint32_t> id = capture->mainDisplay();
    if (*c.monitor) {
      ASSERT_TRUE(LHTest::run(std::string("xrandr --setmonitor lh-quiet ") + c.monitor + " none && echo ok"));
      cleanup.made = true;
      id.reset();
      for (auto& d : capture->displays())
        if (d.pixelWidth == 640 && d.pixelHeight == 400) id = d.id;
    }
    ASSERT_TRUE(id);
    // Root pixels: 60 px into the captured monitor, whichever it is.
    const int qx = c.monitorX + 60, qy = c.monitorY + 60;
    DrawingClient window(qx, qy, 120);
    DrawingClient elsewhere(c.monitorX + 400, c.monitorY + 250, 80);
    window.fill(0xff000000u);
    elsewhere.fill(0xff000000u);
    auto quiet = std::make_shared<QuietArea>();
    quiet->set({{qx - 10, qy - 10, 140, 140}, {0, 0, 1, 1}});
    auto source = std::make_shared<X11Capture>(std::string(), quiet);
    std::mutex samples;
    std::vector<PictureRef> complete;
    int idle = 0;
    CaptureConfig config;
    config.width = 640;
    config.height = 400;
    auto stream = source->start(
        *id, config,
        [&](CaptureSample sample) {
          std::lock_guard lock(samples);
          if (sample.status == FrameStatus::complete && sample.picture) complete.push_back(sample.picture);
          if (sample.status == FrameStatus::idle) ++idle;
        },
        [](std::string) {});
    auto counts = [&] {
      std::lock_guard lock(samples);
      return std::pair{complete.size(), idle};
    };
    ASSERT_TRUE(LHTest::waitUntil([&] { return counts().first >= 1 && counts().second >= 3; }, 20s));
    const size_t first = counts().first;
    // The window changes every 30 ms for a second: no picture.
    window.animate();
    std::this_thread::sleep_for(1s);
    window.stopAnimating();
    window.fill(0xffffffffu);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counts().first, first) << "a change inside the quiet area made a picture";
    // A change elsewhere: one picture, with the window as it is now.
    elsewhere.fill(0xffffffffu);
    ASSERT_TRUE(LHTest::waitUntil([&] { return counts().first > first; }, 20s));
    stream->stop();
    std::lock_guard lock(samples);
    const PictureRef& last = complete.back();
    const double scale = 640.0 / (*c.monitor ? 640 : 1280);
    auto luma = [&](int rootX, int rootY) {
      return int(last->y[size_t((rootY - c.monitorY) * scale) * 640 + size_t((rootX - c.monitorX) * scale)]);
    };
    EXPECT_GT(luma(qx + 60, qy + 60), 200) << "the quiet part is not the current one";
    EXPECT_GT(luma(c.monitorX + 440, c.monitorY + 290), 200);
  }
}

// A private X server that dies mid-stream: the stop is reported, nothing crashes, and a new
// start fails cleanly.
TEST(X11ServerLossTest, ServerGoingAwayIsReported) {
  LHTest::TempDir dir;
  LHTest::TempHome home;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto server = std::make_unique<LHTest::Process>(std::vector<std::string>{
      "sh", "-c", "exec Xvfb -displayfd " + std::to_string(fds[1]) + " -screen 0 800x600x24 -nolisten tcp -noreset"});
  close(fds[1]);
  std::string number;
  char ch;
  while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
  close(fds[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";

  Settings settings(dir / "settings.json");
  auto capture = std::make_shared<X11Capture>(":" + number);
  auto streamer = ScreenStreamer::create(capture, &settings);
  std::mutex mutex;
  std::vector<std::string> errors;
  std::atomic<int> frames{0};
  streamer->onMessage = [&](int64_t, MessageType type, const Bytes&) { frames += type == MessageType::videoFrame; };
  streamer->onError = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    errors.push_back(text);
  };
  ASSERT_FALSE(streamer->start(Quality::balanced, 800, 600));
  ASSERT_TRUE(LHTest::waitUntil([&] { return frames >= 1; }, 20s));
  server->stop();
  ASSERT_TRUE(LHTest::waitUntil([&] {
    std::lock_guard lock(mutex);
    return !errors.empty();
  }, 20s));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(errors[0], "画面の取得が止まりました: X サーバーとの接続が切れました");
  }
  auto error = streamer->start(Quality::balanced, 800, 600);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "LH");
  streamer->stop();
  EXPECT_EQ(X11Capture::liveStreams(), 0);
  EXPECT_EQ(HevcEncoder::working(), 0);
}
