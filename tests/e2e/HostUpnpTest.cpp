// ctest-lock: logind
// ctest-lock: notify
// The real host at home behind a router: it runs in the LAN namespace of a lab whose router runs
// miniupnpd, asks the router for a port mapping and registers it with a rendezvous server on the
// LAN's own loopback. A phone out in the WAN namespace dials nothing but the router's external
// address and the mapped port, as a client that read the registration would. A later network
// change in the LAN (seen through the kernel's rtnetlink notifications) makes the host register
// again, which renews the lease. The test picture stands in for the screen.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "peers/FakeRendezvousServer.h"
#include "reachability/RemoteAccess.h"
#include "reachability/Rendezvous.h"
#include "streaming/StreamDecoder.h"
#include "support/HostFixture.h"
#include "support/UpnpLab.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;
using Side = UpnpLab::Side;

namespace {

class HostUpnpTest : public HostFixture {
 protected:
  void SetUp() override {
    if (auto why = UpnpLab::unavailable()) GTEST_SKIP() << *why;
    auto failure = lab.build();
    ASSERT_FALSE(failure) << *failure;
    failure = lab.startGateway();
    ASSERT_FALSE(failure) << *failure;
    // The rendezvous server on the LAN's loopback: the host reaches it, the WAN does not.
    lab.inside(Side::lan, [&] { rz = std::make_unique<FakeRendezvousServer>(); });
    // No STUN server: the router's mapping is the only way in that the host can offer. The host
    // is started here rather than by startHost: it must run in the LAN.
    host = std::make_unique<HostProcess>(Json{{"rendezvousURL", rz->url()},
                                              {Rendezvous::caFileSetting, rz->caFile().string()},
                                              {stunServersSetting, Json::array()},
                                              {"testPattern", true}});
    host->setNetworkNamespace(lab.path(Side::lan));
    auto error = host->start();
    ASSERT_FALSE(error) << *error;
  }

  std::vector<Json> registrations() const {
    std::vector<Json> out;
    for (auto& r : rz->requests())
      if (r.action() == "register") out.push_back(r.json());
    return out;
  }

  // The registration's "upnp" candidate, if it has one.
  static std::optional<Json> upnpCandidate(const Json& registration) {
    for (auto& c : registration.value("candidates", Json::array()))
      if (c.value("kind", "") == "upnp") return c;
    return std::nullopt;
  }

