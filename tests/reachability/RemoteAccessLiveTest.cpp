// The controller on its real pieces, in this process: rendezvous posts over HTTPS to the test's
// server, the secret lookup through the pairing store, the relay bridge on the real HostRelay
// and coturn. Driven on the process's main thread as the application drives it.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/MainThread.h"
#include "app/SystemRemoteAccess.h"
#include "base/Settings.h"
#include "fakes/FakeSecretStore.h"
#include "peers/FakeGateway.h"
#include "peers/FakeRendezvousServer.h"
#include "reachability/ListenerSocket.h"
#include "reachability/RelayBridge.h"
#include "reachability/RemoteAccess.h"
#include "reachability/Rendezvous.h"
#include "reachability/UdpSocket.h"
#include "session/Invite.h"
#include "support/PrivateCoturn.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;
using Reply = FakeRendezvousServer::Reply;

namespace {

TempHome gHome;

template <class T>
T onMain(const std::function<T()>& read) {
  T value{};
  MainThread::shared().sync([&] { value = read(); });
  return value;
}

// Stands between a TURN client and coturn: what the client sends goes on `delay` later, or not
// at all when it is a request of the method `dropped`; coturn's answers come back at once.
class TurnGate {
 public:
  TurnGate(uint16_t serverPort, std::chrono::milliseconds delay, std::optional<uint16_t> dropped = std::nullopt)
      : serverPort_(serverPort), delay_(delay), dropped_(dropped) {
    thread_ = std::thread([this] { run(); });
  }
  ~TurnGate() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return facing_.port(); }
  size_t fromClient() const { return seen_.load(); }

 private:
  void run() {
    std::deque<std::pair<std::chrono::steady_clock::time_point, Bytes>> due;
    while (!stop_) {
      pollfd fds[2] = {{facing_.fd(), POLLIN, 0}, {upstream_.fd(), POLLIN, 0}};
      poll(fds, 2, 5);
      if (fds[0].revents & POLLIN) {
        if (auto d = facing_.receive(0ms)) {
          ++seen_;
          client_ = {d->ip, d->port};
          uint16_t type = d->bytes.size() >= 2 ? uint16_t(d->bytes[0] << 8 | d->bytes[1]) : 0;
          if (!dropped_ || type != *dropped_) due.emplace_back(std::chrono::steady_clock::now() + delay_, d->bytes);
        }
      }
      if (fds[1].revents & POLLIN) {
        if (auto d = upstream_.receive(0ms)) facing_.sendTo(client_.first, client_.second, d->bytes);
      }
      while (!due.empty() && due.front().first <= std::chrono::steady_clock::now()) {
        upstream_.sendTo("127.0.0.1", serverPort_, due.front().second);
        due.pop_front();
      }
    }
  }

  uint16_t serverPort_;
  std::chrono::milliseconds delay_;
  std::optional<uint16_t> dropped_;
  UdpSocket facing_, upstream_;
  std::pair<std::string, uint16_t> client_;
  std::atomic<size_t> seen_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RemoteAccessLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No STUN server, and a router search answered by a gateway without a WAN service, so a
    // registration does not wait on either.
    Settings::shared().update([&](Json& root) {
      root = Json{{"rendezvousURL", rz.url()},
                  {Rendezvous::caFileSetting, rz.caFile().string()},
                  {stunServersSetting, Json::array()},
                  {ssdpSetting, Json{{"host", "127.0.0.1"}, {"port", gateway.ssdpPort()}}}};
      return true;
    });
    gateway.setHandler([](const FakeGateway::Request&) { return FakeGateway::Response{}; });
    gateway.answerNextSearch({FakeGateway::ssdpReply(gateway.url("/none.xml"))});
  }
  void TearDown() override {
    MainThread::shared().sync([&] { access.reset(); });
    SecretStore::install(nullptr);
  }

  std::vector<Json> sent(const std::string& action) const {
    std::vector<Json> out;
    for (auto& r : rz.requests())
      if (r.action() == action) out.push_back(r.json());
    return out;
  }

  FakeRendezvousServer rz;
  FakeGateway gateway;
  std::shared_ptr<RemoteAccess> access;
};

TEST_F(RemoteAccessLiveTest, ARestartLeavesARegistrationCodeBeingMadeAlone) {
  rz.script("invite", Reply::hold());
  access = makeSystemRemoteAccess(ListenerSocket::make(), nullptr);
  MainThread::shared().sync([&] {
    access->setFingerprint(std::string(64, 'c'));
    access->createInvite();
  });
  ASSERT_TRUE(rz.waitHeld(1, 10s));
  MainThread::shared().sync([&] { access->restart(); });
  // The new loop registers and holds its poll; then the server stores the code.
  ASSERT_TRUE(waitUntil([&] { return !sent("poll").empty(); }, 10s));
  ASSERT_TRUE(rz.release(Reply::json({{"ok", true}})));
  ASSERT_TRUE(waitUntil([&] { return onMain<bool>([&] { return access->invite().has_value(); }); }, 10s))
      << onMain<std::string>([&] { return access->inviteError().value_or(""); });
  EXPECT_FALSE(onMain<bool>([&] { return access->inviteError().has_value(); }));
  EXPECT_EQ(Settings::shared().string("inviteHash"), Invite::lookupHash(onMain<std::string>([&] {
              return access->invite()->code;
            })));
}

// A secret store that says which threads asked it.
class WatchedSecretStore : public FakeSecretStore {
 public:
  Lookup load(const std::string& name) override {
    {
      std::lock_guard g(lock);
      askedFrom.insert(std::this_thread::get_id());
      ++loads;
    }
    return FakeSecretStore::load(name);
  }
  std::mutex lock;
  std::set<std::thread::id> askedFrom;
  int loads = 0;
};

