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
#include "support/PrivateKeyring.h"
#include "support/TestSupport.h"

using namespace LH;
namespace fs = std::filesystem;
using Mode = LHTest::PrivateKeyring::Mode;
using Status = SecretStore::Status;

namespace {

class IdentitySecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::setFile(home.path() / "host.log"); }

  // The keyring on its bus, the process's session bus pointed at it; nothing when it cannot run.
  std::unique_ptr<LHTest::PrivateKeyring> start(Mode mode) {
    if (auto why = LHTest::PrivateKeyring::unavailable(mode)) {
      skipped = *why;
      return nullptr;
    }
    auto keyring = std::make_unique<LHTest::PrivateKeyring>(mode);
    if (!keyring->ready()) {
      skipped = "the private keyring did not start here";
      return nullptr;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", keyring->address().c_str(), 1);
    return keyring;
  }

  std::string log() {
    Log::flush();
    return LHTest::readFile(home.path() / "host.log");
  }

  LHTest::TempHome home;
  std::string skipped;
};

// Each call of the store, timed: a prompt that was shown would wait for an answer far beyond it.
template <typename F>
auto quickly(F f) {
  auto start = std::chrono::steady_clock::now();
  auto result = f();
  EXPECT_LT(std::chrono::steady_clock::now() - start, SecretStore::timeout + std::chrono::seconds(5));
  return result;
}

TEST_F(IdentitySecretStoreTest, SecretsRoundTripThroughGnomeKeyring) {
  auto keyring = start(Mode::unlocked);
  if (!keyring) GTEST_SKIP() << skipped;
  auto store = makeSystemSecretStore();
  EXPECT_TRUE(store->available());
  EXPECT_EQ(store->load("nothing-here").status, Status::missing);

  Bytes secret{0x00, 0x01, 0xFE, 0xFF, 'a', 'b'};
  ASSERT_EQ(store->store("sample", secret), Status::ok);
  auto lookup = store->load("sample");
  EXPECT_EQ(lookup.status, Status::ok);
  EXPECT_EQ(lookup.value, secret);
  // Another client of the same service sees the entry.
  auto seen = keyring->run("timeout 20 secret-tool lookup name sample");
  ASSERT_TRUE(seen);
  EXPECT_EQ(base64Decode(*seen), secret);

  ASSERT_EQ(store->store("sample", Bytes{'z'}), Status::ok);
  EXPECT_EQ(store->load("sample").value, Bytes{'z'});
  EXPECT_EQ(store->remove("sample"), Status::ok);
  EXPECT_EQ(store->load("sample").status, Status::missing);
  EXPECT_EQ(store->remove("sample"), Status::missing);
  EXPECT_FALSE(keyring->prompterAsked());
}

TEST_F(IdentitySecretStoreTest, IdentityKeyLivesInTheKeyringAndSurvivesItsAbsence) {
  auto keyring = start(Mode::unlocked);
  if (!keyring) GTEST_SKIP() << skipped;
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

  keyring->stopKeyring();
  EXPECT_FALSE(store->available());
  EXPECT_FALSE(loadOrCreateIdentity(*store));
  EXPECT_EQ(LHTest::readFile(file), content);
}

// No default keyring: storing would make one, which takes the "Choose password for new keyring"
// dialog. The store answers at once without it, and the identity goes to its file.
TEST_F(IdentitySecretStoreTest, KeyringWithoutDefaultIsNeverMadeThroughAPrompt) {
  auto keyring = start(Mode::prompting);
  if (!keyring) GTEST_SKIP() << skipped;
  auto store = makeSystemSecretStore();
  EXPECT_EQ(quickly([&] { return store->store("sample", Bytes{1, 2, 3}); }), Status::promptRequired);
  EXPECT_EQ(quickly([&] { return store->load("sample"); }).status, Status::missing);

  auto identity = quickly([&] { return loadOrCreateIdentity(*store); });
  ASSERT_TRUE(identity);
  Bytes raw = identity->key.raw();
  EXPECT_NE(LHTest::readFile(Paths::dataDir() / "identity.plist").find(std::string(raw.begin(), raw.end())),
            std::string::npos);
  EXPECT_NE(log().find(SecretStore::reason(Status::promptRequired)), std::string::npos) << log();
  EXPECT_FALSE(keyring->prompterAsked());
}

// A locked keyring (the screen locker locked it, or it was never unlocked at login) is not
// unlocked through a dialog; the identity kept there is left alone until it can be read.
TEST_F(IdentitySecretStoreTest, LockedKeyringIsNotUnlockedThroughAPrompt) {
  auto keyring = start(Mode::unlocked);
  if (!keyring) GTEST_SKIP() << skipped;
  auto store = makeSystemSecretStore();
  auto identity = loadOrCreateIdentity(*store);
  ASSERT_TRUE(identity);
  std::string content = LHTest::readFile(Paths::dataDir() / "identity.plist");
  ASSERT_TRUE(keyring->lockAll());

  EXPECT_EQ(quickly([&] { return store->load(identityKeySecretName); }).status, Status::promptRequired);
  EXPECT_EQ(quickly([&] { return store->store("sample", Bytes{1}); }), Status::promptRequired);
  EXPECT_FALSE(quickly([&] { return loadOrCreateIdentity(*store); }));
  EXPECT_EQ(LHTest::readFile(Paths::dataDir() / "identity.plist"), content);
  EXPECT_FALSE(keyring->prompterAsked());
}

TEST_F(IdentitySecretStoreTest, BusWithoutSecretServiceIsNotAvailable) {
  auto bus = start(Mode::absent);
  if (!bus) GTEST_SKIP() << skipped;
  auto store = makeSystemSecretStore();
  EXPECT_FALSE(store->available());
  EXPECT_EQ(store->load("x").status, Status::unavailable);
  EXPECT_EQ(store->store("x", Bytes{1}), Status::unavailable);
  // The identity falls back to the plain form in its owner-only file.
  auto identity = loadOrCreateIdentity(*store);
  ASSERT_TRUE(identity);
  Bytes raw = identity->key.raw();
  EXPECT_NE(LHTest::readFile(Paths::dataDir() / "identity.plist").find(std::string(raw.begin(), raw.end())),
            std::string::npos);
  EXPECT_NE(log().find(SecretStore::reason(Status::unavailable)), std::string::npos) << log();
}

TEST_F(IdentitySecretStoreTest, NoSessionBusAtAllIsNotAvailable) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  LHTest::TempDir run;
  setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
  auto store = makeSystemSecretStore();
  EXPECT_FALSE(store->available());
  EXPECT_EQ(store->store("x", Bytes{1}), Status::unavailable);
}

}  // namespace
