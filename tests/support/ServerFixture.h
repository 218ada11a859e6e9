/*
 * Builds a HostServer for each test from fake listener, streamer, input, display and pasteboard
 * ports plus a fake clock, and collects the server's events and records under one mutex for the
 * test to read. SetUpTestSuite installs a queue-backed main thread once; SetUp wires ports whose
 * closures read fixture fields such as identityAvailable and listenError when the server calls
 * them, so a test sets those before start(). The server works on its own queue and the main
 * thread, and onQueue, settle and waitLastSent sync with them before state is read. The usual
 * order is SetUp, field changes, start(), then connect() or session().
 */
#pragma once
// A session server on fake transport and ports, with real pairings in a temporary home.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/Log.h"
#include "base/MainThread.h"
#include "base/Settings.h"
#include "fakes/FakeClock.h"
#include "fakes/FakeSessionPorts.h"
#include "fakes/FakeTransport.h"
#include "session/HostServer.h"
#include "session/Pairings.h"
#include "support/TestSupport.h"

namespace LHTest {
using namespace LH;


inline Bytes frame(MessageType type, const Bytes& payload = {}) { return Message::frame(type, payload); }

// The hello carries fixed version, quality and screen fields; deviceId is left out when nullopt,
// and each key of `extra` overwrites a default, e.g. extra {"quality": 3} replaces quality 1.
inline Bytes helloFrame(const std::string& name, const std::optional<std::string>& deviceId,
                        const std::string& code = "123456", const Json& extra = Json::object()) {
  Json j{{"version", 1}, {"code", code}, {"deviceName", name}, {"quality", 1}, {"screenLong", 2000}, {"screenShort", 1000}};
  if (deviceId) j["deviceId"] = *deviceId;
  for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
  return Message::frame(MessageType::hello, j.dump());
}

class ServerFixture : public ::testing::Test {
 protected:
  // Installed once for the whole suite; the grant port checks that it runs on this main thread.
  static void SetUpTestSuite() { MainThread::install(std::make_shared<QueueMainThread>()); }
  // A token login's last-use write runs on a queue of its own: done before the test's home goes.
  void TearDown() override { Pairings::flushTouches(); }

  void SetUp() override {
    events.clear();
    // The log goes into the temporary home so that log() can read back what this test wrote.
    Log::setFile(home.path() / "host.log");
    HostServer::Ports ports;
    // identityAvailable is read at each call, not at SetUp, so a test may clear it before start()
    // to make identity loading fail.
    ports.loadIdentity = [this]() -> std::optional<TlsIdentity> {
      if (!identityAvailable) return std::nullopt;
      return TlsIdentity{Bytes{0x30, 0x01, 0x00}, *Crypto::P256Key::generate()};
    };
    // The server owns the listener; the fixture keeps only a raw pointer, which is set once the
    // server queue has made the listener during start().
    ports.makeListener = [this](SerialQueue&) {
      auto l = std::make_unique<FakeListener>();
      l->failWith = listenError;
      listener = l.get();
      return l;
    };
    ports.streamer = streamer;
    ports.input = input;
    ports.display = display;
    ports.pasteboard = pasteboard;
    ports.hostName = [] { return std::string("テスト機"); };
    ports.route = [](const std::optional<PeerAddress>& peer) { return peer ? "（" + peer->ip + "）" : std::string(); };
    ports.record = [this](const std::string& kind, const std::string& device, const std::string&) {
      std::lock_guard g(eventsLock);
      records.push_back(kind + " " + device);
    };
    // Counts each grant and fails the test if a grant is made anywhere but on the main thread.
    ports.grant = [this](const std::string& token) {
      ++grants;
      EXPECT_TRUE(MainThread::shared().isCurrent());
      return PairingGrant{"host-id", token, "lookup", std::nullopt};
    };
    server = HostServer::make("123456", ports, clock);
    // Events may come from the server's threads, so they are stored under eventsLock, as records
    // are.
    server->onEvent = [this](const HostServer::Event& e) {
      std::lock_guard g(eventsLock);
      events.push_back(e);
    };
  }

  // The listener is made on the server queue: waited for, so tests see its outcome.
  void start() {
    server->start();
    // An empty sync task runs only after the listener-making work already queued by start(), so
    // listener and listenError's outcome are in place on return.
    onQueue([] {});
  }
  void onQueue(const std::function<void()>& f) { server->queue().sync(f); }
  // Queue, then main thread, then queue again: work the queue hands to the main thread has run,
  // and so has anything that work queued back.
  void settle() {
    onQueue([] {});
    MainThread::shared().sync([] {});
    onQueue([] {});
  }

  // Waits until the last frame the host sent on `c` is of `type`, read on the server queue.
  bool waitLastSent(FakeConnection& c, MessageType type) {
    return waitUntil([&] {
      bool sent = false;
      onQueue([&] { sent = !c.frames.empty() && c.frames.back().type == type; });
      return sent;
    });
  }

  std::shared_ptr<FakeConnection> connect(PeerAddress address = {"192.168.1.20", 50000}) {
    auto c = std::make_shared<FakeConnection>(address);
    // Needs start() first, since listener is null until the server queue has made it.
    onQueue([&] { listener->onConnection(c); });
    return c;
  }
  std::shared_ptr<FakeConnection> session(const std::string& name = "iPad", std::optional<std::string> id = "dev-1",
                                          PeerAddress address = {"192.168.1.20", 50000}) {
    auto c = connect(address);
    // Counted before the hello so the wait below sees this session's start, not an earlier one.
    size_t starts = streamer->startsCopy().size();
    onQueue([&] { c->deliver(helloFrame(name, id)); });
    EXPECT_EQ(server->sessionConnection(), c);
    // Let the session's start (display, then streaming) finish before the test goes on.
    EXPECT_TRUE(waitUntil([&] { return streamer->startsCopy().size() > starts; }));
    settle();
    return c;
  }
  std::vector<std::string> recordsSoFar() {
    // Any record call already queued on the main thread runs before the copy is taken.
    MainThread::shared().sync([] {});
    std::lock_guard g(eventsLock);
    return records;
  }
  std::vector<HostServer::Event> eventsOf(HostServer::Event::Kind kind) {
    std::lock_guard g(eventsLock);
    std::vector<HostServer::Event> out;
    for (auto& e : events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  std::string log() {
    Log::flush();
    return readFile(home.path() / "host.log");
  }

  // Declared first, so HOME points at the temporary folder before the server is made and is
  // restored only after every later member is destroyed.
  TempHome home;
  FakeClock clock;
  bool identityAvailable = true;
  std::optional<std::string> listenError;
  std::shared_ptr<FakeSessionStreamer> streamer = std::make_shared<FakeSessionStreamer>();
  std::shared_ptr<FakeSessionInput> input = std::make_shared<FakeSessionInput>();
  std::shared_ptr<FakeSessionDisplay> display = std::make_shared<FakeSessionDisplay>();
  std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
  FakeListener* listener = nullptr;
  std::shared_ptr<HostServer> server;
  std::mutex eventsLock;
  std::vector<HostServer::Event> events;
  std::vector<std::string> records;
  std::atomic<int> grants{0};
};

}  // namespace LHTest