  // A held poll answered without requests: the loop's pass ends and the next one begins.
  void answerPoll() {
    if (rz->heldCount() > 0) rz->release(FakeRendezvousServer::Reply::json({{"ok", true}, {"requests", Json::array()}}));
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

  // Dials the router's external address from the WAN, authenticates with the connection code
  // and waits for the answer.
  ClientSession dialFromWan(uint16_t port, const std::string& deviceName, const std::string& deviceId,
                            std::chrono::microseconds* loginTime = nullptr) {
    ClientSession s;
    QuicTestClient::Options options;
    options.host = UpnpLab::externalIP;
    options.port = port;
    options.pin = host->fingerprint();
    std::optional<std::string> error;
    auto began = std::chrono::steady_clock::now();
    // The client and its thread are made in the WAN namespace, so its socket is made there.
    lab.inside(Side::wan, [&] {
      s.client = std::make_unique<QuicTestClient>();
      error = s.client->connect(options, 20s);
    });
    if (error) {
      ADD_FAILURE() << "connect through the router: " << *error << "\n" << lab.gatewayLog();
      return s;
    }
    s.client->send(MessageType::hello, helloJson(HostProcess::code, deviceName, deviceId).dump());
    if (auto ack = s.client->waitFor(MessageType::helloAck, 20s)) {
      if (loginTime)
        *loginTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
      s.ack = Json::parse(ack->payload.begin(), ack->payload.end(), nullptr, false);
    }
    return s;
  }


  UpnpLab lab;
  std::unique_ptr<FakeRendezvousServer> rz;
};

TEST_F(HostUpnpTest, AClientInTheWanReachesTheHostThroughTheRouterMappingAndTheLeaseIsRenewed) {
  ASSERT_TRUE(waitUntil([&] { return !registrations().empty(); }, 30s, 50ms)) << host->log();
  Json first = registrations().front();
  auto candidate = upnpCandidate(first);
  ASSERT_TRUE(candidate) << first.dump() << "\n" << lab.gatewayLog();
  EXPECT_EQ((*candidate)["ip"], UpnpLab::externalIP);
  EXPECT_EQ((*candidate)["port"], host->port());
  // Besides the mapping only the LAN address: nothing else leads in.
  std::vector<std::string> kinds;
  for (auto& c : first["candidates"]) kinds.push_back(c["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"lan", "upnp"})) << first.dump();
  EXPECT_EQ(first["candidates"][0]["ip"], UpnpLab::lanIP);
  // What the user reads in the log.
  EXPECT_TRUE(host->waitLog("ルーターのポート開放に成功しました（外の住所 45.45.0.1）")) << host->log();
  EXPECT_TRUE(host->waitLog("待ち合わせサーバーに登録しました: lan,upnp")) << host->log();

  // miniupnpd's own view: a UDP mapping of that port to the host, with its lease.
  const std::string port = std::to_string(host->port());
  auto rules = lab.run(Side::router, "nft list chain inet nat prerouting_miniupnpd");
  ASSERT_TRUE(rules);
  EXPECT_NE(rules->find("192.168.77.2:" + port), std::string::npos) << *rules;
  auto lease = lab.lease(host->port());
  ASSERT_TRUE(lease) << lab.leases();
  EXPECT_EQ(lease->internalIP, UpnpLab::lanIP);
  EXPECT_EQ(lease->description, "Lumenhaven");

  std::chrono::microseconds loginTime{};
  auto s = dialFromWan(host->port(), "外の端末", "dev-wan", &loginTime);
  ASSERT_TRUE(s.ok()) << s.ack.dump() << "\n" << host->log();
  std::cout << "login through the mapping (" << UpnpLab::externalIP << ":" << port << " -> " << UpnpLab::lanIP << ":"
            << port << "): handshake " << s.client->handshakeTime().count() << " us, connect to helloAck "
            << loginTime.count() << " us\n";
  RecordProperty("loginMicroseconds", std::to_string(loginTime.count()));
  EXPECT_TRUE(streams(*s.client, 20));
  // The host saw the phone at its own WAN address, through the router's forward.
  EXPECT_TRUE(host->waitLog("接続が届きました（外・番号 ")) << host->log();
  ASSERT_TRUE(waitUntil([&] { return host->history().is_array() && !host->history().empty(); }, 10s));
  EXPECT_EQ(host->history()[0].value("route", ""), std::string("外から・") + UpnpLab::wanIP) << host->history().dump();

  // A network change in the LAN: the host registers again at once (no 300 s wait) and the
  // router sees AddPortMapping again for the same port.
  const std::string search = std::string("SSDP M-SEARCH from ") + UpnpLab::lanIP;
  size_t mappedBefore = count(lab.gatewayLog(), "AddPortMapping: "), searchedBefore = count(lab.gatewayLog(), search);
  int64_t expiresBefore = lease->expires;
  std::this_thread::sleep_for(1100ms);  // lease times are whole seconds
  ASSERT_TRUE(lab.run(Side::lan, "ip addr add 192.168.77.3/24 dev lan0"));
  // A held poll ends the pass; the next pass registers because the network changed.
  ASSERT_TRUE(waitUntil(
      [&] {
        answerPoll();
        return registrations().size() >= 2;
      },
      30s, 100ms))
      << host->log();
  Json second = registrations()[1];
  auto renewed = upnpCandidate(second);
  ASSERT_TRUE(renewed) << second.dump() << "\n" << lab.gatewayLog();
  EXPECT_EQ(*renewed, *candidate);
  EXPECT_EQ(count(lab.gatewayLog(), "AddPortMapping: "), mappedBefore + 1) << lab.gatewayLog();
  // Another network may have another router: the gateway was searched for afresh.
  EXPECT_GT(count(lab.gatewayLog(), search), searchedBefore) << lab.gatewayLog();
  auto renewedLease = lab.lease(host->port());
  ASSERT_TRUE(renewedLease) << lab.leases();
  EXPECT_GT(renewedLease->expires, expiresBefore) << lab.leases();
  EXPECT_TRUE(waitUntil([&] { return count(host->log(), "ルーターのポート開放に成功しました（外の住所 45.45.0.1）") == 2; },
                        10s))
      << host->log();

  // The mapping still leads in: a second phone gets in through it and streams.
  auto again = dialFromWan(host->port(), "二台目の外の端末", "dev-wan-2");
  ASSERT_TRUE(again.ok()) << again.ack.dump() << "\n" << host->log();
  EXPECT_TRUE(streams(*again.client, 10));

  // Traffic and sessions are no network change: the loop goes on polling without registering.
  for (int i = 0; i < 30; ++i) {
    answerPoll();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(registrations().size(), 2u) << host->log();

  // Quitting undoes nothing: the mapping lapses with its lease.
  EXPECT_EQ(host->stop(), 0) << host->output();
  EXPECT_TRUE(lab.lease(host->port())) << lab.leases();
}

}  // namespace
