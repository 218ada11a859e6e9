/*
 * Tests the UPnP gateway client at four levels. Tables check its text helpers: tag values, SSDP
 * LOCATION headers and public IPv4 checks. The asynchronous client, created and used on a
 * QueueMainThread, runs against a FakeGateway on loopback that answers searches, description
 * fetches and SOAP control requests. The blocking search is tested alone, and the lh-upnp tool
 * runs against miniupnpd in a lab of network namespaces. The fake-gateway tests check the exact
 * bytes sent, which control endpoint is kept between calls, and the lines written to the log.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>

#include "base/Settings.h"
#include "peers/FakeGateway.h"
#include "reachability/UPnP.h"
#include "reachability/UdpSocket.h"
#include "streaming/CurtainLog.h"
#include "support/TestSupport.h"
#include "support/UpnpLab.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;
using Kind = FakeGateway::Response::Kind;

namespace {

// Service and device types as they appear in descriptions and searches; when both ipV1 and ipV2
// are offered, ipV2 is chosen.
const std::string ipV1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const std::string ipV2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const std::string igd1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// Matching is exact and case-sensitive on the bare tag. Blanks, CR, LF and tabs are trimmed from
// the value. The first opening tag wins even after a stray closing tag, and a tag carrying
// attributes does not count.
TEST(UPnPText, TagValue) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"<a>x</a>", "x"},
      {"<r><a>\r\n \t10.0.0.1 \n</a></r>", "10.0.0.1"},
      {"<a></a>", ""},
      {"</a><a>first</a><a>second</a>", "first"},
      {"<a>no end", std::nullopt},
      {"no start</a>", std::nullopt},
      {"<A>case</A>", std::nullopt},
      {"<a x=\"1\">attributes are another tag</a>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(UPnP::tagValue("a", c.text), c.value) << c.text;
}

// A LOCATION is taken only from a reply whose ST names a gateway. The header name matches in any
// case and blanks and tabs around the value are trimmed. A value that is not a URL is passed over
// for a later one, and bare LF line ends leave nothing found.
TEST(UPnPText, LocationOfAGatewayReply) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> location;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nST: " + igd1 + "\r\n";
  const Case cases[] = {
      {"upper case", head + "LOCATION: http://10.0.0.1:5000/d.xml\r\n\r\n", "http://10.0.0.1:5000/d.xml"},
      {"any case, no blank", head + "lOcAtIoN:http://10.0.0.1/d.xml\r\n\r\n", "http://10.0.0.1/d.xml"},
      {"blanks and tabs around", head + "Location: \t http://10.0.0.1/d.xml\t \r\n\r\n", "http://10.0.0.1/d.xml"},
      {"the value keeps its case", head + "location: http://10.0.0.1/Root.XML\r\n\r\n", "http://10.0.0.1/Root.XML"},
      {"not a gateway",
       "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
       "LOCATION: http://10.0.0.9/d.xml\r\n\r\n",
       std::nullopt},
      {"no location", head + "SERVER: x\r\n\r\n", std::nullopt},
      {"no URL, then one", head + "LOCATION: not a url\r\nLocation: http://10.0.0.2/d.xml\r\n\r\n",
       "http://10.0.0.2/d.xml"},
      {"empty location", head + "LOCATION:\r\n\r\n", std::nullopt},
      {"lines end in LF only", "HTTP/1.1 200 OK\nST: " + igd1 + "\nLOCATION: http://10.0.0.1/d.xml\n\n", std::nullopt},
      {"invalid UTF-8 elsewhere", head + "SERVER: \xff\xfe\xc3\r\nLOCATION: http://10.0.0.1/d.xml\r\n\r\n",
       "http://10.0.0.1/d.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(UPnP::locationIn(c.reply), c.location) << c.name;
}

TEST(UPnPText, OnlyAPublicDottedAddressIsARoute) {
  for (const char* text : {"8.8.4.4", "45.45.0.1", "100.63.255.255", "100.128.0.1", "172.15.255.255", "172.32.0.1",
                           "169.253.1.1", "192.167.1.1", "223.255.255.254", "1.0.0.0"})
    EXPECT_TRUE(UPnP::isPublicIPv4(text)) << text;
  // Besides reserved ranges, anything but exactly four dotted decimals is refused: a leading zero,
  // an octet over 255, surrounding blanks, a prefix length or IPv6.
  for (const char* text :
       {"",          "0.0.0.0",         "0.1.2.3",         "10.1.2.3",   "100.64.0.1",     "100.127.255.255",
        "127.0.0.1", "127.255.0.9",     "169.254.10.20",   "172.16.0.1", "172.31.255.255", "192.168.1.1",
        "224.0.0.1", "239.255.255.250", "255.255.255.255", "240.0.0.1",  "fe80::1",        "2001:db8::1",
        "8.8.4",     "8.8.4.4.4",       "08.8.4.4",        "8.8.4.256",  " 8.8.4.4",       "8.8.4.4 ",
        "unknown",   "8.8.4.4/32"})
    EXPECT_FALSE(UPnP::isPublicIPv4(text)) << text;
  // Nine characters with a NUL after the address, so a reading that stopped at the NUL would see
  // 8.8.4.4.
  EXPECT_FALSE(UPnP::isPublicIPv4(std::string("8.8.4.4\0x", 9)));
}

// The client aimed at a fake gateway on loopback, used on a main thread of its own as the host
// uses it on its own.
class UPnPFakeGateway : public ::testing::Test {
 protected:
  void SetUp() override { makeClient(); }
  void TearDown() override {
    // The client is destroyed on the same main thread it was made and used on.
    main->sync([&] { client.reset(); });
  }

  void makeClient() {
    // Replaces any earlier client on the main thread; the options aim its searches at the fake's
    // SSDP port on loopback.
    main->sync([&] { client = std::make_unique<UPnP>(UPnP::Options{"127.0.0.1", gateway.ssdpPort()}, main); });
  }

  template <class T>
  static T await(std::future<T> future) {
    // A missing answer is reported after 30 s, but get still waits for it afterwards.
    if (future.wait_for(30s) != std::future_status::ready) ADD_FAILURE() << "no answer within 30 s";
    return future.get();
  }

  std::optional<UPnP::Mapping> openPort(uint16_t port, const std::string& local) {
    auto done = std::make_shared<std::promise<std::optional<UPnP::Mapping>>>();
    // The shared promise lives on in the callback. Capturing port and local by reference works
    // because await blocks until the callback has run.
    main->post([&, done] { client->openPort(port, local, [done](auto m) { done->set_value(m); }); });
    return await(done->get_future());
  }
  std::optional<UPnP::Control> discover() {
    auto done = std::make_shared<std::promise<std::optional<UPnP::Control>>>();
    main->post([&, done] { client->discover([done](auto c) { done->set_value(c); }); });
    return await(done->get_future());
  }
  std::optional<UPnP::Control> control() {
    std::optional<UPnP::Control> c;
    // Read on the main thread, where the client lives.
    main->sync([&] { c = client->control(); });
    return c;
  }

  // The next search finds the gateway with its description at `path`.
  void announce(const std::string& path = "/desc.xml") {
    // One SSDP reply whose LOCATION is the fake's URL for path.
    gateway.answerNextSearch({FakeGateway::ssdpReply(gateway.url(path))});
  }

  // A gateway with one WANIPConnection:1 service at /ctl whose control requests `soap` answers.
  void serve(std::function<FakeGateway::Response(const std::string& action)> soap) {
    std::string description = FakeGateway::description({{ipV1, "/ctl"}});
    // Anything but the description fetch and POSTs to /ctl gets a 404.
    gateway.setHandler([description, soap](const FakeGateway::Request& r) {
      if (r.method == "GET" && r.path == "/desc.xml") return FakeGateway::Response{Kind::reply, 200, description, ""};
      if (r.method == "POST" && r.path == "/ctl") return soap(r.soapAction());
      return FakeGateway::Response{Kind::reply, 404, "", ""};
    });
  }
  static FakeGateway::Response ok(const std::string& action, const std::string& inner = "") {
    return {Kind::reply, 200, FakeGateway::soapResponse(ipV1, action, inner), ""};
  }
  static FakeGateway::Response external(const std::string& address) {
    // The address is inserted untouched, so callers can pass blanks or bad bytes as a gateway
    // might.
    return ok("GetExternalIPAddress", "<NewExternalIPAddress>" + address + "</NewExternalIPAddress>");
  }

  FakeGateway gateway;
  std::shared_ptr<QueueMainThread> main = std::make_shared<QueueMainThread>();
  std::unique_ptr<UPnP> client;
  CurtainLog log;
};

TEST_F(UPnPFakeGateway, SearchesBothTargetsAndMapsWithTheExactRequests) {
  announce();
  serve([](const std::string& action) {
    // The address comes back with a leading blank and a trailing CRLF, which the client must trim.
    return action == "AddPortMapping" ? ok(action) : external(" 198.51.100.20\r\n");
  });
  auto mapping = openPort(47800, "192.168.1.20");
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->externalIP, "198.51.100.20");
  EXPECT_EQ(mapping->port, 47800);
  EXPECT_EQ(control(), (UPnP::Control{gateway.url("/ctl"), ipV1}));

  // One M-SEARCH per InternetGatewayDevice version, 1 then 2, each with MX 2.
  EXPECT_EQ(gateway.searches(),
            (std::vector<std::string>{
                "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
                "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n",
                "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
                "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n\r\n"}));
  auto requests = gateway.requests();
  // The description fetch, then AddPortMapping, then GetExternalIPAddress, each exactly once.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /desc.xml");
  const char* const bodies[] = {
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping "
      "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
      "<NewExternalPort>47800</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>47800"
      "</NewInternalPort><NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
      "<NewPortMappingDescription>Lumenhaven</NewPortMappingDescription><NewLeaseDuration>3600"
      "</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>",
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetExternalIPAddress "
      "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"></u:GetExternalIPAddress></s:Body>"
      "</s:Envelope>"};
  const char* const actions[] = {"AddPortMapping", "GetExternalIPAddress"};
  for (int i = 0; i < 2; ++i) {
    const auto& r = requests[size_t(i) + 1];
    EXPECT_EQ(r.method + " " + r.path, "POST /ctl");
    EXPECT_EQ(r.header("Content-Type"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(r.header("SOAPACTION"),
              "\"urn:schemas-upnp-org:service:WANIPConnection:1#" + std::string(actions[i]) + "\"");
    EXPECT_EQ(r.header("Expect"), "");
    EXPECT_EQ(r.body, bodies[i]);
  }
  // One success line per mapping, carrying the trimmed external address.
  EXPECT_EQ(log.count("ルーターのポート開放に成功しました（外の住所 198.51.100.20）"), 1u);

  // The renewal at the next registration reuses the gateway: no search, no description.
  ASSERT_TRUE(openPort(47800, "192.168.1.20"));
  // After the renewal there are still 2 searches and 3 + 2 = 5 requests, since only the two SOAP
  // calls repeat.
  EXPECT_EQ(gateway.searches().size(), 2u);
  EXPECT_EQ(gateway.requests().size(), 5u);
  EXPECT_EQ(log.count("ルーターのポート開放に成功しました（外の住所 198.51.100.20）"), 2u);

  // After a network change the gateway is searched for again.
  main->sync([&] { client->forgetControl(); });
  EXPECT_FALSE(control());
  announce();
  ASSERT_TRUE(openPort(47800, "192.168.1.20"));
  // Forgetting the control costs a new pair of searches (2 + 2 = 4) and a full description,
  // mapping and address round (5 + 3 = 8).
  EXPECT_EQ(gateway.searches().size(), 4u);
  EXPECT_EQ(gateway.requests().size(), 8u);
}

TEST_F(UPnPFakeGateway, Descriptions) {
  struct Case {
    const char* name;
    FakeGateway::Response description;
    std::optional<std::pair<std::string, std::string>> control;  // (path or URL, service)
    std::string location = "/desc.xml";
  };
  auto reply = [](std::string body, int status = 200, std::string headers = "") {
    return FakeGateway::Response{Kind::reply, status, std::move(body), std::move(headers)};
  };
  std::string absolute = gateway.url("/elsewhere/ctl");
  std::string good = FakeGateway::description({{ipV1, "/ctl1"}});
  // WANIPConnection:2 beats :1, which beats PPP. A relative ctl against /dev/root.xml resolves to
  // /dev/ctl. Only the announcing address is accepted, never a host name. A description that is
  // unreadable, too large or never complete yields nothing.
  const Case cases[] = {
      {"version 2 wins over version 1 placed first",
       reply(FakeGateway::description({{ipV1, "/ctl1"}, {ipV2, "/ctl2"}})), std::pair(gateway.url("/ctl2"), ipV2)},
      {"PPP alone",
       reply(FakeGateway::description({{"urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f"}, {ppp, "/ppp"}})),
       std::pair(gateway.url("/ppp"), ppp)},
      {"IP before PPP", reply(FakeGateway::description({{ppp, "/ppp"}, {ipV1, "/ip"}})),
       std::pair(gateway.url("/ip"), ipV1)},
      {"relative path resolved against the location", reply(FakeGateway::description({{ipV1, "ctl"}})),
       std::pair(gateway.url("/dev/ctl"), ipV1), "/dev/root.xml"},
      {"absolute control URL", reply(FakeGateway::description({{ipV1, absolute}})), std::pair(absolute, ipV1)},
      {"another port of the gateway", reply(FakeGateway::description({{ipV1, "http://127.0.0.1:1/ctl"}})),
       std::pair(std::string("http://127.0.0.1:1/ctl"), ipV1)},
      {"another host gives way", reply(FakeGateway::description({{ipV2, "http://127.0.0.2/ctl"}, {ipV1, "/ctl1"}})),
       std::pair(gateway.url("/ctl1"), ipV1)},
      {"only another host", reply(FakeGateway::description({{ipV1, "http://127.0.0.2:5000/ctl"}})), std::nullopt},
      {"a host name", reply(FakeGateway::description({{ipV1, "http://localhost:5000/ctl"}})), std::nullopt},
      {"a control URL before the service type is not used",
       reply("<controlURL>/early</controlURL><serviceType>" + ipV1 +
             "</serviceType><controlURL>\n /late \n</controlURL>"),
       std::pair(gateway.url("/late"), ipV1)},
      {"a service without a control URL after it gives way",
       reply("<serviceType>" + ipV1 + "</serviceType><controlURL>/one</controlURL><serviceType>" + ipV2 +
             "</serviceType>"),
       std::pair(gateway.url("/one"), ipV1)},
      {"an empty control URL gives way", reply(FakeGateway::description({{ipV2, ""}, {ppp, "/ppp"}})),
       std::pair(gateway.url("/ppp"), ppp)},
      {"no WAN connection service",
       reply(FakeGateway::description({{"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/cmn"},
                                       {"urn:schemas-upnp-org:service:WANIPConnection:3", "/v3"}})),
       std::nullopt},
      {"the status is not looked at", reply(good, 404), std::pair(gateway.url("/ctl1"), ipV1)},
      {"not UTF-8", reply(good + "<x>\xff\xfe</x>"), std::nullopt},
      {"over 64 KiB", reply(good + std::string(70000, ' ')), std::nullopt},
      {"endless", {Kind::endless, 200, good, ""}, std::nullopt},
      {"redirect not followed", reply("", 301, "Location: " + gateway.url("/good.xml") + "\r\n"), std::nullopt},
      {"hangs up", {Kind::hangUp, 0, "", ""}, std::nullopt},
      {"never answers (4 s)", {Kind::silent, 0, "", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The handler holds this iteration's case by reference and is replaced at the start of the
    // next.
    gateway.setHandler([&](const FakeGateway::Request& r) {
      if (r.path == "/good.xml") return reply(good);
      return c.description;
    });
    // A fresh client per case, so no control found earlier carries over.
    makeClient();
    announce(c.location);
    auto found = discover();
    std::optional<UPnP::Control> expected;
    if (c.control) expected = UPnP::Control{c.control->first, c.control->second};
    EXPECT_EQ(found, expected) << c.name;
    EXPECT_EQ(control(), expected) << c.name;
  }
  // Nothing was fetched but the locations announced.
  for (const auto& r : gateway.requests()) EXPECT_NE(r.path, "/good.xml");
}

// A description that sends the control requests to another host: that host is never asked, and
// its word never becomes the host's external address.
TEST_F(UPnPFakeGateway, ControlRequestsNeverGoToAnotherHost) {
  FakeGateway elsewhere("127.0.0.2");
  elsewhere.setHandler([](const FakeGateway::Request& r) {
    return r.soapAction() == "AddPortMapping" ? ok("AddPortMapping") : external("9.9.9.9");
  });
  gateway.setHandler([&](const FakeGateway::Request&) {
    return FakeGateway::Response{Kind::reply, 200, FakeGateway::description({{ipV1, elsewhere.url("/ctl")}}), ""};
  });
  announce();
  EXPECT_FALSE(openPort(47800, "192.168.1.20"));
  EXPECT_FALSE(control());
  EXPECT_TRUE(elsewhere.requests().empty());
  // Neither success nor refusal is logged when no usable control was found.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(UPnPFakeGateway, AnHttpsLocationIsNotFetched) {
  // The URL names the fake's own HTTP port, so any fetch would appear among its requests.
  gateway.answerNextSearch(
      {FakeGateway::ssdpReply("https://127.0.0.1:" + std::to_string(gateway.httpPort()) + "/desc.xml")});
  EXPECT_FALSE(discover());
  EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(UPnPFakeGateway, ControlRequestOutcomes) {
  struct Case {
    const char* name;
    FakeGateway::Response add, external;
    std::optional<std::string> address;  // of the mapping
    const char* logged;                  // the address in the success line; nullptr: refused, no mapping
    bool controlKept;
  };
  // external is the answer to GetExternalIPAddress; address is the externalIP the mapping should
  // then carry.
  const FakeGateway::Response added = ok("AddPortMapping"), address = external("203.0.113.9"), hangUp{Kind::hangUp},
                              silent{Kind::silent}, endless{Kind::endless};
  auto fault = [](int code) { return FakeGateway::Response{Kind::reply, 500, FakeGateway::soapFault(code, "x")}; };
  // A SOAP fault or an unreadable body refuses but keeps the control, while no HTTP answer drops
  // it. Once mapped, any external address that is not public leaves externalIP empty. It is logged
  // as 不明 when unreadable, empty or not dotted, and as sent otherwise.
  const Case cases[] = {
      {"mapped", added, address, "203.0.113.9", "203.0.113.9", true},
      {"SOAP fault", fault(718), address, std::nullopt, nullptr, true},
      {"status 200, body not UTF-8", {Kind::reply, 200, added.body + "\xc3\x28"}, address, std::nullopt, nullptr, true},
      {"no HTTP answer", hangUp, address, std::nullopt, nullptr, false},
      {"no HTTP answer within 4 s", silent, address, std::nullopt, nullptr, false},
      {"external address refused", added, fault(501), std::nullopt, "不明", true},
      {"external address missing", added, ok("GetExternalIPAddress"), std::nullopt, "不明", true},
      {"external address not UTF-8", added, external("203.0.113.9\xff"), std::nullopt, "不明", true},
      {"external address empty", added, external(""), std::nullopt, "不明", true},
      {"external address not dotted", added, external("gateway.example"), std::nullopt, "不明", true},
      {"external address private (double NAT)", added, external("10.20.30.40"), std::nullopt, "10.20.30.40", true},
      {"external address shared (carrier NAT)", added, external("100.72.1.2"), std::nullopt, "100.72.1.2", true},
      {"external address unspecified", added, external("0.0.0.0"), std::nullopt, "0.0.0.0", true},
      {"external address endless", added, endless, std::nullopt, "不明", true},
      {"external address hangs up", added, hangUp, std::nullopt, "不明", true},
  };
  const std::string success = "ルーターのポート開放に成功しました（外の住所 ";
  const std::string refused = "ルーターにポート開放を頼みましたが、断られました";
  for (const auto& c : cases) {
    // Each case swaps the handler and makes a new client, so one case cannot leave a control
    // behind for the next.
    serve([&](const std::string& action) { return action == "AddPortMapping" ? c.add : c.external; });
    makeClient();
    announce();
    // Made inside the loop so lines() holds only this case's single expected line.
    CurtainLog caseLog;
    auto mapping = openPort(51000, "192.168.1.20");
    // A mapping exists exactly when a success line is expected.
    EXPECT_EQ(mapping.has_value(), c.logged != nullptr) << c.name;
    if (mapping) {
      EXPECT_EQ(mapping->externalIP, c.address) << c.name;
      EXPECT_EQ(mapping->port, 51000) << c.name;
    }
    auto lines = caseLog.lines();
    EXPECT_EQ(lines, std::vector<std::string>{c.logged ? success + c.logged + "）" : refused}) << c.name;
    EXPECT_EQ(control().has_value(), c.controlKept) << c.name;
  }
}

TEST_F(UPnPFakeGateway, ADiscoveryThatFindsNothingIsSilentAndSearchesAgainNextTime) {
  // A description listing no services, so every discovery ends without a control.
  gateway.setHandler([](const FakeGateway::Request&) {
    return FakeGateway::Response{Kind::reply, 200, FakeGateway::description({}), ""};
  });
  announce();
  EXPECT_FALSE(openPort(47800, "192.168.1.20"));
  EXPECT_FALSE(control());
  EXPECT_TRUE(log.lines().empty());
  announce();
  EXPECT_FALSE(openPort(47800, "192.168.1.20"));
  // Nothing is kept from a failed discovery: each openPort searched for both device versions, 2 +
  // 2 = 4.
  EXPECT_EQ(gateway.searches().size(), 4u);
}

// searchGateway itself, blocking, against the fake's SSDP port.
class UPnPSearch : public ::testing::Test {
 protected:
  // Runs the search synchronously on the test thread against the fake's SSDP port.
  std::optional<std::string> search() { return UPnP::searchGateway({"127.0.0.1", gateway.ssdpPort()}); }
  FakeGateway gateway;
};

TEST_F(UPnPSearch, RepliesAndWhatIsPassedOver) {
  const std::string head = "HTTP/1.1 200 OK\r\nST: " + igd1 + "\r\n";
  // The fake answers from 127.0.0.1.
  const std::string location = "http://127.0.0.1:5000/rootDesc.xml";
  // A location on an address other than the one that replied is passed over.
  const std::string elsewhere = "http://192.168.1.1:5000/rootDesc.xml";
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::optional<std::string> found;
  };
  // Cases marked (2 s) end only when the search stops waiting. Only about the first 2 KB of a
  // reply are read, so a LOCATION after 4000 filler bytes is lost.
  const Case cases[] = {
      {"a gateway", {FakeGateway::ssdpReply(location)}, location},
      {"other devices first",
       {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://192.168.1.7/tv.xml\r\n\r\n",
        head + "SERVER: no location\r\n\r\n", head + "LOCATION: ftp//nothing\r\n\r\n",
        FakeGateway::ssdpReply(location)},
       location},
      {"4 KB reply, location in the first 2 KB",
       {head + "LOCATION: " + location + "\r\nX: " + std::string(4000, 'x') + "\r\n\r\n"},
       location},
      {"4 KB reply, location cut off (2 s)",
       {head + "X: " + std::string(4000, 'x') + "\r\nLOCATION: " + location + "\r\n\r\n"},
       std::nullopt},
      {"invalid UTF-8", {head + "SERVER: \x80\xff\r\nLOCATION: " + location + "\r\n\r\n"}, location},
      {"a location on another host first", {FakeGateway::ssdpReply(elsewhere), FakeGateway::ssdpReply(location)},
       location},
      {"only a location on another host (2 s)", {FakeGateway::ssdpReply(elsewhere)}, std::nullopt},
      {"a host name (2 s)", {FakeGateway::ssdpReply("http://localhost:5000/rootDesc.xml")}, std::nullopt},
      {"silence (2 s)", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    gateway.answerNextSearch(c.replies);
    EXPECT_EQ(search(), c.found) << c.name;
  }
}

// Replies that never stop end the search 3 s after sending; without that this test hangs.
TEST_F(UPnPSearch, EndlessRepliesEndAtTheDeadline) {
  // 100000 replies at 20 ms intervals would last over half an hour.
  std::vector<std::string> flood(100000,
                                 "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://192.168.1.7/\r\n\r\n");
  gateway.answerNextSearch(flood, 20ms);
  EXPECT_FALSE(search());
}

// The real thing: miniupnpd in a router namespace between a LAN and a WAN.
class UPnPMiniupnpd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips with the reason where the namespace lab cannot run; the lh-upnp tool must sit beside
    // the test binary.
    if (auto why = UpnpLab::unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(std::filesystem::exists(tool())) << tool();
    auto failure = lab.build();
    ASSERT_FALSE(failure) << *failure;
  }

  static std::string tool() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lh-upnp").string();
  }

  // lh-upnp inside the LAN with its log in the lab's folder: exit status and JSON lines.
  std::pair<int, std::vector<Json>> map(const std::string& args) {
    // XDG_STATE_HOME points into the lab folder so the tool's log lands where toolLog reads it;
    // the command runs inside the LAN namespace through sh.
    std::string command = "XDG_STATE_HOME=" + (lab.dir() / "state").string() + " " + tool() + " map " + args;
    FILE* p = popen((lab.enter(UpnpLab::Side::lan) + " sh -c '" + command + "'").c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    int status = p ? pclose(p) : -1;
    std::vector<Json> lines;
    // Each newline-terminated line is parsed as JSON without throwing; text after the last newline
    // is ignored.
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(Json::parse(out.substr(start, end - start), nullptr, false));
    // An exit by signal also reads as -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, lines};
  }
  std::string toolLog() const { return readFile(lab.dir() / "state" / "Lumenhaven" / "host.log"); }

  UpnpLab lab;
};

TEST_F(UPnPMiniupnpd, MapsAPortThatTheWanReaches) {
  auto failure = lab.startGateway();
  ASSERT_FALSE(failure) << *failure;
  std::unique_ptr<UdpSocket> inLan, inWan;
  // Each socket is bound inside its own namespace, and the LAN socket's port is the one to map.
  lab.inside(UpnpLab::Side::lan, [&] { inLan = std::make_unique<UdpSocket>("0.0.0.0"); });
  lab.inside(UpnpLab::Side::wan, [&] { inWan = std::make_unique<UdpSocket>("0.0.0.0"); });
  ASSERT_TRUE(inLan->bound() && inWan->bound());
  uint16_t port = inLan->port();

  // Two registrations: the mapping, then its renewal on the gateway already found.
  auto [status, lines] = map(std::to_string(port) + " --times 2");
  // The first JSON line and the gateway's log explain a failed run.
  ASSERT_EQ(status, 0) << (lines.empty() ? Json() : lines[0]) << lab.gatewayLog();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line["externalIP"], UpnpLab::externalIP) << line;
    EXPECT_EQ(line["port"], port) << line;
    EXPECT_EQ(line["control"]["service"], ipV2) << line;
    EXPECT_TRUE(line["control"]["url"].get<std::string>().starts_with("http://192.168.77.1:5000/")) << line;
  }
  auto rules = lab.run(UpnpLab::Side::router, "nft list chain inet nat prerouting_miniupnpd");
  ASSERT_TRUE(rules);
  EXPECT_NE(rules->find("192.168.77.2:" + std::to_string(port)), std::string::npos) << *rules;
  auto logText = toolLog();
  EXPECT_NE(logText.find("ルーターのポート開放に成功しました（外の住所 45.45.0.1）"), std::string::npos) << logText;

  // From outside, the router's external address and that port lead to the socket in the LAN.
  inWan->sendTo(UpnpLab::externalIP, port, toBytes("through the router"));
  auto datagram = inLan->receive(10s);
  ASSERT_TRUE(datagram) << lab.gatewayLog();
  EXPECT_EQ(toString(datagram->bytes), "through the router");
  // The sender seen is the WAN machine itself, not an address rewritten by the router.
  EXPECT_EQ(datagram->ip, UpnpLab::wanIP);
  EXPECT_EQ(datagram->port, inWan->port());
}

TEST_F(UPnPMiniupnpd, ARefusalIsLoggedAndTheGatewayKept) {
  auto failure = lab.startGateway();
  ASSERT_FALSE(failure) << *failure;
  // In secure mode the router maps only to the machine that asks.
  auto [status, lines] = map("40000 192.168.77.99");
  EXPECT_EQ(status, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["text"], "no mapping");
  // The control was found and kept although the mapping was refused.
  EXPECT_EQ(lines[0]["control"]["service"], ipV2) << lines[0];
  EXPECT_NE(toolLog().find("ルーターにポート開放を頼みましたが、断られました"), std::string::npos) << toolLog();
}

TEST_F(UPnPMiniupnpd, WithoutAGatewayNothingIsMappedOrLogged) {
  // No gateway is started, so the search finds nothing: a null control and an empty log, as with
  // the fake gateway.
  auto [status, lines] = map("40000");
  EXPECT_EQ(status, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["text"], "no mapping");
  EXPECT_TRUE(lines[0]["control"].is_null());
  EXPECT_EQ(toolLog(), "");
}

}  // namespace
