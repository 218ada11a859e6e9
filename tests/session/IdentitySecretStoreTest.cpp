// The Secret Service backend against a real gnome-keyring on a private session bus.
// GLib keeps its first session-bus connection for the process: ctest runs each test alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/Encoding.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "platform/SecretStore.h"
#include "session/Identity.h"
#include "support/TestSupport.h"

using namespace LH;
namespace fs = std::filesystem;

namespace {

bool onPath(const char* tool) { return LHTest::run(std::string("command -v ") + tool + " >/dev/null").has_value(); }

// A private session bus, optionally with gnome-keyring serving org.freedesktop.secrets on it.
class KeyringPeer {
 public:
  explicit KeyringPeer(bool withKeyring) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    LHTest::writeFile(dir_ / "bus.conf",
                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>session</type><listen>unix:path=" + (dir_ / "bus").string() +
                          "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                          "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    bus_ = std::make_unique<LHTest::Process>(std::vector<std::string>{
        "sh", "-c",
        "exec dbus-daemon --config-file=" + (dir_ / "bus.conf").string() +
            " --nofork --nopidfile --print-address=3 3>" + (dir_ / "addr").string() + " 2>/dev/null"});
    if (!LHTest::waitUntil([&] { return !LHTest::readFile(dir_ / "addr").empty(); }, std::chrono::seconds(10))) return;
    address_ = LHTest::readFile(dir_ / "addr");
    address_ = address_.substr(0, address_.find('\n'));
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    if (!withKeyring) {
      ready_ = true;
      return;
    }
    std::string home = (dir_ / "home").string();
    LHTest::writeFile(dir_ / "password", "test-password");
    // exec without a pipeline, so the pid we stop is the daemon's own.
    keyring_ = std::make_unique<LHTest::Process>(std::vector<std::string>{
        "sh", "-c",
        "HOME=" + home + " XDG_DATA_HOME=" + home + "/.local/share XDG_RUNTIME_DIR=" + (dir_ / "run").string() +
            " exec gnome-keyring-daemon --foreground --unlock --components=secrets <" +
            (dir_ / "password").string() + " >/dev/null 2>&1"});
    ready_ = LHTest::run("timeout 20 gdbus wait --session org.freedesktop.secrets").has_value();
  }

  bool ready() const { return ready_; }
  void stopKeyring() {
    if (keyring_) keyring_->stop();
  }
  std::optional<std::string> secretTool(const std::string& args) {
    return LHTest::run("timeout 20 secret-tool " + args + " 2>/dev/null");
  }

 private:
  LHTest::TempDir dir_;
  std::unique_ptr<LHTest::Process> bus_, keyring_;
  std::string address_;
  bool ready_ = false;
};

class IdentitySecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onPath("dbus-daemon") || !onPath("gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed; the file form is tested in IdentityTest";
    Log::setFile(home.path() / "host.log");
  }
  LHTest::TempHome home;
};

TEST_F(IdentitySecretStoreTest, SecretsRoundTripThroughGnomeKeyring) {
  KeyringPeer peer(true);
  if (!peer.ready()) GTEST_SKIP() << "gnome-keyring did not start here";
  auto store = makeSystemSecretStore();
  EXPECT_TRUE(store->available());
  EXPECT_EQ(store->load("nothing-here").status, SecretStore::Status::missing);

  Bytes secret{0x00, 0x01, 0xFE, 0xFF, 'a', 'b'};
  ASSERT_TRUE(store->store("sample", secret));
  auto lookup = store->load("sample");
  EXPECT_EQ(lookup.status, SecretStore::Status::found);
  EXPECT_EQ(lookup.value, secret);
  // Another client of the same service sees the entry.
  auto seen = peer.secretTool("lookup name sample");
  ASSERT_TRUE(seen);
  EXPECT_EQ(base64Decode(*seen), secret);

  ASSERT_TRUE(store->store("sample", Bytes{'z'}));
  EXPECT_EQ(store->load("sample").value, Bytes{'z'});
  EXPECT_TRUE(store->remove("sample"));
  EXPECT_EQ(store->load("sample").status, SecretStore::Status::missing);
}

TEST_F(IdentitySecretStoreTest, IdentityKeyLivesInTheKeyringAndSurvivesItsAbsence) {
  KeyringPeer peer(true);
  if (!peer.ready()) GTEST_SKIP() << "gnome-keyring did not start here";
  auto store = makeSystemSecretStore();
  auto identity = loadOrCreateIdentity(*store);
  ASSERT_TRUE(identity);
  fs::path file = Paths::dataDir() / "identity.plist";
  std::string content = LHTest::readFile(file);
  Bytes raw = identity->key.raw();
  EXPECT_EQ(content.find(std::string(raw.begin(), raw.end())), std::string::npos);

  auto again = loadOrCreateIdentity(*store);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint(), identity->fingerprint());

  peer.stopKeyring();
  EXPECT_FALSE(store->available());
  EXPECT_FALSE(loadOrCreateIdentity(*store));
  EXPECT_EQ(LHTest::readFile(file), content);
}

TEST_F(IdentitySecretStoreTest, BusWithoutSecretServiceIsNotAvailable) {
  KeyringPeer peer(false);
  ASSERT_TRUE(peer.ready());
  auto store = makeSystemSecretStore();
  EXPECT_FALSE(store->available());
  EXPECT_EQ(store->load("x").status, SecretStore::Status::unavailable);
  EXPECT_FALSE(store->store("x", Bytes{1}));
  // The identity falls back to the plain form in its owner-only file.
  auto identity = loadOrCreateIdentity(*store);
  ASSERT_TRUE(identity);
  Bytes raw = identity->key.raw();
  EXPECT_NE(LHTest::readFile(Paths::dataDir() / "identity.plist").find(std::string(raw.begin(), raw.end())),
            std::string::npos);
}

TEST_F(IdentitySecretStoreTest, NoSessionBusAtAllIsNotAvailable) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  LHTest::TempDir run;
  setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
  auto store = makeSystemSecretStore();
  EXPECT_FALSE(store->available());
  EXPECT_FALSE(store->store("x", Bytes{1}));
}

}  // namespace
