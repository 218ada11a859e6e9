// ctest-lock: logind
// ctest-lock: xserver
// ctest-lock: notify
// The real host against hostile or careless peers, driven by the project's QUIC client: what a
// connection leaves behind, oversized strangers, long names, a client that stops reading, and
// a flood of text that must not outlive its session, keys held by a client that vanishes. Figures (host memory, ping times, how fast
// the next session's pointer lands) are printed, not asserted.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/HostFixture.h"
#include "support/KeyReader.h"
#include "support/PrivateX.h"
#include "support/ScopedEnv.h"
#include "wire/Messages.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Resident size of a process in MiB, 0 when it cannot be read.
double rssMiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// Samples a process's resident size until destroyed; the largest seen.
class RssWatch {
 public:
  explicit RssWatch(int pid) : pid_(pid), start_(rssMiB(pid)), peak_(start_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        double now = rssMiB(pid_);
        double peak = peak_.load();
        while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~RssWatch() {
    stop_ = true;
    thread_.join();
  }
  double start() const { return start_; }
  double peak() const { return peak_.load(); }
  double growth() const { return peak() - start_; }

 private:
  int pid_;
  double start_;
  std::atomic<double> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Bytes stamp(uint64_t n, size_t size = 8) {
  ByteWriter w;
  w.u64(n);
  Bytes b = w.take();
  b.resize(std::max<size_t>(size, 8), 0x5A);
  return b;
}

// The pong for these bytes, skipping other frames; milliseconds, or a negative value.
double pingMs(QuicTestClient& client, const Bytes& bytes, std::chrono::milliseconds timeout = 20s) {
  auto start = SteadyClock::now();
  client.send(MessageType::ping, bytes);
  while (SteadyClock::now() - start < timeout) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - (SteadyClock::now() - start));
    auto pong = client.waitFor(MessageType::pong, left);
    if (!pong) break;
    if (pong->payload == bytes) return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  }
  return -1;
}

// Ended by the host (its FIN or close), not by the idle time-out.
bool closedByHost(QuicTestClient& client) { return client.waitClosed(30s) && client.closeReason() != "idle time-out"; }

class HostPeerInputTest : public HostFixture {
 protected:
  void SetUp() override {
    if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
    ASSERT_NO_FATAL_FAILURE(startHost());
  }
  ClientSession login(const std::string& name = "テスト端末", const std::string& id = "dev-1") {
    std::string failure;
    auto s = helloSession(*host, helloJson(HostProcess::code, name, id), "127.0.0.1", &failure);
    EXPECT_TRUE(s.ok()) << failure << " " << s.ack.dump() << "\n" << host->log();
    return s;
  }
  // Shift, the A key under it and the left button, pressed and left down.
  static void holdShiftAAndLeftButton(QuicTestClient& client) {
    client.send(MessageType::key, ByteWriter().u16(0x38).u8(1).u32(Modifiers::shift).data());
    client.send(MessageType::key, ByteWriter().u16(0x00).u8(1).u32(Modifiers::shift).data());
    client.send(MessageType::pointerButton, ByteWriter().u8(uint8_t(MouseButton::left)).u8(1).f32(0.5f).f32(0.5f).data());
  }
  // A streaming session, settled enough that the host's memory can be compared against it.
  ClientSession settledSession() {
    auto s = login();
    EXPECT_TRUE(s.client->waitFor(MessageType::videoFormat, 30s));
    std::this_thread::sleep_for(1s);
    return s;
  }
};

// A refused hello followed in the same chunk by four zero bytes, then an honest login: the
// refused connection leaves nothing that the next one could inherit.
TEST_F(HostPeerInputTest, ARefusedConnectionLeavesNothingForTheNextLogin) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      QuicTestClient refused;
      ASSERT_FALSE(refused.connect(host->clientOptions()));
      Bytes chunk = Message::frame(MessageType::hello, helloJson("135790").dump());
      chunk.insert(chunk.end(), {0, 0, 0, 0});
      refused.sendRaw(chunk);
      auto ack = refused.waitFor(MessageType::helloAck, 20s);
      ASSERT_TRUE(ack);
      EXPECT_EQ(Json::parse(toString(ack->payload))["ok"], false);
      EXPECT_TRUE(closedByHost(refused));
    }
    auto honest = login();
    ASSERT_TRUE(honest.ok());
    honest.client->close();
  }
}

