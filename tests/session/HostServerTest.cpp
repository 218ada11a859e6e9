/*
 * Tests for HostServer, driven through the fakes that ServerFixture wires in for the clock,
 * transport, display, input, streamer and pasteboard. Most tests call start, open FakeConnections
 * with connect or session, push bytes into them with deliver inside onQueue, and then check what
 * came back: frames written to each connection, whether it was cancelled, events recorded from
 * onEvent and the text of the log. Tests with several cases call SetUp and start again before each
 * case so that no case reads state left by another. StrangerLog and routeWord are also checked on
 * their own near the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "base/Log.h"
#include "base/MainThread.h"
#include "base/Settings.h"
#include "fakes/FakeClock.h"
#include "fakes/FakeSessionPorts.h"
#include "fakes/FakeTransport.h"
#include "session/HostServer.h"
#include "support/ServerFixture.h"
#include "support/TestSupport.h"

using namespace LH;
using namespace LHTest;

namespace {

using HostServerTest = ServerFixture;

TEST_F(HostServerTest, StartsOnTheConfiguredPort) {
  // Absent, zero, above 65535 (70000 does not fit a port) and non-numeric settings all fall back
  // to 47800; only 5000 is used as given.
  struct Case {
    std::optional<Json> setting;
    uint16_t port;
  } cases[] = {{std::nullopt, 47800}, {Json(0), 47800}, {Json(5000), 5000}, {Json(70000), 47800}, {Json("x"), 47800}};
  for (const auto& c : cases) {
    SetUp();
    // The setting is written or removed before start because the listening port is read when the
    // server starts.
    if (c.setting) Settings::shared().set("port", *c.setting);
    else Settings::shared().remove("port");
    start();
    auto listening = eventsOf(HostServer::Event::Kind::listening);
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0].port, c.port);
    // The fingerprint is the SHA-256 hex of the identity bytes the fixture supplies, so it is
    // known as soon as the listener is up.
    EXPECT_EQ(server->fingerprint(), sha256Hex(Bytes{0x30, 0x01, 0x00}));
  }
}

// Two failures in one test: no identity means an error event and no listener is ever made; with an
// identity but a failing listen, the error carries the listener's reason and no listening event
// follows.
TEST_F(HostServerTest, StartFailuresAreReported) {
  identityAvailable = false;
  start();
  auto errors = eventsOf(HostServer::Event::Kind::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(*errors[0].text, "証明書を作れませんでした");
  EXPECT_EQ(listener, nullptr);

  // SetUp again clears the events and listener of the first half before the second start.
  SetUp();
  identityAvailable = true;
  listenError = "Address already in use";
  start();
  errors = eventsOf(HostServer::Event::Kind::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(*errors[0].text, "待ち受けに失敗: Address already in use");
  EXPECT_TRUE(eventsOf(HostServer::Event::Kind::listening).empty());
}

// This test builds its own HostServer rather than the fixture's, so that loading the identity can
// be held back for as long as the test likes.
TEST_F(HostServerTest, StartLeavesTheIdentityToTheServerQueue) {
  // The identity may wait on a secret service for its whole bound: never on start's caller (the
  // main thread). The deadline only ends a start that waits for it.
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::shared_ptr<HostServer> slow;
  std::atomic<bool> loaded{false}, onServerQueue{false};
  HostServer::Ports ports;
  // The loader notes whether it runs on the server's own queue, then blocks for up to 10 seconds
  // until the test answers.
  ports.loadIdentity = [&]() -> std::optional<TlsIdentity> {
    onServerQueue = slow->queue().isCurrent();
    answered.wait_for(std::chrono::seconds(10));
    loaded = true;
    return TlsIdentity{Bytes{0x30, 0x01, 0x00}, *Crypto::P256Key::generate()};
  };
  ports.makeListener = [](SerialQueue&) { return std::make_unique<FakeListener>(); };
  std::vector<std::string> advertised;
  ports.advertise = [&](uint16_t port) { advertised.push_back(std::to_string(port)); };
  slow = HostServer::make("123456", ports, clock);
  std::mutex lock;
  std::vector<HostServer::Event> seen;
  slow->onEvent = [&](const HostServer::Event& e) {
    std::lock_guard g(lock);
    seen.push_back(e);
  };
  // start must return while the loader is still blocked; had it waited, loaded would already be
  // true here.
  slow->start();
  EXPECT_FALSE(loaded) << "start waited for the identity";
  // Before the identity exists there is nothing to hash, so the fingerprint reads as empty.
  EXPECT_EQ(slow->fingerprint(), "");

  answer.set_value();
  // Running an empty block through the serial queue returns only after the identity load and the
  // listen queued before it have finished.
  slow->queue().sync([] {});
  EXPECT_TRUE(onServerQueue);
  EXPECT_EQ(slow->fingerprint(), sha256Hex(Bytes{0x30, 0x01, 0x00}));
  // Announced only once it listens, then told.
  EXPECT_EQ(advertised, std::vector<std::string>{std::to_string(LH::port)});
  std::lock_guard g(lock);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, HostServer::Event::Kind::listening);
  EXPECT_EQ(seen[0].port, LH::port);
}

// A connection that has not logged in accepts nothing but hello: a ping cancels it without any
// reply and it leaves the pending count.
TEST_F(HostServerTest, PendingConnectionsOnlyUnderstandHello) {
  start();
  auto c = connect();
  EXPECT_EQ(server->pendingCount(), 1u);
  onQueue([&] { c->deliver(frame(MessageType::ping, {1, 2})); });
  EXPECT_TRUE(c->cancelled());
  EXPECT_EQ(server->pendingCount(), 0u);
  EXPECT_TRUE(c->frames.empty());

  auto failing = connect();
  // A pending connection that fails is logged with its reason, but it was never a session, so no
  // disconnected event is raised for it.
  onQueue([&] { failing->end("timed out"); });
  EXPECT_EQ(server->pendingCount(), 0u);
  EXPECT_NE(log().find("届いた接続が途中で失敗しました（timed out）"), std::string::npos);
  EXPECT_TRUE(eventsOf(HostServer::Event::Kind::disconnected).empty());
}

TEST_F(HostServerTest, MalformedFramesEndTheConnection) {
  start();
  const Bytes zeroLength{0, 0, 0, 0, 0x40};
  const Bytes unknownType{0, 0, 0, 1, 0x23};
  // Each bad header is tried twice: on a pending connection it is a silent cancel, on a session it
  // ends the session with a disconnected event and clears sessionConnection.
  for (const Bytes& bad : {zeroLength, unknownType}) {
    auto pending = connect({"10.0.0.9", 4000});
    size_t before = eventsOf(HostServer::Event::Kind::disconnected).size();
    onQueue([&] { pending->deliver(bad); });
    EXPECT_TRUE(pending->cancelled());
    // Comparing with the count taken before the delivery shows the pending connection added no
    // disconnected event.
    EXPECT_EQ(eventsOf(HostServer::Event::Kind::disconnected).size(), before);

    auto s = session();
    onQueue([&] { s->deliver(bad); });
    auto gone = eventsOf(HostServer::Event::Kind::disconnected);
    ASSERT_FALSE(gone.empty());
    EXPECT_EQ(gone.back().text, std::optional<std::string>("通信の形式が不正です"));
    EXPECT_TRUE(s->cancelled());
    EXPECT_EQ(server->sessionConnection(), nullptr);
  }
}

// A second device logging in takes the session over; the first gets a takenOver frame naming the
// new device and is then cancelled.
TEST_F(HostServerTest, AnotherDeviceTakesTheSessionOver) {
  start();
  auto first = session("iPhone", "dev-1", {"192.168.1.20", 50000});
  settle();
  int stopsBefore = streamer->stops;
  auto second = session("iPad mini", "dev-2", {"192.168.1.21", 50001});
  settle();
  ASSERT_FALSE(first->frames.empty());
  EXPECT_EQ(first->frames.back().type, MessageType::takenOver);
  EXPECT_EQ(toString(first->frames.back().payload), "iPad mini");
  EXPECT_TRUE(first->cancelled());
  auto gone = eventsOf(HostServer::Event::Kind::disconnected);
  ASSERT_EQ(gone.size(), 1u);
  // The takeover's disconnected event has no text, and no after-disconnect action is queued for
  // the replaced client.
  EXPECT_FALSE(gone[0].text.has_value());
  EXPECT_TRUE(display->actions.empty()) << "the replaced client's after-disconnect action must not run";
  EXPECT_EQ(streamer->stops, stopsBefore + 1) << "the replaced session's stream stops with it";
}

// When the device id matches, the old connection is closed without a takenOver frame.
TEST_F(HostServerTest, SameDeviceReconnectingIsClosedSilently) {
  start();
  auto first = session("iPhone", "dev-1");
  auto second = session("iPhone", "dev-1", {"192.168.1.20", 50002});
  EXPECT_TRUE(first->cancelled());
  for (auto& f : first->frames) EXPECT_NE(f.type, MessageType::takenOver);
}

// Two empty device ids are treated as different devices, so the second login is a takeover and the
// first gets takenOver.
TEST_F(HostServerTest, EmptyDeviceIdsAreNotTheSameDevice) {
  start();
  auto first = session("iPhone", "");
  auto second = session("iPad", "", {"192.168.1.21", 50001});
  ASSERT_FALSE(first->frames.empty());
  EXPECT_EQ(first->frames.back().type, MessageType::takenOver);
}

// When a session is adopted, pending connections survive only if they share both address and port
// with it; the same host on another port is dropped too.
TEST_F(HostServerTest, AdoptionDropsPendingConnectionsOfOtherEndpoints) {
  start();
  auto sameEndpoint = connect({"192.168.1.20", 50000});
  auto otherPort = connect({"192.168.1.20", 50001});
  auto otherHost = connect({"192.168.1.30", 50000});
  session("iPad", "dev-1", {"192.168.1.20", 50000});
  EXPECT_FALSE(sameEndpoint->cancelled());
  EXPECT_TRUE(otherPort->cancelled());
  EXPECT_TRUE(otherHost->cancelled());
  EXPECT_EQ(server->pendingCount(), 1u);
}

// Connections that have sent their first bytes but are not the session: at most 64, and at most
// 8 from one source (an IPv4 address, an IPv6 /64), so that one stranger cannot push everyone out.
TEST_F(HostServerTest, PendingConnectionsAreCappedAndShared) {
  // Builds count endpoints on one address with ports 1000, 1001 and so on, in the order they
  // connect.
  auto many = [](const std::string& ip, size_t count) {
    std::vector<PeerAddress> out;
    for (size_t i = 0; i < count; ++i) out.push_back({ip, uint16_t(1000 + i)});
    return out;
  };
  // Concatenates groups of endpoints into one connection order.
  auto join = [](std::vector<std::vector<PeerAddress>> parts) {
    std::vector<PeerAddress> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Appends the indexes from up to but not including to onto single, so indexes({0}, 13, 21) is 0
  // followed by 13 through 20.
  auto indexes = [](std::vector<size_t> single, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) single.push_back(i);
    return single;
  };
  // Twelve IPv6 hosts inside one /64, which the server counts as a single source.
  std::vector<PeerAddress> sameSlash64;
  for (int i = 1; i <= 12; ++i) sameSlash64.push_back({"2001:db8:1:2::" + std::to_string(i), 4000});
  // The client first, then nine sources of eight each: 1 + 72 = 73 connections against a cap of
  // 64, so nine must go and only the client is sure to stay.
  std::vector<std::vector<PeerAddress>> nineSources{{{"192.168.1.50", 5000}}};
  for (int s = 1; s <= 9; ++s) nineSources.push_back(many("10.2.2." + std::to_string(s), 8));
  const PeerAddress client{"192.168.1.50", 5000};
  struct Case {
    const char* what;
    std::vector<PeerAddress> order;
    // Worked cases: 70 from one address keep the newest eight, indexes 62 to 69; the client at 0
    // plus 20 flooders keeps 0 and 13 to 20; the twelve /64 hosts keep 4 to 11 and the other /64
    // at 12 stays.
    std::vector<size_t> kept;  // all of them; empty: only the client at 0 is sure to stay
  } cases[] = {
      {"70 from one address: its newest 8 stay", many("10.1.1.1", 70), indexes({}, 62, 70)},
      {"a client beside one address's flood", join({{client}, many("10.1.1.1", 20)}), indexes({0}, 13, 21)},
      {"12 hosts of one IPv6 /64 and one of another /64", join({sameSlash64, {{"2001:db8:1:3::1", 4000}}}),
       indexes({12}, 4, 12)},
      {"a client, then nine sources that fill their shares", join(nineSources), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    start();
    std::vector<std::shared_ptr<FakeConnection>> all;
    for (auto& a : c.order) all.push_back(connect(a));
    std::map<std::string, size_t> perSource;
    size_t kept = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i]->cancelled()) continue;
      ++kept;
      auto ip = c.order[i].ip;
      // Counts survivors per source: an IPv4 address as a whole, an IPv6 address by its text
      // before "::", which matches the /64 for the addresses used here.
      ++perSource[ip.find(':') == std::string::npos ? ip : ip.substr(0, ip.find("::"))];
    }
    EXPECT_EQ(server->pendingCount(), kept);
    EXPECT_LE(kept, HostServer::maxPending);
    for (auto& [source, n] : perSource) EXPECT_LE(n, HostServer::maxPendingPerSource) << source;
    // With no exact list, the only checks are that the client survived and that the cap is
    // completely used.
    if (c.kept.empty()) {
      EXPECT_FALSE(all[0]->cancelled());
      EXPECT_EQ(kept, HostServer::maxPending);
      continue;
    }
    for (size_t i = 0; i < all.size(); ++i) {
      bool expected = std::find(c.kept.begin(), c.kept.end(), i) != c.kept.end();
      EXPECT_EQ(!all[i]->cancelled(), expected) << i << " " << c.order[i].ip;
    }
  }
}

// With autoComplete off, sends stay in flight until the test runs their completions by hand.
TEST_F(HostServerTest, CompletionsBringInFlightDownAndAskForRefresh) {
  start();
  auto s = session();
  s->autoComplete = false;
  onQueue([&] {
    // Completing what is already outstanding first means the three video frames are the only sends
    // in flight.
    s->completeAll();
    for (int i = 0; i < 3; ++i) server->send(MessageType::videoFrame, {1}, true);
  });
  EXPECT_EQ(server->inFlight(), 3);
  EXPECT_TRUE(streamer->isCongested());
  onQueue([&] {
    // The completions are moved out and the vector cleared so that calling them cannot touch the
    // list they came from.
    auto c = std::move(s->completions);
    s->completions.clear();
    // Completions that bring in-flight from 3 to 2 ask for nothing; the one that reaches 1 asks
    // the streamer for a refresh and ends congestion.
    c[0]();  // 3 -> 2: no refresh
    EXPECT_EQ(streamer->refreshes, 0);
    c[1]();  // 2 -> 1: refresh
    EXPECT_EQ(streamer->refreshes, 1);
    EXPECT_FALSE(streamer->isCongested());
  });
}

TEST_F(HostServerTest, WatchdogClosesASilentSessionAfterTenSeconds) {
  start();
  auto s = session();
  // Pushing the last stream time far ahead keeps the stall check out of this test, so only the
  // session's silence is measured.
  streamer->last = clock.uptime() + 1e6;  // never stalled here
  // At 10.0 seconds the session is kept; at 10.5 it is closed with a disconnected event naming the
  // client's silence.
  clock.advance(10.0);
  onQueue([&] { server->watchdogTick(); });
  EXPECT_EQ(server->sessionConnection(), s);
  clock.advance(0.5);
  onQueue([&] { server->watchdogTick(); });
  EXPECT_EQ(server->sessionConnection(), nullptr);
  auto gone = eventsOf(HostServer::Event::Kind::disconnected);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].text, std::optional<std::string>("iPhone から応答がありません"));
}

// startStreaming adds a second start to the one already recorded; the watchdog later adds a third
// when the stream stalls.
TEST_F(HostServerTest, WatchdogRestartsAStalledStream) {
  start();
  auto s = session();
  onQueue([&] { server->startStreaming(Quality::high, 2000, 1000); });
  EXPECT_TRUE(waitUntil([&] { return streamer->startsCopy().size() == 2; }));
  streamer->last = clock.uptime();
  clock.advance(3.5);
  // The ping keeps the session alive, so after 3.5 silent seconds from the streamer the only
  // action the tick can take is restarting it at the same quality.
  onQueue([&] { s->deliver(frame(MessageType::ping)); server->watchdogTick(); });
  EXPECT_TRUE(waitUntil([&] { return streamer->startsCopy().size() == 3; }));
  EXPECT_EQ(streamer->startsCopy().back().quality, Quality::high);
  EXPECT_NE(log().find("画面の取得が3秒止まっているため、取り直します"), std::string::npos);
}

// Host state goes only to the session, never to a pending connection, and a set demoImage makes
// locked read false even though the display is locked.
TEST_F(HostServerTest, HostStateOnlyForTheSessionAndNeverLockedWithADemoImage) {
  start();
  auto c = connect();
  display->locked = true;
  onQueue([&] { server->sendHostState(); });
  settle();
  EXPECT_TRUE(c->frames.empty());
  auto s = session();
  onQueue([&] { server->sendHostState(); });
  settle();
  ASSERT_FALSE(s->frames.empty());
  EXPECT_EQ(toString(s->frames.back().payload), R"({"locked":true})");
  Settings::shared().set("demoImage", "/tmp/demo.png");
  onQueue([&] { server->sendHostState(); });
  settle();
  EXPECT_EQ(toString(s->frames.back().payload), R"({"locked":false})");
}

TEST_F(HostServerTest, NothingAfterByeInTheSameChunkIsHandled) {
  start();
  auto s = session();
  // bye and a ping arrive in one chunk; the ping after bye is not answered, and bye records one
  // after-disconnect action and one input release.
  Bytes chunk = frame(MessageType::bye);
  Bytes ping = frame(MessageType::ping, {9});
  chunk.insert(chunk.end(), ping.begin(), ping.end());
  onQueue([&] { s->deliver(chunk); });
  settle();
  for (auto& f : s->frames) EXPECT_NE(f.type, MessageType::pong);
  ASSERT_EQ(display->actions.size(), 1u);
  EXPECT_TRUE(display->actions[0].bye);
  EXPECT_EQ(input->releases, 1);
}

TEST_F(HostServerTest, LostLinkSchedulesTheActionWithTheGrace) {
  start();
  auto s = session();
  // The after-disconnect choice sent before the reset is what gets scheduled: screenOff with a 30
  // second grace, marked as not a bye, and the stream is stopped.
  onQueue([&] { s->deliver(frame(MessageType::setAfterDisconnect, {1, 0, 30})); });
  onQueue([&] { s->end("connection reset"); });
  settle();
  ASSERT_EQ(display->actions.size(), 1u);
  EXPECT_FALSE(display->actions[0].bye);
  EXPECT_EQ(display->actions[0].action, AfterDisconnect::screenOff);
  EXPECT_EQ(display->actions[0].grace, 30.0);
  EXPECT_TRUE(waitUntil([&] { return streamer->stops.load() == 1; }));
}

// Each case delivers one frame to the session and compares what the fake input logged; a hello
// inside a session gives no input, and text that is not valid UTF-8 (0xFF never is) is dropped.
TEST_F(HostServerTest, DispatchTable) {
  start();
  auto s = session();
  struct Case {
    MessageType type;
    Bytes payload;
    std::vector<std::string> expected;
  } cases[] = {
      {MessageType::pointerButton, {0, 1, 0x3F, 0, 0, 0, 0x3F, 0, 0}, {}},                 // 9 bytes: ignored
      {MessageType::pointerButton, {1, 1, 0x3F, 0, 0, 0, 0x3F, 0, 0, 0, 7, 7}, {"button 1 down"}},  // 12: first 10
      {MessageType::key, {0, 12, 1, 0, 0, 1, 8}, {"key 12 down 264"}},
      {MessageType::key, {0, 12, 0, 0, 0, 1, 8}, {"key 12 up 264"}},
      {MessageType::scroll, {0, 0, 0}, {}},
      {MessageType::text, {0xE3, 0x81, 0x82}, {"unicode あ"}},
      {MessageType::text, {0xFF}, {}},
      {MessageType::hello, helloFrame("x", "y"), {}},
  };
  for (const auto& c : cases) {
    // The input log is cleared per case so each comparison sees only its own frame.
    input->log.clear();
    onQueue([&] { s->deliver(frame(c.type, c.payload)); });
    EXPECT_EQ(input->log, c.expected) << name(c.type) << " " << c.payload.size();
  }
  // With the display locked, text is typed as key presses ("keys abc") instead of being inserted
  // as unicode.
  display->locked = true;
  input->log.clear();
  onQueue([&] { s->deliver(frame(MessageType::text, toBytes("abc"))); });
  EXPECT_EQ(input->log, std::vector<std::string>{"keys abc"});
}

// A ping is answered with a pong carrying exactly the ping's payload.
TEST_F(HostServerTest, PingIsAnsweredWithTheSameBytes) {
  start();
  auto s = session();
  Bytes payload{1, 2, 3, 4, 5, 6, 7, 8};
  onQueue([&] { s->deliver(frame(MessageType::ping, payload)); });
  settle();
  ASSERT_FALSE(s->frames.empty());
  EXPECT_EQ(s->frames.back().type, MessageType::pong);
  EXPECT_EQ(s->frames.back().payload, payload);
}

TEST_F(HostServerTest, QualityAndAfterDisconnectChanges) {
  start();
  auto s = session();
  onQueue([&] { server->startStreaming(Quality::balanced, 2532, 1170); });
  EXPECT_TRUE(waitUntil([&] { return streamer->startsCopy().size() == 2; }));
  // setQuality restarts the stream at the new quality while keeping the client's size from the
  // earlier start, 2532 by 1170.
  onQueue([&] { s->deliver(frame(MessageType::setQuality, {2})); });
  EXPECT_TRUE(waitUntil([&] { return streamer->startsCopy().size() == 3; }));
  auto last = streamer->startsCopy().back();
  EXPECT_EQ(last.quality, Quality::high);
  EXPECT_EQ(last.clientLong, 2532);
  EXPECT_EQ(last.clientShort, 1170);
  // After the one-byte form the choice is keep and the grace reads 15 seconds; the three-byte form
  // changes the grace to 600.
  onQueue([&] { s->deliver(frame(MessageType::setAfterDisconnect, {2})); });
  EXPECT_EQ(server->afterDisconnectChoice(), AfterDisconnect::keep);
  EXPECT_EQ(server->graceSeconds(), 15.0);
  onQueue([&] { s->deliver(frame(MessageType::setAfterDisconnect, {2, 3, 0})); });
  EXPECT_EQ(server->graceSeconds(), 600.0);
}

// Clipboard text from the client lands in the pasteboard, and a request is answered with the
// pasteboard's text.
TEST_F(HostServerTest, ClipboardBothWays) {
  start();
  auto s = session();
  onQueue([&] { s->deliver(frame(MessageType::clipboard, toBytes("こんにちは"))); });
  EXPECT_EQ(pasteboard->value, std::optional<std::string>("こんにちは"));

  // Without a command-key press the answer goes at once.
  onQueue([&] { s->deliver(frame(MessageType::clipboardRequest)); });
  EXPECT_TRUE(waitLastSent(*s, MessageType::clipboard));
  EXPECT_EQ(toString(s->frames.back().payload), "こんにちは");

  // A text over 1 MiB goes out empty, with a log line.
  pasteboard->value = std::string(2 * 1024 * 1024, 'a');
  onQueue([&] { s->deliver(frame(MessageType::clipboardRequest)); });
  EXPECT_TRUE(waitUntil([&] {
    bool empty = false;
    // The last frame is read from inside onQueue so the check does not race the server writing
    // frames.
    onQueue([&] { empty = s->frames.back().type == MessageType::clipboard && s->frames.back().payload.empty(); });
    return empty;
  }));
  EXPECT_NE(log().find("クリップボードの文字が大きすぎるため送りません（2048 KB）"), std::string::npos);
}

// A command-key press just before the request makes the server wait for the pasteboard to change,
// so the answer is "new", not "old".
TEST_F(HostServerTest, ClipboardRequestWaitsForTheCopyAfterCommandKey) {
  start();
  auto s = session();
  pasteboard->value = "old";
  onQueue([&] {
    s->deliver(frame(MessageType::key, {0, 8, 1, 0, 0, 0, 8}));  // command-C down
    s->deliver(frame(MessageType::clipboardRequest));
  });
  // The copy lands a little later.
  MainThread::shared().sync([&] { pasteboard->setText("new"); });
  EXPECT_TRUE(waitLastSent(*s, MessageType::clipboard));
  EXPECT_EQ(toString(s->frames.back().payload), "new");
}

TEST_F(HostServerTest, SessionStartPreparesTheDisplayThenStreams) {
  start();
  auto s = session();
  // beginSession points both the stream and the input at the display the fake reports (77), starts
  // watching it, and forwards its cursor shapes as cursorShape frames.
  onQueue([&] { server->beginSession(true, true, Quality::saver, 2000, 1000); });
  EXPECT_TRUE(waitUntil([&] { return streamer->startsCopy().size() == 2; }));
  EXPECT_EQ(streamer->startsCopy()[1].display, std::optional<uint32_t>(77));
  EXPECT_EQ(input->display, std::optional<uint32_t>(77));
  EXPECT_TRUE(display->watching);
  // Cursor shapes go out as cursorShape frames.
  MainThread::shared().sync([&] { display->onShape({1, 2, 3}); });
  settle();
  EXPECT_EQ(s->frames.back().type, MessageType::cursorShape);
}

// A streamer that fails to start turns into an error event whose text wraps the streamer's reason.
TEST_F(HostServerTest, AFailedStreamingStartIsReported) {
  start();
  session();
  streamer->startError = "画面が見つかりません";
  onQueue([&] { server->startStreaming(Quality::balanced, 100, 50); });
  EXPECT_TRUE(waitUntil([&] { return !eventsOf(HostServer::Event::Kind::error).empty(); }));
  EXPECT_EQ(*eventsOf(HostServer::Event::Kind::error)[0].text,
            "画面を送れません: 画面が見つかりません（画面収録の許可を確認してください）");
}

// Every way a connection ends drops what the server kept for it: nothing is left for a later
// connection to inherit, whatever address it gets.
TEST_F(HostServerTest, EveryEndOfAConnectionLetsGoOfItsState) {
  // The cases share one server and run in order; after each, peerCount must equal the live pending
  // connections plus the session, so nothing is kept for a connection that is gone.
  start();
  const Bytes staleZeros{0, 0, 0, 0};
  struct Case {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"refused hello with more bytes in its chunk",
       [&] {
         auto c = connect({"10.0.0.1", 1});
         Bytes chunk = helloFrame("iPad", "dev-1", "000000");
         chunk.insert(chunk.end(), staleZeros.begin(), staleZeros.end());
         onQueue([&] { c->deliver(chunk); });
         EXPECT_TRUE(c->cancelled());
       }},
      {"refused hello during a lockout",
       [&] {
         // Five wrong codes from one address start a lockout, so the sixth hello is refused even
         // though its code is right.
         for (int i = 0; i < 5; ++i) {
           auto c = connect({"10.0.0.2", uint16_t(i)});
           onQueue([&] { c->deliver(helloFrame("iPad", "dev-1", "000000")); });
         }
         auto c = connect({"10.0.0.2", 9});
         onQueue([&] { c->deliver(helloFrame("iPad", "dev-1", "123456")); });
         // The guard is reset so that later cases are not refused by this lockout.
         server->guard().reset();
       }},
      {"undecodable hello", [&] {
         auto c = connect({"10.0.0.3", 1});
         onQueue([&] { c->deliver(frame(MessageType::hello, toBytes("{"))); });
       }},
      {"another message before authentication", [&] {
         auto c = connect({"10.0.0.4", 1});
         onQueue([&] { c->deliver(frame(MessageType::ping)); });
       }},
      {"malformed frame", [&] {
         auto c = connect({"10.0.0.5", 1});
         onQueue([&] { c->deliver({0, 0, 0, 0, 0x40}); });
       }},
      {"the peer ends", [&] {
         auto c = connect({"10.0.0.6", 1});
         onQueue([&] { c->deliver(staleZeros); c->end("reset"); });
       }},
      {"pushed out by the cap", [&] {
         // maxPending + 1 connections from one address, so the per-source and total caps push some
         // out.
         for (size_t i = 0; i <= HostServer::maxPending; ++i) connect({"10.0.0.7", uint16_t(i)});
       }},
      {"a session ends with bye", [&] {
         auto s = session("iPad", "dev-1", {"10.0.0.8", 1});
         onQueue([&] { s->deliver(frame(MessageType::bye)); });
       }},
      {"a session taken over, pending ones of other endpoints dropped", [&] {
         session("iPad", "dev-1", {"10.0.0.9", 1});
         connect({"10.0.0.10", 1});
         session("iPhone", "dev-2", {"10.0.0.11", 1});
       }},
      {"the session is lost", [&] {
         // Ending the dev-2 session left by the takeover case leaves nothing, which is why
         // peerCount must finish at zero.
         onQueue([&] { std::static_pointer_cast<FakeConnection>(server->sessionConnection())->end("gone"); });
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
    settle();
    size_t live = server->pendingCount() + (server->sessionConnection() ? 1 : 0);
    EXPECT_EQ(server->peerCount(), live);
  }
  EXPECT_EQ(server->peerCount(), 0u);
}

// A refused hello followed in its chunk by four zero bytes: the next honest logins are served.
TEST_F(HostServerTest, RefusedConnectionsLeaveNoBytesForTheNextOne) {
  // Each round sends a refused hello with four zero bytes after it, drops that connection, then
  // expects an honest login to get helloAck and become the session.
  start();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      auto c = connect();
      Bytes chunk = helloFrame("iPad", "dev-1", "000000");
      chunk.insert(chunk.end(), {0, 0, 0, 0});
      onQueue([&] { c->deliver(chunk); });
      settle();
    }  // gone: its memory may be the next connection's
    auto honest = connect();
    onQueue([&] { honest->deliver(helloFrame("iPad", "dev-1")); });
    settle();
    ASSERT_FALSE(honest->frames.empty());
    EXPECT_EQ(honest->frames[0].type, MessageType::helloAck);
    EXPECT_EQ(server->sessionConnection(), honest);
  }
}

// Until a connection is the session, a frame may announce at most 64 KiB; then the protocol's own
// limit holds, also for a frame in the same chunk as the hello.
TEST_F(HostServerTest, FramesBeforeAuthenticationAreSmall) {
  start();
  // First measures a hello with an empty pad, then pads it so the frame after its 4-byte length
  // prefix is exactly length bytes: with the bare hello at 4 + N bytes, room is length - N.
  auto helloOfLength = [](uint32_t length) {
    Bytes f = helloFrame("iPad", "dev-1", "123456", {{"pad", ""}});
    size_t room = length - (f.size() - 4);
    return helloFrame("iPad", "dev-1", "123456", {{"pad", std::string(room, 'p')}});
  };
  struct Case {
    uint32_t length;
    bool answered;
  } cases[] = {{HostServer::maxPendingFrame, true}, {HostServer::maxPendingFrame + 1, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto pending = connect({"10.0.0.1", uint16_t(c.length)});
    Bytes hello = helloOfLength(c.length);
    ASSERT_EQ(hello.size(), 4u + c.length);
    // The header alone decides.
    onQueue([&] { pending->deliver(Bytes(hello.begin(), hello.begin() + 5)); });
    EXPECT_EQ(pending->cancelled(), !c.answered);
    onQueue([&] { pending->deliver(Bytes(hello.begin() + 5, hello.end())); });
    settle();
    EXPECT_EQ(!pending->frames.empty(), c.answered);
    EXPECT_TRUE(eventsOf(HostServer::Event::Kind::disconnected).empty());
  }
  // Once the hello in a chunk is accepted, the clipboard frame after it in the same chunk is held
  // to the protocol's limit, so maxClipboard bytes get through.
  auto c = connect({"10.0.0.2", 1});
  Bytes chunk = helloFrame("iPad", "dev-2");
  Bytes big = frame(MessageType::clipboard, Bytes(maxClipboard, 'x'));
  chunk.insert(chunk.end(), big.begin(), big.end());
  onQueue([&] { c->deliver(chunk); });
  settle();
  EXPECT_EQ(server->sessionConnection(), c);
  EXPECT_EQ(pasteboard->value, std::string(maxClipboard, 'x'));
}

// A client that stops taking what it is sent: requests that come meanwhile are answered once,
// after the answer before them is out.
TEST_F(HostServerTest, RequestsWhileTheirAnswerWaitsAreAnsweredOnce) {
  start();
  pasteboard->value = "text";
  auto s = session();
  // Sends are left uncompleted, so each answer stays waiting on the client.
  s->autoComplete = false;
  // Completing and clearing first removes the login's frames, so only the answers are counted.
  onQueue([&] { s->completeAll(); s->frames.clear(); });
  struct Case {
    MessageType request, answer;
    std::function<Bytes(int)> payload;
  } cases[] = {
      {MessageType::ping, MessageType::pong, [](int i) { return Bytes{uint8_t(i), 1, 2}; }},
      {MessageType::clipboardRequest, MessageType::clipboard, [](int) { return Bytes{}; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(name(c.request));
    // Collects the payloads of answer frames, read on the server's queue.
    auto answers = [&] {
      std::vector<Bytes> out;
      onQueue([&] {
        for (auto& f : s->frames)
          if (f.type == c.answer) out.push_back(f.payload);
      });
      return out;
    };
    onQueue([&] {
      // A hundred requests arrive while the first answer is still unsent.
      for (int i = 0; i < 100; ++i) s->deliver(frame(c.request, c.payload(i)));
    });
    settle();
    ASSERT_EQ(answers().size(), 1u);
    // The first answer goes out: one more, for what came meanwhile.
    onQueue([&] { s->completeAll(); });
    settle();
    auto after = answers();
    ASSERT_EQ(after.size(), 2u);
    // The second answer is for the newest request: the ping from i = 99, or the pasteboard's
    // current text.
    if (c.request == MessageType::ping) EXPECT_EQ(after[1], c.payload(99));
    else EXPECT_EQ(toString(after[1]), "text");
    onQueue([&] { s->completeAll(); });
    settle();
    // A third completion finds nothing more to send, so the count stays at two.
    EXPECT_EQ(answers().size(), 2u);
    onQueue([&] { s->frames.clear(); });
  }
  EXPECT_EQ(server->sessionConnection(), s);
}

// What waits unsent for the session is bounded: past it the session ends, with a log line.
TEST_F(HostServerTest, ABacklogOfUnsentAnswersEndsTheSession) {
  // Twenty shapes of 512 KiB are about 10 MiB; a client that reads keeps its session, one that
  // does not is closed once the unsent backlog passes maxUnsent.
  start();
  struct Case {
    bool clientReads;
    bool ends;
  } cases[] = {{true, false}, {false, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.clientReads);
    auto s = session();
    s->autoComplete = c.clientReads;
    const Bytes shape(512 * 1024, 7);
    onQueue([&] {
      // The loop checks sessionConnection each time so it stops sending as soon as the backlog has
      // ended the session.
      for (int i = 0; i < 20 && server->sessionConnection(); ++i) server->send(MessageType::cursorShape, shape, false);
    });
    settle();
    EXPECT_EQ(server->sessionConnection() == nullptr, c.ends);
    EXPECT_EQ(s->cancelled(), c.ends);
    // Nothing past the bound was queued.
    size_t queued = 0;
    for (auto& f : s->frames)
      if (f.type == MessageType::cursorShape) queued += f.payload.size() + 5;
    // Each queued shape counts its payload plus 5 header bytes; at most one shape can land past
    // maxUnsent.
    if (c.ends) EXPECT_LE(queued, HostServer::maxUnsent + shape.size() + 5);
  }
  EXPECT_NE(log().find("たまったため、接続を閉じます"), std::string::npos);
  auto gone = eventsOf(HostServer::Event::Kind::disconnected);
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone.back().text, std::optional<std::string>("iPhone が受け取っていない送信がたまりました"));
}

// Key events never wait on the main thread: with it busy, a thousand command-key presses go to the
// input and the ping behind them is answered. The press is still the clipboard request's mark.
TEST_F(HostServerTest, CommandKeysNeverWaitOnTheMainThread) {
  start();
  pasteboard->value = "old";
  auto s = session();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> busy{true}, answered{false};
  // Blocks the main thread for up to 10 seconds, until release is set, so any key or ping handling
  // that waits on it would stall.
  MainThread::shared().post([released, &busy] {
    released.wait_for(std::chrono::seconds(10));
    busy = false;
  });
  server->queue().post([&] {
    for (int i = 0; i < 1000; ++i) {
      s->deliver(frame(MessageType::key, {0, 8, 1, 0, 0, 0, 8}));  // command-C down
      s->deliver(frame(MessageType::key, {0, 8, 0, 0, 0, 0, 8}));
    }
    s->deliver(frame(MessageType::ping, {4, 2}));
    // answered is true only if the pong is already the last frame while the main thread is still
    // busy.
    answered = busy && !s->frames.empty() && s->frames.back().type == MessageType::pong;
  });
  EXPECT_TRUE(waitUntil([&] { return answered.load(); })) << "the keys or the ping waited for the main thread";
  release.set_value();
  onQueue([&] { s->deliver(frame(MessageType::clipboardRequest)); });
  // Each of the 1000 loop rounds sends a press and a release, so the input logged 2000 events.
  EXPECT_EQ(input->log.size(), 2000u);
  // The copy the presses started lands once the main thread is back: the request's answer.
  MainThread::shared().sync([&] { pasteboard->setText("new"); });
  EXPECT_TRUE(waitLastSent(*s, MessageType::clipboard));
  EXPECT_EQ(toString(s->frames.back().payload), "new");
}

// A large answer on its way out does not count against the backlog: a 5 MiB ping's pong, then a
// clipboard answer behind it, keep a session that reads. What piles up behind an answer the client
// never takes still ends it.
TEST_F(HostServerTest, ALargeAnswerOnItsWayDoesNotEndTheSession) {
  // Each case is a new session on its own port; the 5 MiB pong and the clipboard answer behind it
  // never count against the backlog.
  start();
  pasteboard->value = "text";
  const Bytes bigPing(5 * 1024 * 1024, 3);
  const Bytes shape(512 * 1024, 7);
  struct Case {
    const char* what;
    int shapesAfter;  // cursor shapes sent while the pong is still on its way
    bool ends;
  } cases[] = {{"a pong and a clipboard answer", 0, false},
               {"then 3.5 MiB of shapes behind them", 7, false},
               {"then more than 4 MiB of shapes", 8, true}};
  uint16_t port = 50000;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = session("iPad", "dev-1", {"192.168.1.20", ++port});
    s->autoComplete = false;
    onQueue([&] {
      s->completeAll();
      s->frames.clear();
      s->deliver(frame(MessageType::ping, bigPing));
      s->deliver(frame(MessageType::clipboardRequest));
    });
    settle();
    EXPECT_TRUE(waitUntil([&] {
      bool both = false;
      // Waits until exactly a pong and then a clipboard frame have been written, in that order.
      onQueue([&] { both = s->types() == std::vector<MessageType>{MessageType::pong, MessageType::clipboard}; });
      return both;
    }));
    onQueue([&] {
      for (int i = 0; i < c.shapesAfter; ++i) server->send(MessageType::cursorShape, shape, false);
    });
    EXPECT_EQ(server->sessionConnection() == nullptr, c.ends);
    if (c.ends) continue;
    // The client takes it all: the pong is whole, and the backlog is gone.
    onQueue([&] { s->completeAll(); });
    settle();
    ASSERT_FALSE(s->frames.empty());
    EXPECT_EQ(s->frames[0].payload, bigPing);
    // Once the client completes everything, the pong arrives whole and no unsent bytes remain.
    EXPECT_EQ(server->unsentBytes(), 0u);
    EXPECT_EQ(server->sessionConnection(), s);
  }
  EXPECT_NE(log().find("たまったため、接続を閉じます"), std::string::npos);
}

// Lines about connections that are not the session are bounded in rate: a flood of refused hellos
// and failed connections writes a few, and one line per interval says how many were left out.
TEST_F(HostServerTest, AFloodOfStrangersWritesABoundedLog) {
  start();
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const size_t before = lines().size();
  const int attempts = 1000;
  // 1000 attempts spread over 200 addresses: every fourth fails with a timeout, the rest send
  // hellos with a wrong code.
  for (int i = 0; i < attempts; ++i) {
    auto c = connect({"10.9.0." + std::to_string(i % 200), uint16_t(2000 + i)});
    if (i % 4 == 3) onQueue([&] { c->end("timed out"); });
    else onQueue([&] { c->deliver(helloFrame("x", "y", "000000")); });
  }
  settle();
  const size_t lockedOut = [&] {
    auto r = recordsSoFar();
    return size_t(std::count_if(r.begin(), r.end(), [](auto& e) { return e.rfind("lockedOut ", 0) == 0; }));
  }();
  ASSERT_GT(lockedOut, 500u);
  // One line per connection, one per failure, one per hello refused during the lockout.
  const size_t wanted = attempts + attempts / 4 + lockedOut;
  auto flood = lines();
  // The guard's own line when it locks is not a stranger's and not bounded here.
  EXPECT_LE(flood.size() - before, size_t(StrangerLog::burst) + 1);

  // After one interval, the next connection first logs how many lines were left out, then its own
  // arrival.
  clock.advance(StrangerLog::interval);
  auto c = connect({"10.9.1.1", 1});
  auto after = lines();
  const std::string summary = "ほか " + std::to_string(wanted - StrangerLog::burst) + " 件を省きました";
  ASSERT_GE(after.size(), 2u);
  EXPECT_NE(after[after.size() - 2].find(summary), std::string::npos) << after[after.size() - 2];
  EXPECT_NE(after.back().find("接続が届きました"), std::string::npos) << after.back();
}

// The count of what was left out is said once the interval is over, even when nothing follows (the
// server asks at the interval's end): and a quiet interval says nothing.
TEST_F(HostServerTest, StrangerLogSaysWhatItLeftOutAtTheEndOfItsInterval) {
  StrangerLog strangers(clock);
  for (int i = 0; i < 25; ++i) strangers.line("行 " + std::to_string(i));
  // While lines are waiting to be summarized, summarize returns when the summary is due, one
  // interval from now.
  auto due = strangers.summarize();
  ASSERT_TRUE(due);
  EXPECT_DOUBLE_EQ(*due, StrangerLog::interval);
  clock.advance(StrangerLog::interval);
  // Once the interval has passed, summarize writes the summary and returns nothing, since nothing
  // further is due.
  EXPECT_FALSE(strangers.summarize());
  std::string text = log();
  EXPECT_NE(text.find("行 9\n"), std::string::npos);
  EXPECT_EQ(text.find("行 10\n"), std::string::npos);
  EXPECT_NE(text.find("ほか 15 件を省きました"), std::string::npos) << text;
  // A new interval: its lines are written again, and none left out means no summary.
  strangers.line("次の行");
  clock.advance(StrangerLog::interval);
  EXPECT_FALSE(strangers.summarize());
  text = log();
  EXPECT_NE(text.find("次の行"), std::string::npos);
  // find and rfind meeting shows the summary was written only once: the quiet second interval
  // added none.
  EXPECT_EQ(text.find("省きました"), text.rfind("省きました"));
}

TEST(RouteWord, ByAddress) {
  struct Case {
    const char* ip;
    const char* word;
    bool relayed = false;
  } cases[] = {{"127.0.0.1", "LAN"}, {"127.0.0.1", "中継", true}, {"8.8.8.8", "中継", true}, {"192.168.0.5", "LAN"}, {"10.2.3.4", "LAN"},     {"172.16.0.1", "LAN"},
               {"172.31.255.1", "LAN"}, {"172.32.0.1", "外"},  {"169.254.1.1", "LAN"}, {"8.8.8.8", "外"},
               {"2001:db8::1", "IPv6"}, {"::1", "IPv6"},       {"host.local", "?"}};
  for (const auto& c : cases) EXPECT_EQ(routeWord(PeerAddress{c.ip, 1, c.relayed}), c.word) << c.ip;
}

}  // namespace
