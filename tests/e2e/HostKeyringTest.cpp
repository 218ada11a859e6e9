// The real host on a desktop whose keyring would prompt: gnome-keyring with no keyring yet and
// the real password prompter, on a session bus of the test's own. The host must come to listen
// as usual without the prompter ever being asked, say where its secrets went instead, and on the
// next start use them from there without the keyring's say.
// A secret service that never answers must not hold the window or the main loop while the
// identity waits on it.
// The host gets no X display and no system bus, so it shares no peer with other tests.

#include <gtest/gtest.h>

#include "platform/SecretStore.h"
#include "peers/FakeRendezvousServer.h"
#include "reachability/RemoteAccess.h"
#include "reachability/Rendezvous.h"
#include "reachability/UdpSocket.h"
#include "support/HostProcess.h"
#include "support/PrivateBus.h"
#include "support/PrivateKeyring.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> registeredSecrets(const FakeRendezvousServer& rz) {
  std::vector<std::string> secrets;
  for (auto& r : rz.requests())
    if (r.action() == "register") secrets.push_back(r.json().value("hostSecret", ""));
  return secrets;
}

TEST(HostKeyringTest, ListensWithoutPromptingAndLaterStartsKeepWhereTheSecretsWent) {
  if (auto why = PrivateKeyring::unavailable(PrivateKeyring::Mode::prompting)) GTEST_SKIP() << *why;
  PrivateKeyring keyring(PrivateKeyring::Mode::prompting);
  ASSERT_TRUE(keyring.ready());
  FakeRendezvousServer rz;
  UdpSocket silent;
  TempDir nowhere;
  // Remote access on, towards the test's own rendezvous server, so the host needs "hostSecret".
  Json settings{{"rendezvousURL", rz.url()},
                {Rendezvous::caFileSetting, rz.caFile().string()},
                {stunServersSetting, Json::array({Json{{"host", "127.0.0.1"}, {"port", silent.port()}}})},
                {ssdpSetting, Json{{"host", "127.0.0.1"}, {"port", silent.port()}}}};
  HostProcess host(settings, {"DBUS_SESSION_BUS_ADDRESS=" + keyring.address(), "DISPLAY=",
                              "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (nowhere / "system").string()});
  std::string why = SecretStore::reason(SecretStore::Status::promptRequired);

  // First start: nothing to read, both secrets made. The bound only catches a hang: the host
  // used to wait for the dialog's answer before it listened.
  auto failure = host.start(LH_HOST_BINARY, 20s);
  ASSERT_FALSE(failure) << *failure;
  EXPECT_TRUE(host.waitLog("証明書の鍵は本人だけが読めるファイルに保存します（" + why + "）")) << host.log();
  ASSERT_TRUE(waitUntil([&] { return !registeredSecrets(rz).empty(); }, 30s)) << host.log();
  EXPECT_TRUE(host.waitLog("接続仲介の資格情報は本人だけが読める設定ファイルに保存しました（" + why + "）"))
      << host.log();
  Settings stored(host.home() / "config" / "Lumenhaven" / "settings.json");
  auto plain = stored.string("hostSecret");
  ASSERT_TRUE(plain);
  EXPECT_EQ(registeredSecrets(rz).front(), *plain);
  std::string fingerprint = host.fingerprint();
  EXPECT_EQ(host.stop(), 0) << host.output();

  // Next start: the same certificate and rendezvous credential, read from the files without a
  // word about the keyring.
  std::filesystem::remove(host.home() / "state" / "Lumenhaven" / "host.log");
  size_t registrations = registeredSecrets(rz).size();
  failure = host.start(LH_HOST_BINARY, 20s);
  ASSERT_FALSE(failure) << *failure;
  EXPECT_EQ(host.fingerprint(), fingerprint);
  ASSERT_TRUE(waitUntil([&] { return registeredSecrets(rz).size() > registrations; }, 30s)) << host.log();
  EXPECT_EQ(registeredSecrets(rz).back(), *plain);
  EXPECT_EQ(host.log().find("保管サービス"), std::string::npos) << host.log();
  EXPECT_EQ(stored.string("hostSecret"), plain);

  EXPECT_FALSE(keyring.prompterAsked());
  EXPECT_EQ(host.stop(), 0) << host.output();
}

TEST(HostKeyringTest, AStalledSecretServiceHoldsNeitherTheWindowNorTheMainLoop) {
  if (auto why = PrivateKeyring::unavailable(PrivateKeyring::Mode::absent)) GTEST_SKIP() << *why;
  PrivateBus bus;
  ASSERT_TRUE(bus.ready());
  TempDir dir;
  std::string calls = (dir / "secrets.log").string();
  // The service is there, but opening a session never gets an answer.
  ASSERT_TRUE(bus.startMock("-l " + calls + " org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.Secret.Service",
                            "org.freedesktop.secrets"));
  ASSERT_TRUE(run(bus.command("gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets -m "
                              "org.freedesktop.DBus.Mock.AddMethod org.freedesktop.Secret.Service OpenSession sv vo "
                              "'time.sleep(600)' >/dev/null")));
  TempDir nowhere;
  // LH_DEBUG: the log lines and the main thread's one-second tick ("stats sent=") go to the output
  // in the order they happen.
  HostProcess host(Json::object(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "DISPLAY=", "LH_DEBUG=1",
                                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (nowhere / "system").string()});
  auto failure = host.start(LH_HOST_BINARY, 30s);
  ASSERT_FALSE(failure) << *failure;
  EXPECT_NE(readFile(calls).find("OpenSession"), std::string::npos) << "the key never went to the service";

  // The start-up task (window and tray included) ended and the tick ran while the identity still
  // waited; then the key went to the file and the host listened. The host used to sit in the
  // identity for the service's whole bound before it showed anything.
  std::string out = host.output();
  size_t tick = out.find("stats sent=");
  size_t fallback = out.find("証明書の鍵は本人だけが読めるファイルに保存します（");
  size_t made = out.find("証明書を作りました");
  size_t listening = out.find("で待ち受けています");
  ASSERT_NE(fallback, std::string::npos) << out;
  EXPECT_LT(tick, fallback) << out;
  EXPECT_LT(fallback, made) << out;
  EXPECT_LT(made, listening) << out;
  EXPECT_EQ(host.stop(), 0) << host.output();
}

}  // namespace