// Strangers announcing 16 MiB frames and sending 16 MiB hellos while a paired session pings:
// each is closed at its header, the pings keep coming back, the host's memory stays put.
TEST_F(HostPeerInputTest, OversizedFramesFromStrangersCostTheHostLittle) {
  auto paired = settledSession();
  ASSERT_TRUE(paired.ok());
  RssWatch rss(host->pid());

  std::atomic<bool> flooding{true};
  std::mutex timesLock;
  std::vector<double> times;
  int lost = 0;
  std::thread pinger([&] {
    for (uint64_t n = 1; flooding; ++n) {
      double ms = pingMs(*paired.client, stamp(n));
      std::lock_guard g(timesLock);
      if (ms < 0) ++lost;
      else times.push_back(ms);
      std::this_thread::sleep_for(10ms);
    }
  });

  // 64 connections, each announcing a 16 MiB hello and sending 4 MiB of it.
  Bytes announcement{0x01, 0x00, 0x00, 0x00, uint8_t(MessageType::hello)};
  announcement.resize(5 + 4 * 1024 * 1024, '{');
  std::vector<std::unique_ptr<QuicTestClient>> announcers(64);
  std::atomic<int> closedAnnouncers{0}, closedHellos{0}, answeredHellos{0};
  auto inThreads = [](int threads, int count, const std::function<void(int)>& work) {
    std::vector<std::thread> all;
    for (int t = 0; t < threads; ++t)
      all.emplace_back([&, t] {
        for (int i = t; i < count; i += threads) work(i);
      });
    for (auto& t : all) t.join();
  };
  inThreads(8, 64, [&](int i) {
    announcers[i] = std::make_unique<QuicTestClient>();
    if (announcers[i]->connect(host->clientOptions(), 20s)) return;
    announcers[i]->sendRaw(announcement);
  });
  for (auto& a : announcers)
    if (a && closedByHost(*a)) ++closedAnnouncers;

  // 100 complete hellos whose device id is 16 MiB.
  Json hello = helloJson(HostProcess::code, "大きな端末", "");
  std::string text = hello.dump();
  const std::string marker = "\"deviceId\":\"";
  text.insert(text.find(marker) + marker.size(), std::string(maxFrame - 1 - text.size(), 'i'));
  const Bytes hugeHello = Message::frame(MessageType::hello, text);
  ASSERT_EQ(hugeHello.size(), 4u + maxFrame);
  inThreads(4, 100, [&](int) {
    QuicTestClient c;
    if (c.connect(host->clientOptions(), 20s)) return;
    c.sendRaw(hugeHello);
    if (closedByHost(c)) ++closedHellos;
    if (c.waitFor(MessageType::helloAck, 0ms)) ++answeredHellos;
  });
  flooding = false;
  pinger.join();

  EXPECT_EQ(closedAnnouncers, 64);
  EXPECT_EQ(closedHellos, 100);
  EXPECT_EQ(answeredHellos, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_GT(times.size(), 0u);
  EXPECT_GT(pingMs(*paired.client, stamp(0xFFFF)), 0);
  EXPECT_LT(rss.growth(), 100.0) << "MiB";
  double sum = 0;
  for (double t : times) sum += t;
  std::sort(times.begin(), times.end());
  auto at = [&](double p) { return times.empty() ? 0 : times[size_t(p * double(times.size() - 1))]; };
  std::printf("[ figures  ] host RSS %.0f MiB at start, %.0f MiB at most (+%.1f); %zu pings: %.2f ms on average, "
              "p95 %.2f ms, %.2f ms at worst\n",
              rss.start(), rss.peak(), rss.growth(), times.size(), times.empty() ? 0 : sum / double(times.size()),
              at(0.95), at(1.0));
}

// One letter with 30,000 combining marks is one character of 60 KB: the name is cut to 1,024
// bytes before the pairing, the history or the log keeps it. A device id over 256 bytes is not
// taken at all.
TEST_F(HostPeerInputTest, LongNamesAreCutBeforeTheyAreKept) {
  std::string marks;
  for (int i = 0; i < 30000; ++i) marks += "\u0301";
  const std::string sent = "a" + marks;
  const std::string kept = "a" + marks.substr(0, 511 * 2);
  auto s = helloSession(*host, helloJson(HostProcess::code, sent, "dev-1"));
  ASSERT_TRUE(s.ok()) << s.ack.dump();

  ASSERT_TRUE(waitUntil([&] { return host->history().is_array() && host->history().size() == 1; }, 20s, 20ms));
  const std::string device = host->history()[0].value("device", "");
  EXPECT_TRUE(device == kept + "（ID DEV1）") << device.size() << " bytes";
  ASSERT_TRUE(host->waitLog("接続しました: "));
  const std::string log = host->log();
  EXPECT_NE(log.find("接続しました: " + kept + "\n"), std::string::npos);
  EXPECT_EQ(log.find(kept + "\u0301"), std::string::npos);

  QuicTestClient longId;
  ASSERT_FALSE(longId.connect(host->clientOptions()));
  longId.send(MessageType::hello, helloJson(HostProcess::code, "端末", std::string(257, 'z')).dump());
  EXPECT_TRUE(closedByHost(longId));
  EXPECT_FALSE(longId.waitFor(MessageType::helloAck, 0ms));

  s.client->close();
  ASSERT_EQ(host->stop(), 0);
  const std::string settings = readFile(host->home() / "config" / "Lumenhaven" / "settings.json");
  EXPECT_NE(settings.find("\"" + kept + "\""), std::string::npos);
  EXPECT_EQ(settings.find(kept + "\u0301"), std::string::npos);
  EXPECT_EQ(settings.find("zzzz"), std::string::npos);
  EXPECT_EQ(host->history().size(), 1u);
}

// A client that stops reading and keeps asking: 1,500 clipboard requests with 1 MiB on the
// clipboard and 300 pings of 1 MiB. The host answers each kind once while its answer waits,
// so its memory stays put; once the client reads again the last ping gets its pong.
TEST_F(HostPeerInputTest, AClientThatStopsReadingCannotPileUpAnswers) {
  auto s = settledSession();
  ASSERT_TRUE(s.ok());
  const std::string clip(maxClipboard, 'c');
  s.client->send(MessageType::clipboard, clip);
  ASSERT_TRUE(waitUntil([&] {
    s.client->send(MessageType::clipboardRequest, Bytes{});
    auto f = s.client->waitFor(MessageType::clipboard, 5s);
    return f && f->payload.size() == clip.size();
  }, 30s, 100ms));

  RssWatch rss(host->pid());
  s.client->pauseReading();
  for (int i = 0; i < 1500; ++i) s.client->send(MessageType::clipboardRequest, Bytes{});
  const int pings = 300;
  for (int i = 1; i <= pings; ++i) {
    s.client->send(MessageType::ping, stamp(i, 1024 * 1024));
    if (i % 20 == 0) ASSERT_TRUE(s.client->waitAcked(30s)) << i;
  }
  ASSERT_TRUE(s.client->waitAcked(30s));
  std::this_thread::sleep_for(500ms);
  const double growth = rss.growth();

  s.client->resumeReading();
  int pongs = 0, clipboards = 0;
  bool lastAnswered = false;
  auto deadline = SteadyClock::now() + 60s;
  while (!lastAnswered && SteadyClock::now() < deadline) {
    auto f = s.client->nextFrame(5s);
    if (!f) continue;
    if (f->type == MessageType::pong) {
      ++pongs;
      lastAnswered = f->payload == stamp(pings, 1024 * 1024);
    }
    if (f->type == MessageType::clipboard) ++clipboards;
  }
  EXPECT_TRUE(lastAnswered);
  EXPECT_LT(pongs, pings);
  EXPECT_LT(growth, 100.0) << "MiB";
  EXPECT_GT(pingMs(*s.client, stamp(7)), 0);
  EXPECT_FALSE(s.client->connectionClosed());
  std::printf("[ figures  ] host RSS %.0f MiB at start, +%.1f MiB at most while the client did not read; "
              "%d pongs for %d pings, %d clipboard answers seen for 1,500 requests\n",
              rss.start(), growth, pongs, pings, clipboards);
}

// A focused window over the whole screen that counts the key presses it gets.
class KeyWindow {
 public:
  KeyWindow() {
    c = xcb_connect(nullptr, nullptr);
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window = xcb_generate_id(c);
    uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                             XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, window);
    xcb_flush(c);
    waitUntil([&] { return poll(XCB_MAP_NOTIFY) > 0; }, 10s, 5ms);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  ~KeyWindow() {
    xcb_destroy_window(c, window);
    xcb_disconnect(c);
  }
  // Reads what has arrived; how many events of that type were among it.
  size_t poll(uint8_t type = XCB_KEY_PRESS) {
    size_t n = 0;
    while (auto* e = xcb_poll_for_event(c)) {
      if ((e->response_type & 0x7f) == type) ++n, ++(markSeen ? afterMark : beforeMark);
      if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) markSeen = true;
      free(e);
    }
    return n;
  }
  // Events reach this client in the order the server made them, maybe long after: a property
  // change made now marks the point after which an event was made later than this call.
  void mark() {
    markSeen = false;
    beforeMark = afterMark = 0;
    uint8_t value = 1;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 1, &value);
    xcb_flush(c);
  }
  bool markSeen = false;
  size_t beforeMark = 0, afterMark = 0;  // key presses since the last mark() call
  bool anyKeyDown() {
    auto r = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    bool down = r && std::any_of(std::begin(r->keys), std::end(r->keys), [](uint8_t k) { return k != 0; });
    free(r);
    return down;
  }
  int width() const { return screen->width_in_pixels; }
  int height() const { return screen->height_in_pixels; }

 private:
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_window_t window = 0;
};

