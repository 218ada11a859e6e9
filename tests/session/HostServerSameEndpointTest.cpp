// Connections from one address and port: a client back from where its last connection came
// from (or a new socket given the port a closed one freed) logs in whatever state the earlier
// session is in, while attempts left over from before a session go when it ends.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "support/ServerFixture.h"

using namespace LH;
using namespace LHTest;

namespace {

using HostServerSameEndpointTest = ServerFixture;

TEST_F(HostServerSameEndpointTest, ALoginFromTheEndpointOfAnEndingSessionIsKept) {
  const PeerAddress phone{"192.168.1.20", 50000};
  struct Case {
    const char* what;
    // "connect X" (from `phone`), "hello X DEVICE" (the right code), "end X" (the client finishes).
    std::vector<std::string> steps;
    std::string session;  // the session at the end; empty: none
    std::set<std::string> cancelled;
  } cases[] = {
      {"the same device again while its session lasts",
       {"connect A", "hello A dev-1", "connect B", "hello B dev-1"}, "B", {"A"}},
      {"another device on the port the last one freed",
       {"connect A", "hello A dev-1", "connect B", "hello B dev-2"}, "B", {"A"}},
      {"the session's end comes after the next login began",
       {"connect A", "hello A dev-1", "connect B", "end A", "hello B dev-1"}, "B", {"A"}},
      {"an attempt left from before the session goes when the session ends",
       {"connect L", "connect A", "hello A dev-1", "end A"}, "", {"A", "L"}},
      {"an attempt from before the session that logs in later takes it over",
       {"connect L", "connect A", "hello A dev-1", "hello L dev-1"}, "L", {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    start();
    std::map<std::string, std::shared_ptr<FakeConnection>> made;
    for (const auto& step : c.steps) {
      std::istringstream words(step);
      std::string op, name, device;
      words >> op >> name >> device;
      if (op == "connect") {
        made[name] = connect(phone);
      } else if (op == "hello") {
        onQueue([&] { made[name]->deliver(helloFrame("iPhone", device)); });
      } else {
        onQueue([&] { made[name]->end(); });
      }
      settle();
    }
    EXPECT_EQ(server->sessionConnection(), c.session.empty() ? nullptr : made[c.session]);
    for (const auto& [name, connection] : made) EXPECT_EQ(connection->cancelled(), c.cancelled.count(name) > 0) << name;
    if (!c.session.empty()) {
      auto& frames = made[c.session]->frames;
      EXPECT_FALSE(frames.empty());
      if (!frames.empty()) {
        EXPECT_EQ(frames[0].type, MessageType::helloAck);
        EXPECT_NE(toString(frames[0].payload).find("\"ok\":true"), std::string::npos) << toString(frames[0].payload);
      }
    }
    EXPECT_EQ(server->pendingCount(), 0u);
  }
}

}  // namespace