TEST_F(RemoteAccessLiveTest, AMissingSecretStoreIsNamedAndAskedAgainOffTheMainThread) {
  // The secret lives in a store that is not there yet.
  Settings::shared().set("hostSecret", Json{{"keptIn", "secretStore"}});
  auto store = std::make_shared<WatchedSecretStore>();
  store->answer = SecretStore::Status::unavailable;
  SecretStore::install(store);
  std::thread::id mainId;
  MainThread::shared().sync([&] {
    mainId = std::this_thread::get_id();
    access = makeSystemRemoteAccess(ListenerSocket::make(), nullptr);
  });
  {
    std::lock_guard g(store->lock);
    EXPECT_EQ(store->loads, 0) << "read while being made";
  }
  MainThread::shared().sync([&] { access->restart(); });
  ASSERT_TRUE(waitUntil([&] { return onMain<bool>([&] { return access->lastError().has_value(); }); }, 10s));
  EXPECT_EQ(onMain<std::string>([&] { return *access->lastError(); }), RemoteAccess::noSecret);
  EXPECT_EQ(onMain<std::string>([&] { return access->status(); }), RemoteAccess::registerFailed);
  EXPECT_TRUE(rz.requests().empty());
  {
    std::lock_guard g(store->lock);
    EXPECT_GE(store->loads, 1);
    EXPECT_FALSE(store->askedFrom.count(mainId)) << "asked on the main thread";
  }

  // The keyring comes up during the pause: the next attempt reads it and registers with it.
  const std::string secret = "a-secret-of-more-than-sixteen-characters";
  store->answer = SecretStore::Status::ok;
  ASSERT_EQ(store->store("hostSecret", Bytes(secret.begin(), secret.end())), SecretStore::Status::ok);
  gateway.answerNextSearch({FakeGateway::ssdpReply(gateway.url("/none.xml"))});
  ASSERT_TRUE(waitUntil([&] { return !sent("register").empty(); }, 30s, 50ms));
  EXPECT_EQ(sent("register").front()["hostSecret"], secret);
  EXPECT_TRUE(waitUntil([&] { return !onMain<bool>([&] { return access->lastError().has_value(); }); }, 10s));
  std::lock_guard g(store->lock);
  EXPECT_FALSE(store->askedFrom.count(mainId)) << "asked on the main thread";
}

// A restart while the first loop's allocation is slow: that allocation must not replace the
// newer loop's one, under an answer that waits for its permission there.
TEST_F(RemoteAccessLiveTest, AStaleAllocationNeverReplacesTheNewOneAndAnAnswerAlwaysEnds) {
  if (auto why = PrivateCoturn::unavailable()) GTEST_SKIP() << *why;
  PrivateCoturn coturn;
  ASSERT_TRUE(coturn.start()) << coturn.log();
  // The first allocation takes about 2.4 s (two requests, each held 1.2 s), within the 4 s a
  // start may take; the second one is quick, but its permissions are never answered.
  TurnGate slow(coturn.port(), 1200ms), deaf(coturn.port(), 0ms, uint16_t(0x0008));
  auto creds = [&](uint16_t port) {
    return Reply::json(
        {{"ok", true}, {"username", coturn.user()}, {"credential", coturn.secret()}, {"host", "127.0.0.1"}, {"port", port}});
  };
  rz.script("turn", creds(slow.port()));
  rz.script("turn", creds(deaf.port()));
  Rendezvous::Request request{"req-1", {{"stun", "127.0.0.1", 40000}}, "127.0.0.1"};
  Json poll = Rendezvous::PollReply{{request}}.toJson();
  poll["ok"] = true;
  rz.script("poll", Reply::json(poll));

  std::shared_ptr<RelayPort> relay;
  access = makeSystemRemoteAccess(ListenerSocket::make(), [&](uint16_t port) { return relay = makeRelayBridge(port); });
  MainThread::shared().sync([&] { access->start(freeUdpPort()); });
  ASSERT_TRUE(waitUntil([&] { return slow.fromClient() > 0; }, 15s));
  gateway.answerNextSearch({FakeGateway::ssdpReply(gateway.url("/none.xml"))});
  MainThread::shared().sync([&] { access->restart(); });

  ASSERT_TRUE(waitUntil([&] { return !sent("register").empty(); }, 15s));
  Json registered = sent("register").front(), relayed;
  for (auto& c : registered["candidates"])
    if (c["kind"] == "relay") relayed = c;
  ASSERT_TRUE(relayed.is_object()) << registered.dump() << coturn.log();
  // The answer acknowledges although its permission is never answered (the TURN client gives
  // it up after 7.5 s); meanwhile the stale allocation has come and gone.
  EXPECT_TRUE(waitUntil([&] { return !sent("ack").empty(); }, 25s, 50ms)) << coturn.log();
  EXPECT_GE(slow.fromClient(), 2u) << "the stale allocation was not asked for in full";
  auto current = onMain<std::optional<Candidate>>([&] { return relay->relayCandidate(); });
  ASSERT_TRUE(current);
  EXPECT_EQ(current->ip, relayed["ip"]);
  EXPECT_EQ(current->port, relayed["port"]);
  EXPECT_EQ(onMain<std::string>([&] { return access->status(); }), "外出先から接続できます（中継）");
  // The loop goes on: its next poll follows the ack.
  EXPECT_TRUE(waitUntil([&] { return sent("poll").size() >= 2; }, 10s));
}

}  // namespace