std::pair<int, int> pointer() {
  auto out = run("xdotool getmouselocation");
  int x = -1, y = -1;
  if (out) std::sscanf(out->c_str(), "x:%d y:%d", &x, &y);
  return {x, y};
}

// 24 MiB of text with shift held, then bye: what was not typed yet is dropped, held keys go up,
// and the next session's pointer lands at once; no key is pressed after that.
TEST_F(HostPeerInputTest, TextThenByeStopsTypingAndTheNextSessionIsServedAtOnce) {
  if (env("DISPLAY").empty()) GTEST_SKIP() << "needs Xvfb (scripts/with-peers)";
  KeyWindow window;
  auto first = login("一台目", "dev-A");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.client->waitFor(MessageType::videoFormat, 30s));

  first.client->send(MessageType::key, ByteWriter().u16(56).u8(1).u32(Modifiers::shift).data());  // shift down
  const std::string text(1024 * 1024, 'a');
  for (int i = 0; i < 24; ++i) first.client->send(MessageType::text, text);
  size_t pressed = 0;
  ASSERT_TRUE(waitUntil([&] { return (pressed += window.poll()) > 100; }, 30s, 5ms)) << "typing never started";
  first.client->send(MessageType::bye, Bytes{});
  ASSERT_TRUE(closedByHost(*first.client));

  auto second = login("二台目", "dev-B");
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second.client->waitFor(MessageType::videoFormat, 30s));
  const std::pair<int, int> target{int(std::lround((window.width() - 1) * 0.25)),
                                   int(std::lround((window.height() - 1) * 0.5))};
  ASSERT_NE(pointer(), target);
  auto sentAt = SteadyClock::now();
  second.client->send(MessageType::pointerMove, ByteWriter().f32(0.25f).f32(0.5f).data());
  EXPECT_TRUE(waitUntil([&] { return pointer() == target; }, 20s, 5ms)) << "the pointer did not land";
  const double landedMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - sentAt).count();

  // Everything before the move has run or been dropped: nothing is typed from here on. Presses
  // made before now may still be on their way to this window: count them up to the mark.
  window.mark();
  ASSERT_TRUE(waitUntil([&] {
    window.poll();
    return window.markSeen;
  }, 30s, 5ms));
  waitUntil([&] { return window.poll(), window.afterMark > 0; }, 1s, 20ms);
  pressed += window.beforeMark;
  EXPECT_EQ(window.afterMark, 0u) << "keys still pressed after the session ended";
  EXPECT_FALSE(window.anyKeyDown()) << "a key is still held";
  EXPECT_LT(pressed, text.size());
  EXPECT_TRUE(host->waitLog("入力待ちの文字が多すぎるため"));
  std::printf("[ figures  ] %zu of %zu characters typed before the bye; the next session's pointer landed after "
              "%.1f ms\n",
              pressed, 24 * text.size(), landedMs);
}

