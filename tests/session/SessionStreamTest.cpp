// The session server and its stream, on fakes: a session's stream stops at its end whatever
// comes next, what a session deferred acts only while it is live, and a new session's first
// video messages are its own.
#include <gtest/gtest.h>

#include "support/ServerFixture.h"

using namespace LH;
using namespace LHTest;

namespace {

using SessionStreamTest = ServerFixture;

std::vector<MessageType> video(const FakeConnection& c) {
  std::vector<MessageType> out;
  for (auto type : c.types())
    if (type == MessageType::displayInfo || type == MessageType::videoFormat || type == MessageType::videoFrame)
      out.push_back(type);
  return out;
}

// Each way a session can end, with the next session adopted in the same turn of the server
// queue, while the ended session's run is still producing.
TEST_F(SessionStreamTest, AnEndedSessionsStreamStopsAndNeverReachesTheNext) {
  struct Case {
    const char* what;
    std::function<void(FakeConnection&)> end;  // nothing: the next hello replaces the session
    bool sameDevice;
  } cases[] = {
      {"bye", [](FakeConnection& c) { c.deliver(frame(MessageType::bye)); }, true},
      {"finished stream", [](FakeConnection& c) { c.end(); }, true},
      {"lost link", [](FakeConnection& c) { c.end("connection reset"); }, true},
      {"the same device again", nullptr, true},
      {"another device", nullptr, false},
  };
  start();
  std::string device = "dev-0";
  uint16_t port = 50000;
  auto current = session("iPhone", device, {"192.168.1.20", port});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t oldRun = streamer->startsCopy().back().run;
    const size_t asked = streamer->requestsCopy().size();
    if (!c.sameDevice) device += "x";
    auto next = connect({"192.168.1.20", ++port});
    onQueue([&] {
      if (c.end) c.end(*current);
      next->deliver(helloFrame("iPhone", device));
    });
    streamer->emit(oldRun, MessageType::videoFrame, Bytes(20, 1));
    ASSERT_TRUE(waitUntil([&] { return streamer->requestsCopy().size() >= asked + 2; }));
    settle();
    const int64_t newRun = streamer->startsCopy().back().run;
    ASSERT_NE(newRun, oldRun);
    auto requests = streamer->requestsCopy();
    requests.erase(requests.begin(), requests.begin() + long(asked));
    EXPECT_EQ(requests, (std::vector<std::string>{"stop", "start " + std::to_string(newRun)}));

    streamer->emit(oldRun, MessageType::videoFrame, Bytes(20, 2));
    streamer->emit(newRun, MessageType::displayInfo, toBytes(R"({"videoWidth":64,"videoHeight":32})"));
    streamer->emit(newRun, MessageType::videoFormat, Bytes{0});
    streamer->emit(oldRun, MessageType::videoFrame, Bytes(20, 3));
    streamer->emit(newRun, MessageType::videoFrame, Bytes(20, 4));
    settle();
    EXPECT_EQ(video(*next),
              (std::vector<MessageType>{MessageType::displayInfo, MessageType::videoFormat, MessageType::videoFrame}));
    EXPECT_EQ(next->frames.back().payload, Bytes(20, 4));
    current = next;
  }
}

// A session that ends during its start-up round trip (curtain and display on the main thread)
// starts no stream afterwards, and leaves no cursor watch running.
TEST_F(SessionStreamTest, ASessionEndedDuringItsStartStartsNothing) {
  struct Case {
    const char* what;
    bool sameChunk;
    std::function<void(FakeConnection&)> end;
  } cases[] = {
      {"bye in the hello's chunk", true, [](FakeConnection& c) { c.deliver(frame(MessageType::bye)); }},
      {"bye right after", false, [](FakeConnection& c) { c.deliver(frame(MessageType::bye)); }},
      {"lost link right after", false, [](FakeConnection& c) { c.end("connection reset"); }},
  };
  start();
  uint16_t port = 50000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t asked = streamer->requestsCopy().size();
    const size_t actions = display->actions.size();
    auto conn = connect({"192.168.1.20", ++port});
    Bytes hello = helloFrame("iPhone", "dev-1", "123456", {{"cursorShapes", true}, {"curtain", true}});
    onQueue([&] {
      if (c.sameChunk) {
        Bytes chunk = hello;
        Bytes bye = frame(MessageType::bye);
        chunk.insert(chunk.end(), bye.begin(), bye.end());
        conn->deliver(chunk);
      } else {
        conn->deliver(hello);
        c.end(*conn);
      }
    });
    // The main thread's display step, then the server's streaming step.
    settle();
    settle();
    EXPECT_EQ(eventsOf(HostServer::Event::Kind::connected).size(),
              eventsOf(HostServer::Event::Kind::disconnected).size());
    auto requests = streamer->requestsCopy();
    requests.erase(requests.begin(), requests.begin() + long(asked));
    EXPECT_EQ(requests, std::vector<std::string>{"stop"});
    // The display steps may have run while the session was still live; nothing stays on.
    EXPECT_FALSE(display->watching);
    EXPECT_EQ(display->actions.size(), actions + 1);
  }
  // The next session streams, and its first video messages are its own.
  auto s = session("iPad", "dev-2", {"192.168.1.30", 40000});
  const int64_t run = streamer->startsCopy().back().run;
  streamer->emit(run - 1, MessageType::videoFrame, Bytes(20, 1));
  streamer->emit(run, MessageType::displayInfo, toBytes(R"({"videoWidth":64,"videoHeight":32})"));
  settle();
  EXPECT_EQ(video(*s), std::vector<MessageType>{MessageType::displayInfo});
}

// Two quality changes in one chunk reach the streamer in the order they were sent.
TEST_F(SessionStreamTest, QualityChangesReachTheStreamerInOrder) {
  start();
  auto s = session();
  for (int round = 0; round < 20; ++round) {
    const uint8_t first = round % 2 ? 0 : 2, second = round % 2 ? 2 : 0;
    Bytes chunk = frame(MessageType::setQuality, {first});
    Bytes more = frame(MessageType::setQuality, {second});
    chunk.insert(chunk.end(), more.begin(), more.end());
    onQueue([&] { s->deliver(chunk); });
    auto starts = streamer->startsCopy();
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[starts.size() - 2].quality, qualityFromWire(first));
    EXPECT_EQ(starts.back().quality, qualityFromWire(second));
  }
}

}  // namespace
