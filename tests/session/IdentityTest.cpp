/*
 * Tests how loadOrCreateIdentity makes, reads, keeps and replaces the host's certificate and key.
 * The key goes either into a secret store or into the identity file. Most tests use the fixture's
 * LHTest::FakeSecretStore, whose answer field makes the store fail on purpose. Each test checks
 * the identity file under Paths::dataDir() and the lines written to host.log. Outside tools
 * (python3 with plistlib, openssl, certtool) check that the file and the certificate are readable
 * by standard parsers, and GnuTLS checks that the identity loads as credentials. A few tests call
 * the DER and certificate helpers directly to pin their exact byte layout.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/Encoding.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/StorageHealth.h"
#include "fakes/FakeSecretStore.h"
#include "platform/SecretStore.h"
#include "session/Identity.h"
#include "support/SmallDisk.h"
#include "support/TestSupport.h"

using namespace LH;
namespace fs = std::filesystem;

namespace {

// Copies the bytes one to one into a std::string, so std::string::find can search a file's
// contents for the raw key bytes.
std::string bytesToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Wraps the path in single quotes so a path with spaces reaches the shell command as one argument.
std::string shellQuote(const fs::path& p) { return "'" + p.string() + "'"; }

class IdentityTest : public ::testing::Test {
 protected:
  // Sends the log to a file in this test's own home, so logLines counts only what this test
  // caused.
  void SetUp() override { Log::setFile(home.path() / "host.log"); }
  void TearDown() override { Log::flush(); }

  // Flushes first so that buffered lines are counted, then splits on '\n'. A trailing newline
  // gives no empty last entry: "a\nb\n" and "a\nb" both give {"a","b"}, and an empty log gives no
  // lines.
  std::vector<std::string> logLines() {
    Log::flush();
    std::vector<std::string> lines;
    std::string text = LHTest::readFile(home.path() / "host.log");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // The path where loadOrCreateIdentity is expected to keep the identity, both when creating it
  // and when reading it.
  fs::path file() const { return Paths::dataDir() / "identity.plist"; }

  // Writes a property list with Python's plistlib; `entries` is a Python dict expression.
  void writePlistWithPython(const std::string& entries, const std::string& format) {
    // The Python program evaluates the dict expression, serialises it with plistlib in the named
    // format (format "FMT_XML" becomes plistlib.FMT_XML), and writes it to its first argument.
    std::string script = "import plistlib,sys\nd=" + entries + "\nopen(sys.argv[1],'wb').write(plistlib.dumps(d,fmt=plistlib." +
                         format + "))\n";
    LHTest::writeFile(home.path() / "w.py", script);
    // Creates the data folder because a test may have removed it with remove_all before writing.
    fs::create_directories(file().parent_path());
    // ASSERT in a void helper returns only from the helper. After a failure, the calling test goes
    // on with whatever file is there.
    ASSERT_TRUE(LHTest::run("/usr/bin/python3 " + shellQuote(home.path() / "w.py") + " " + shellQuote(file())));
  }

  LHTest::TempHome home;
  LHTest::FakeSecretStore secrets;
};

// Turns arbitrary bytes into a Python literal through their hex form, so no byte needs escaping
// inside the script.
std::string pyBytes(const Bytes& b) { return "bytes.fromhex('" + hex(b) + "')"; }

TEST_F(IdentityTest, FirstStartMakesFileWithOwnerOnlyModesAndOneLogLine) {
  auto identity = loadOrCreateIdentity(secrets);
  ASSERT_TRUE(identity);
  // The file is readable by its owner only (0600), and the folder that holds it is open to its
  // owner only (0700).
  EXPECT_EQ(LHTest::fileMode(file()), 0600u);
  EXPECT_EQ(LHTest::fileMode(file().parent_path()), 0700u);
  std::string fp = identity->fingerprint();
  // The fingerprint is the hex SHA-256 of the DER certificate bytes.
  EXPECT_EQ(fp, hex(Crypto::sha256(identity->certificate)));
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  // substr(21) skips the part of each line that comes before the message. The message quotes only
  // the first 16 hex characters of the fingerprint.
  EXPECT_EQ(lines[0].substr(21), "証明書を作りました（指紋 " + fp.substr(0, 16) + "…）");
  // No stray temporary files beside it.
  size_t files = 0;
  // Counts only regular files. Exactly one means that no temporary file from writing the identity
  // is left beside it.
  for (auto& e : fs::directory_iterator(file().parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(IdentityTest, SecondStartGivesSameFingerprintSilently) {
  auto first = loadOrCreateIdentity(secrets);
  ASSERT_TRUE(first);
  std::string before = LHTest::readFile(file());
  // Two more loads, so reading a file that has already been read once is checked too.
  for (int i = 0; i < 2; ++i) {
    auto again = loadOrCreateIdentity(secrets);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->certificate, first->certificate);
    EXPECT_EQ(again->fingerprint(), first->fingerprint());
  }
  // The file is byte for byte the same and the log still holds only the line from creation: a good
  // file is never rewritten or announced again.
  EXPECT_EQ(LHTest::readFile(file()), before);
  EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(IdentityTest, StandardParsersAcceptTheCertificateAndItsSignature) {
  auto identity = loadOrCreateIdentity(secrets);
  ASSERT_TRUE(identity);
  fs::path der = home.path() / "c.der", pem = home.path() / "c.pem";
  LHTest::writeFile(der, bytesToString(identity->certificate));

  // 2>&1 puts openssl's errors into the captured text, so a failure prints what the parser said.
  auto text = LHTest::run("openssl x509 -inform DER -in " + shellQuote(der) + " -noout -text 2>&1");
  ASSERT_TRUE(text);
  // Checks the fixed version, the signature algorithm, the same issuer and subject names, the
  // validity window, and the key type and curve.
  for (const char* want : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256", "Issuer: CN = Lumenhaven",
                           "Subject: CN = Lumenhaven", "Not Before: Jan  1 00:00:00 2025 GMT",
                           "Not After : Dec 31 23:59:59 2099 GMT", "id-ecPublicKey", "prime256v1"})
    EXPECT_NE(text->find(want), std::string::npos) << want << "\n" << *text;
  // The certificate carries no extensions section at all.
  EXPECT_EQ(text->find("X509v3 extensions"), std::string::npos);

  auto info = LHTest::run("certtool -i --inder --infile " + shellQuote(der) + " 2>&1");
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("Version: 3"), std::string::npos);
  EXPECT_NE(info->find("SECP256R1"), std::string::npos);
  // A second, separate parser computes the same SHA-256 over the DER, so the fingerprint matches
  // what other tools show.
  EXPECT_NE(info->find("sha256:" + identity->fingerprint()), std::string::npos);

  ASSERT_TRUE(LHTest::run("openssl x509 -inform DER -in " + shellQuote(der) + " -out " + shellQuote(pem)));
  // Uses the certificate as its own CA. Verification prints ": OK" only if the self-signature
  // checks against the key inside the certificate.
  auto verified = LHTest::run("openssl verify -CAfile " + shellQuote(pem) + " " + shellQuote(pem) + " 2>&1");
  ASSERT_TRUE(verified);
  EXPECT_NE(verified->find(": OK"), std::string::npos) << *verified;
}

TEST_F(IdentityTest, CertificateBytesFollowTheFixedLayout) {
  // Repeated 64 times so that any byte that differs between runs is checked over many
  // certificates.
  for (int i = 0; i < 64; ++i) {
    auto made = makeSelfSignedCertificate();
    ASSERT_TRUE(made);
    const Bytes& c = made->second;
    // Certificate header, then the TBSCertificate of 203 bytes.
    ASSERT_GT(c.size(), 280u);
    EXPECT_EQ(c[0], 0x30);
    // The outer SEQUENCE header is 4 bytes when the length uses the 0x82 two-byte form and 3 bytes
    // otherwise. For example, a 300-byte body gives 0x30 0x82 0x01 0x2C, so the TBSCertificate
    // starts at offset 4.
    size_t tbs = c[1] == 0x82 ? 4 : 3;
    // 0x30 0x81 0xC8 is a SEQUENCE of 200 content bytes, 203 with its header. Next comes the
    // explicit [0] version holding INTEGER 2, which is the encoding for version 3.
    EXPECT_EQ(Bytes(c.begin() + tbs, c.begin() + tbs + 3), (Bytes{0x30, 0x81, 0xC8}));
    EXPECT_EQ(Bytes(c.begin() + tbs + 3, c.begin() + tbs + 8), (Bytes{0xA0, 0x03, 0x02, 0x01, 0x02}));
    // Serial: 8 content bytes, positive, never starting with 0.
    EXPECT_EQ(c[tbs + 8], 0x02);
    EXPECT_EQ(c[tbs + 9], 0x08);
    uint8_t first = c[tbs + 10];
    // A first byte from 1 to 0x7F keeps the serial positive and free of a leading zero byte, which
    // DER requires so that no 0x00 padding is needed.
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 0x80);
    EXPECT_EQ(made->first.size(), 97u);
    EXPECT_EQ(made->first[0], 0x04);
    // makeIdentity accepts the key and the certificate together as one pair.
    ASSERT_TRUE(makeIdentity(made->first, made->second));
  }
}

// DER lengths: up to 127 use one byte; 128 to 255 use 0x81 plus one byte; 256 to 65535 use 0x82
// plus two big-endian bytes. For example, 256 is written 0x82 0x01 0x00.
TEST(IdentityDerWriter, LengthForms) {
  struct Case {
    size_t size;
    Bytes header;
  } cases[] = {{0, {0x04, 0x00}},          {127, {0x04, 0x7F}},       {128, {0x04, 0x81, 0x80}},
               {255, {0x04, 0x81, 0xFF}}, {256, {0x04, 0x82, 0x01, 0x00}}, {65535, {0x04, 0x82, 0xFF, 0xFF}}};
  for (const auto& c : cases) {
    Bytes out = derTLV(0x04, Bytes(c.size, 0xAB));
    ASSERT_EQ(out.size(), c.header.size() + c.size) << c.size;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.header.size()), c.header) << c.size;
  }
  // 0x18 is the DER tag for GeneralizedTime.
  EXPECT_EQ(derGeneralizedTime("20250101000000Z")[0], 0x18);
  // The children are concatenated under tag 0x30. Two NULLs of 2 bytes each give a length of 4.
  EXPECT_EQ(derSequence({Bytes{0x05, 0x00}, Bytes{0x05, 0x00}}), (Bytes{0x30, 0x04, 0x05, 0x00, 0x05, 0x00}));
}

TEST_F(IdentityTest, PythonReadsTheBinaryPlist) {
  // A store that is never available forces the key into the file, so the 'key' entry is there for
  // Python to read.
  UnavailableSecretStore none;
  auto identity = loadOrCreateIdentity(none);
  ASSERT_TRUE(identity);
  // The script checks the binary plist magic, then prints the sorted keys, the key's length and
  // first byte, and the certificate in hex. The output must match one exact line.
  std::string script =
      "import plistlib,sys\nraw=open(sys.argv[1],'rb').read()\nassert raw.startswith(b'bplist00')\n"
      "d=plistlib.loads(raw)\nprint(sorted(d.keys()), len(d['key']), d['key'][0], d['cert'].hex())\n";
  LHTest::writeFile(home.path() / "r.py", script);
  auto out = LHTest::run("/usr/bin/python3 " + shellQuote(home.path() / "r.py") + " " + shellQuote(file()));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "['cert', 'key'] 97 4 " + hex(identity->certificate) + "\n");
}

TEST_F(IdentityTest, KeyInSecretStoreIsNotWrittenToTheFile) {
  auto identity = loadOrCreateIdentity(secrets);
  ASSERT_TRUE(identity);
  // The fake store holds exactly one entry under identityKeySecretName, and that entry is the raw
  // key.
  ASSERT_EQ(secrets.secrets.count(identityKeySecretName), 1u);
  EXPECT_EQ(secrets.secrets[identityKeySecretName], identity->key.raw());
  std::string content = LHTest::readFile(file());
  EXPECT_EQ(content.find(bytesToString(identity->key.raw())), std::string::npos);
}

TEST_F(IdentityTest, XmlPlistWithPlainKeyIsAcceptedAndLeftAlone) {
  auto made = makeSelfSignedCertificate();
  ASSERT_TRUE(made);
  // The unknown 'extra' entry does not make the file unusable.
  writePlistWithPython("{'key':" + pyBytes(made->first) + ",'cert':" + pyBytes(made->second) + ",'extra':b'x'}",
                       "FMT_XML");
  std::string before = LHTest::readFile(file());
  ASSERT_NE(before.find("<?xml"), std::string::npos);
  auto identity = loadOrCreateIdentity(secrets);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->certificate, made->second);
  // A file written by another tool in XML form is read but not converted to the binary form. No
  // log line appears, because nothing was created.
  EXPECT_EQ(LHTest::readFile(file()), before);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(IdentityTest, UnusableFilesAreReplaced) {
  auto made = makeSelfSignedCertificate();
  auto other = makeSelfSignedCertificate();
  ASSERT_TRUE(made && other);
  Bytes brokenCert = made->second;
  brokenCert.resize(brokenCert.size() / 2);
  struct Case {
    const char* name;
    std::string pythonDict;  // empty: raw bytes instead
    std::string raw;
  } cases[] = {
      {"empty", "", ""},
      {"foreign text", "", "not a property list at all"},
      {"cert missing", "{'key':" + pyBytes(made->first) + "}", ""},
      {"key missing", "{'cert':" + pyBytes(made->second) + "}", ""},
      {"cert does not parse", "{'key':" + pyBytes(made->first) + ",'cert':" + pyBytes(brokenCert) + "}", ""},
      {"key of another certificate", "{'key':" + pyBytes(other->first) + ",'cert':" + pyBytes(made->second) + "}", ""},
      {"value not data", "{'key':" + pyBytes(made->first) + ",'cert':" + pyBytes(made->second) + ",'n':3}", ""},
      {"not a dictionary", "[" + pyBytes(made->first) + "]", ""},
      {"short key", "{'key':b'\\x04abc','cert':" + pyBytes(made->second) + "}", ""},
      {"protected key missing from the store", "{'key':b'LHSS1:gone','cert':" + pyBytes(made->second) + "}", ""},
  };
  // Each case starts from an empty data folder. It then writes either raw text or a binary plist
  // built from the Python dict.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Paths::dataDir());
    if (c.pythonDict.empty()) {
      fs::create_directories(Paths::dataDir());
      LHTest::writeFile(file(), c.raw);
    } else {
      writePlistWithPython(c.pythonDict, "FMT_BINARY");
    }
    // Exactly one new line is expected per case: the line for the identity made to replace the bad
    // file.
    size_t linesBefore = logLines().size();
    auto identity = loadOrCreateIdentity(secrets);
    ASSERT_TRUE(identity);
    // The identity is a new one, never the certificate that was in the unusable file.
    EXPECT_NE(identity->certificate, made->second);
    EXPECT_EQ(logLines().size(), linesBefore + 1);
    EXPECT_EQ(LHTest::fileMode(file()), 0600u);
    // A second load returns the replacement, which shows that it was written back with a good
    // layout.
    auto again = loadOrCreateIdentity(secrets);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->certificate, identity->certificate);
  }

  // A truncated copy of a good binary file.
  fs::remove_all(Paths::dataDir());
  auto good = loadOrCreateIdentity(secrets);
  ASSERT_TRUE(good);
  std::string content = LHTest::readFile(file());
  // Cuts the last 20 bytes off a file that was good. The shortened file is not accepted, so a new
  // certificate is made.
  LHTest::writeFile(file(), content.substr(0, content.size() - 20));
  auto replaced = loadOrCreateIdentity(secrets);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->certificate, good->certificate);
}

// Every way the store can fail to give the key kept there: the identity file stays as it is
// (a new one would change the fingerprint clients pinned) and the log says why.
TEST_F(IdentityTest, KeyInAStoreThatCannotBeReadNowNeverReplacesTheIdentity) {
  auto identity = loadOrCreateIdentity(secrets);
  ASSERT_TRUE(identity);
  std::string before = LHTest::readFile(file());
  for (auto failure : {SecretStore::Status::unavailable, SecretStore::Status::promptRequired,
                       SecretStore::Status::refused, SecretStore::Status::timedOut}) {
    SCOPED_TRACE(SecretStore::reason(failure));
    // The fake is set to answer with this failure while the file still refers to a key kept in the
    // store.
    secrets.answer = failure;
    // Load returns nothing rather than creating a new identity, and the file is left as it was.
    EXPECT_FALSE(loadOrCreateIdentity(secrets));
    EXPECT_EQ(LHTest::readFile(file()), before);
    EXPECT_EQ(logLines().back().substr(21),
              "証明書の鍵を保管サービスから読めないため、証明書を使えません（" + SecretStore::reason(failure) + "）");
  }
  // Once the store answers again, the same key is read and the fingerprint is unchanged.
  secrets.answer = SecretStore::Status::ok;
  auto back = loadOrCreateIdentity(secrets);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fingerprint(), identity->fingerprint());
}

// A store that cannot take a new key: the key goes plain into the owner-only file, the log says
// why, and later starts read it from there without asking the store.
TEST_F(IdentityTest, KeyTheStoreCannotTakeIsKeptInTheFileAndReadFromThere) {
  for (auto failure : {SecretStore::Status::unavailable, SecretStore::Status::promptRequired,
                       SecretStore::Status::refused, SecretStore::Status::timedOut}) {
    SCOPED_TRACE(SecretStore::reason(failure));
    // A fresh data folder for each failure, so every round goes through creation.
    fs::remove_all(Paths::dataDir());
    LHTest::FakeSecretStore store;
    store.answer = failure;
    auto identity = loadOrCreateIdentity(store);
    ASSERT_TRUE(identity);
    EXPECT_NE(LHTest::readFile(file()).find(bytesToString(identity->key.raw())), std::string::npos);
    EXPECT_EQ(LHTest::fileMode(file()), 0600u);
    auto lines = logLines();
    // The fallback notice is second to last, because the creation line follows it.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].substr(21),
              "証明書の鍵は本人だけが読めるファイルに保存します（" + SecretStore::reason(failure) + "）");

    store.answer = SecretStore::Status::ok;
    // The call count stays the same: with the key in the file, a later load does not ask the store
    // at all.
    int calls = store.calls();
    auto again = loadOrCreateIdentity(store);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fingerprint(), identity->fingerprint());
    EXPECT_EQ(store.calls(), calls);
  }
}

// A full data folder: an identity that cannot be saved is used for this run, and the log and the
// window say that the next start will have another; never that it was saved.
TEST_F(IdentityTest, AnIdentityThatCannotBeSavedIsSaidSo) {
  // Mounts a small tmpfs over the data folder. Without root it cannot be mounted, and the test is
  // skipped.
  LHTest::SmallDisk disk(Paths::dataDir(), LHTest::SmallDisk::Kind::tmpfs, 64);
  if (!disk.available()) GTEST_SKIP() << "needs root to mount a small file system";
  disk.fill();
  // Covers a store that takes the key and one that cannot, so saving fails in both paths.
  for (auto answer : {SecretStore::Status::ok, SecretStore::Status::unavailable}) {
    SCOPED_TRACE(SecretStore::reason(answer));
    LHTest::FakeSecretStore store;
    store.answer = answer;
    auto identity = loadOrCreateIdentity(store);
    ASSERT_TRUE(identity) << "the host still serves";
    // No identity file is left behind, not even a partial one.
    EXPECT_FALSE(fs::exists(file()));
    auto lines = logLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].substr(21),
              "証明書を保存できません（ディスクがいっぱいです）。次に起動すると証明書が変わり、端末はつなぎ直しが必要になります");
    // No line uses the "will save" wording of the fallback notice, so the log never says the key
    // was kept.
    for (auto& line : lines) EXPECT_EQ(line.find("保存します"), std::string::npos) << line;
    // The same single notice, with the same text as the log line, is queued for the window.
    EXPECT_EQ(StorageHealth::notices(),
              std::vector<std::string>{"証明書を保存できません（ディスクがいっぱいです）。次に起動すると証明書が変わり、端末はつなぎ直しが必要になります"});
  }
  // With room again, the identity is saved, the notice goes away, and the next load finds the same
  // fingerprint.
  disk.free();
  auto saved = loadOrCreateIdentity(secrets);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(StorageHealth::notices().empty());
  EXPECT_EQ(loadOrCreateIdentity(secrets)->fingerprint(), saved->fingerprint());
}

TEST_F(IdentityTest, ServesAsTlsCredentials) {
  auto identity = loadOrCreateIdentity(secrets);
  ASSERT_TRUE(identity);
  // GnuTLS credentials are allocated, filled by applyTo with a zero result, and freed again.
  gnutls_certificate_credentials_t cred = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  EXPECT_EQ(identity->applyTo(cred), 0);
  gnutls_certificate_free_credentials(cred);
}

}  // namespace