// Keys and the three main buttons down at the X server.
int keysAndButtonsDown() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  auto keys = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
  auto pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root),
                                         nullptr);
  int n = __builtin_popcount(pointer->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3));
  for (uint8_t byte : keys->keys) n += __builtin_popcount(byte);
  free(keys);
  free(pointer);
  xcb_disconnect(c);
  return n;
}

// A client presses Shift, a letter and the left button, then vanishes without a word. The letter
// is typed once (the server's auto-repeat would type it some 25 times a second until the session
// ends); when the host gives up on the silent client everything goes up, and the server's
// repeat settings are as they were.
TEST_F(HostPeerInputTest, KeysHeldByAVanishedClientAreTypedOnceAndReleased) {
  if (env("DISPLAY").empty()) GTEST_SKIP() << "needs Xvfb (scripts/with-peers)";
  auto repeatSettings = [] {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    auto r = xcb_get_keyboard_control_reply(c, xcb_get_keyboard_control(c), nullptr);
    std::vector<uint8_t> bits(std::begin(r->auto_repeats), std::end(r->auto_repeats));
    free(r);
    xcb_disconnect(c);
    return bits;
  };
  auto held = keysAndButtonsDown;
  const auto settings = repeatSettings();
  KeyReader reader;
  ASSERT_TRUE(reader.hasXev());
  auto s = login();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.client->waitFor(MessageType::videoFormat, 30s));
  holdShiftAAndLeftButton(*s.client);
  ASSERT_TRUE(reader.waitFor(1));
  ASSERT_TRUE(waitUntil([&] { return held() == 3; }, 10s)) << held() << " keys and buttons down";
  s.client->abandon();
  const auto lostAt = SteadyClock::now();

  ASSERT_TRUE(host->waitLog("応答がないため", 40s)) << "the host never gave up on the silent client";
  EXPECT_TRUE(waitUntil([&] { return held() == 0; }, 10s)) << held() << " keys and buttons still down";
  const double releasedAfter = std::chrono::duration<double>(SteadyClock::now() - lostAt).count();
  for (const auto& [name, keys] : {std::pair{"toolkit client", reader.toolkit()}, {"xev", reader.xev()}}) {
    EXPECT_EQ(KeyReader::text(keys), U"A") << name << " read " << keys.size() << " presses";
  }
  EXPECT_EQ(repeatSettings(), settings);
  std::printf("[ figures  ] held keys and button released %.1f s after the client vanished; %zu press(es) read\n",
              releasedAfter, reader.toolkit().size());
}

// The host is stopped while its client holds a shortcut (command-C: Control and C at the X server)
// and the left button: nothing stays down after the host has gone.
TEST_F(HostPeerInputTest, WhatTheClientHeldGoesUpWhenTheHostQuits) {
  if (env("DISPLAY").empty()) GTEST_SKIP() << "needs Xvfb (scripts/with-peers)";
  ASSERT_EQ(keysAndButtonsDown(), 0);
  auto s = login();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.client->waitFor(MessageType::videoFormat, 30s));
  s.client->send(MessageType::key, ByteWriter().u16(0x08).u8(1).u32(Modifiers::command).data());
  s.client->send(MessageType::pointerButton, ByteWriter().u8(uint8_t(MouseButton::left)).u8(1).f32(0.5f).f32(0.5f).data());
  ASSERT_TRUE(waitUntil([&] { return keysAndButtonsDown() == 3; }, 10s)) << keysAndButtonsDown() << " keys and buttons down";
  EXPECT_EQ(host->stop(), 0) << host->output();
  EXPECT_EQ(keysAndButtonsDown(), 0) << "still down after the host quit";
}

// The host is killed (SIGKILL: nothing of its own runs) while its client holds Shift, a letter
// and the left button, and another X client stays connected, as on any desktop: the server keeps
// all three down. The next start lets go of them, and of nothing else.
// On an X server of its own: any other host starting on the shared one would let go of the
// keys this one left, before the test could look.
class HostKilledInputTest : public HostPeerInputTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PrivateX>();
    ASSERT_FALSE(server_->display().empty());
    display_.emplace("DISPLAY", server_->display());
    HostPeerInputTest::SetUp();
  }
  std::unique_ptr<PrivateX> server_;
  std::optional<ScopedEnv> display_;
};

TEST_F(HostKilledInputTest, WhatAKilledHostLeftDownGoesUpAtTheNextStart) {
  ASSERT_EQ(keysAndButtonsDown(), 0);
  xcb_connection_t* desktop = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(desktop));
  auto s = login();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.client->waitFor(MessageType::videoFormat, 30s));
  holdShiftAAndLeftButton(*s.client);
  ASSERT_TRUE(waitUntil([&] { return keysAndButtonsDown() == 3; }, 10s)) << keysAndButtonsDown() << " keys and buttons down";
  EXPECT_EQ(host->stop(10s, SIGKILL), 128 + SIGKILL);
  s.client->abandon();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(keysAndButtonsDown(), 3) << "the server let go by itself: nothing left to test";

  ASSERT_NO_FATAL_FAILURE(startHost());
  EXPECT_TRUE(waitUntil([&] { return keysAndButtonsDown() == 0; }, 10s)) << keysAndButtonsDown() << " still down";
  EXPECT_TRUE(host->waitLog("押したままにしたキーとボタンを離しました（3個）", 5s)) << host->log();
  xcb_disconnect(desktop);
}

}  // namespace
