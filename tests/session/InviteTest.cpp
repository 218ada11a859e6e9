/*
 * Checks invite codes from generation through normalisation, key derivation and sealing to
 * redemption. Invite::newCode makes grouped codes, and normalize, lookupHash and key treat every
 * typed form of one code alike. seal and open wrap an InviteInfo so that only the same code opens
 * it, checked against openssl and Python's cryptography. The RedeemTest fixture stores a pending
 * code's hash and expiry in the shared settings. Pairings::redeemInvite must then accept the code
 * once before it expires, clear both settings and call the redeemed hook on the main thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/Encoding.h"
#include "base/Log.h"
#include "base/MainThread.h"
#include "base/Settings.h"
#include "session/Invite.h"
#include "session/Pairings.h"
#include "support/MainThreadFixture.h"
#include "support/TestSupport.h"

using namespace LH;

namespace {

// Settings and the host log in these tests live under this temporary home for the whole run.
LHTest::TempHome gHome;

// Single quotes keep the shell from splitting or expanding the arguments given to python3 below.
std::string shellQuote(const std::string& s) { return "'" + s + "'"; }

TEST(InviteCode, NewCodesUseTheAlphabetInThreeGroups) {
  std::set<char> seen;
  // 500 codes of 12 characters each give 6000 draws, so every character of the alphabet is
  // expected to turn up at least once.
  for (int i = 0; i < 500; ++i) {
    std::string code = Invite::newCode();
    // 14 characters: three groups of four, with dashes at positions 4 and 9.
    ASSERT_EQ(code.size(), 14u);
    EXPECT_EQ(code[4], '-');
    EXPECT_EQ(code[9], '-');
    for (size_t j = 0; j < code.size(); ++j) {
      if (j == 4 || j == 9) continue;
      EXPECT_NE(Invite::alphabet.find(code[j]), std::string_view::npos) << code;
      seen.insert(code[j]);
    }
    EXPECT_TRUE(Invite::isValidCode(code));
  }
  EXPECT_EQ(seen.size(), Invite::alphabet.size());
  // These characters are kept out of the alphabet, so none may ever be generated.
  for (char c : std::string("01ILO")) EXPECT_EQ(seen.count(c), 0u);
}

TEST(InviteCode, EveryTypedFormNormalisesAlike) {
  const std::string display = "ABCD-EFGH-JK23";
  // Case, missing or extra separators, blanks, a trailing newline and a middle dot all drop out,
  // which leaves the same twelve upper-case characters.
  for (const char* typed : {"abcd-efgh-jk23", "ABCDEFGHJK23", "abcd efgh jk23", " AbCd - eFgH - jK23\n", "ABCD·EFGH·JK23"}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(Invite::normalize(typed), "ABCDEFGHJK23");
    EXPECT_TRUE(Invite::isValidCode(typed));
    // Lookup hash and key come from the normalised form, so they match the displayed code's.
    EXPECT_EQ(Invite::lookupHash(typed), Invite::lookupHash(display));
    EXPECT_EQ(Invite::key(typed), Invite::key(display));
  }
  // Validity counts the characters left after normalising: 11 or 13 fail, and empty or dash-only
  // input leaves none.
  struct {
    const char* text;
    bool valid;
  } cases[] = {{"ABCD-EFGH-JK2", false},   {"ABCD-EFGH-JK234", false}, {"", false},
               {"------------", false},    {"ABCDEFGHJKß", true},     // full upper-casing: ß becomes SS
               {"ÄBCD-EFGH-JK23", true},   {"١٢٣٤-EFGH-JK23", true}};  // letters and numbers beyond ASCII
  // ABCDEFGHJKß has 11 characters but normalises to 12, since ß becomes SS. Non-ASCII letters and
  // digits count too, so validity is not limited to the code alphabet.
  for (const auto& c : cases) EXPECT_EQ(Invite::isValidCode(c.text), c.valid) << c.text;
  // 64 characters: the hex of SHA-256, which the Python client below computes over lookupPrefix
  // plus the code.
  EXPECT_EQ(Invite::lookupHash("ABCD-EFGH-JK23").size(), 64u);
  // One changed character gives a different hash.
  EXPECT_NE(Invite::lookupHash("ABCD-EFGH-JK23"), Invite::lookupHash("ABCD-EFGH-JK24"));
}

TEST(InviteCode, KeyMatchesOpenSslHkdf) {
  auto out = LHTest::run("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt key:ABCDEFGHJK23 -kdfopt salt:" +
                         std::string(Invite::keySalt) + " -kdfopt info:v1 HKDF");
  ASSERT_TRUE(out);
  std::string digits;
  // Keeps only hex digits, lower-cased, so any separators openssl prints drop out before the
  // comparison with hex(key).
  for (char c : *out)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += char(std::tolower(c));
  EXPECT_EQ(digits, hex(Invite::key("abcd-efgh-jk23")));
  // Both constants are embedded in the Python client below, so their lengths are pinned here.
  EXPECT_EQ(Invite::lookupPrefix.size(), 10u);
  EXPECT_EQ(Invite::lookupPrefix.back(), ':');
  EXPECT_EQ(Invite::keySalt.size(), 14u);
}

TEST(InviteSeal, BlobOpensWithTheSameCodeOnly) {
  // The name holds a slash and non-ASCII text, so the JSON round trip is exercised.
  InviteInfo info{"host-id-0123456789abcdef01234567", "lookup-key-0123456789abcdef012345", std::string(64, 'a'),
                  "Studio / 書斎", "https://rendezvous.example/lh/"};
  std::string code = Invite::newCode();
  auto blob = Invite::seal(info, code);
  ASSERT_TRUE(blob);
  auto box = base64Decode(*blob);
  ASSERT_TRUE(box);
  // Sealed size is the JSON length plus 28: the 12-byte nonce, which the client reads from the
  // front, and the 16-byte Poly1305 tag.
  EXPECT_EQ(box->size(), info.toJson().dump().size() + 28);
  // The blob must be one line of base64.
  EXPECT_EQ(blob->find('\n'), std::string::npos);

  std::string lower;
  for (char c : code) lower += char(std::tolower(static_cast<unsigned char>(c)));
  // A lower-cased code still opens it, since open normalises the code.
  EXPECT_EQ(Invite::open(*blob, lower), info);
  EXPECT_FALSE(Invite::open(*blob, "2222-2222-2222"));
  (*box)[20] ^= 1;
  EXPECT_FALSE(Invite::open(base64(*box), code));
  EXPECT_NE(Invite::seal(info, code), blob);  // a fresh nonce each time
  // A byte that is not valid UTF-8 makes the name unencodable as JSON, so seal returns nothing.
  info.name = "bad \xff text";
  EXPECT_FALSE(Invite::seal(info, code));  // not encodable as JSON: nothing is sent
}

// The client's side, written independently: HKDF and ChaCha20-Poly1305 from Python's cryptography.
TEST(InviteSeal, IndependentImplementationOpensTheBlob) {
  if (!LHTest::run("/usr/bin/python3 -c 'import cryptography' 2>/dev/null")) GTEST_SKIP() << "python3-cryptography missing";
  InviteInfo info{"h", "k", std::string(64, 'f'), "名前", "https://r.example/lh/"};
  std::string code = "XK7P-2MNQ-9RTV";
  auto blob = Invite::seal(info, code);
  ASSERT_TRUE(blob);
  LHTest::TempDir dir;
  // The script normalises the code itself (upper-case, alphanumerics only) and derives the key. It
  // takes the nonce from the first 12 bytes, then prints the fields and the lookup hash it
  // computes.
  std::string script =
      "import sys,base64,hashlib,json\n"
      "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305\n"
      "code=''.join(c for c in sys.argv[2].upper() if c.isalnum())\n"
      "key=HKDF(algorithm=hashes.SHA256(),length=32,salt=b'" + std::string(Invite::keySalt) + "',info=b'v1').derive(code.encode())\n"
      "box=base64.b64decode(sys.argv[1],validate=True)\n"
      "d=json.loads(ChaCha20Poly1305(key).decrypt(box[:12],box[12:],None))\n"
      "print(d['name'],d['certPin'][:4],d['rendezvousURL'],hashlib.sha256(('" + std::string(Invite::lookupPrefix) +
      "'+code).encode()).hexdigest())\n";
  LHTest::writeFile(dir / "open.py", script);
  // The code goes in lower-case and without dashes, so the client's own normalisation is tested.
  auto out = LHTest::run("/usr/bin/python3 " + shellQuote((dir / "open.py").string()) + " " + shellQuote(*blob) +
                         " xk7p2mnq9rtv");
  ASSERT_TRUE(out);
  // ffff is the first four characters of a certPin of 64 f's; the last field must equal the host's
  // lookupHash.
  EXPECT_EQ(*out, "名前 ffff https://r.example/lh/ " + Invite::lookupHash(code) + "\n");
}

TEST(InviteInfoJson, EveryFieldIsRequiredText) {
  // A complete object. Each key is then removed, or set to the number 1, and either change must
  // make fromJson fail.
  Json full{{"hostId", "a"}, {"lookupKey", "b"}, {"certPin", "c"}, {"name", "d"}, {"rendezvousURL", "e"}};
  EXPECT_TRUE(InviteInfo::fromJson(full));
  for (const char* key : {"hostId", "lookupKey", "certPin", "name", "rendezvousURL"}) {
    Json missing = full;
    missing.erase(key);
    EXPECT_FALSE(InviteInfo::fromJson(missing)) << key;
    Json wrong = full;
    wrong[key] = 1;
    EXPECT_FALSE(InviteInfo::fromJson(wrong)) << key;
  }
}

class RedeemTest : public LHTest::MainThreadFixture<> {
 protected:
  // The log is pointed into the temporary home before the fixture's own SetUp. The hook counts
  // only calls made on the main thread, so a call from elsewhere leaves the count unchanged.
  void SetUp() override {
    Log::setFile(gHome.path() / "host.log");
    MainThreadFixture::SetUp();
    Pairings::setOnInviteRedeemed([this] {
      if (main->isCurrent()) ++clearedOnMain;
    });
  }
  void TearDown() override {
    // The hook captures this fixture, so it is removed before the fixture goes.
    Pairings::setOnInviteRedeemed(nullptr);
    MainThreadFixture::TearDown();
  }
  // Stores a pending invite the way redeemInvite reads it: the code's lookup hash, and an expiry
  // on the same scale as now.
  void pend(const std::string& code, double expires) {
    Settings::shared().set("inviteHash", Invite::lookupHash(code));
    Settings::shared().set("inviteExpires", expires);
  }
  int cleared() {
    // An empty synchronous task drains the main queue, so a hook posted there earlier has run
    // before the count is read.
    main->queue().sync([] {});
    return clearedOnMain.load();
  }

  std::atomic<int> clearedOnMain{0};
  // A fixed time passed as now to every redeemInvite, so expiry is tested without the real clock.
  const double now = 1'800'000'000.0;
};

TEST_F(RedeemTest, PendingCodeWorksOnceUntilItExpires) {
  std::string code = Invite::newCode();
  pend(code, now + 1);
  // A wrong code is refused and leaves the pending hash in place.
  EXPECT_FALSE(Pairings::redeemInvite("2222-2222-2222", now));
  EXPECT_TRUE(Settings::shared().string("inviteHash"));
  // Already-normalised input is accepted as well as the display form.
  EXPECT_TRUE(Pairings::redeemInvite(Invite::normalize(code), now));
  // The first success consumes the invite: a second try fails, and both settings are gone.
  EXPECT_FALSE(Pairings::redeemInvite(code, now));
  EXPECT_FALSE(Settings::shared().value("inviteHash"));
  EXPECT_FALSE(Settings::shared().value("inviteExpires"));
  EXPECT_EQ(cleared(), 1);
  Log::flush();
  // The redemption's message must appear in the host log.
  EXPECT_NE(LHTest::readFile(gHome.path() / "host.log").find("外出先から登録するコードが使われました"), std::string::npos);
}

TEST_F(RedeemTest, ExpiredOrUndatedCodesAreRefusedAndKept) {
  std::string code = Invite::newCode();
  // An expiry equal to now is refused as well as one in the past, so it must lie strictly after
  // now. Refused codes keep both settings.
  for (double expires : {now, now - 10}) {
    pend(code, expires);
    EXPECT_FALSE(Pairings::redeemInvite(code, now));
    EXPECT_EQ(Settings::shared().string("inviteHash"), Invite::lookupHash(code));
    EXPECT_EQ(Settings::shared().number("inviteExpires"), expires);
  }
  // A missing or non-numeric expiry is refused, and so is a valid expiry with no hash.
  Settings::shared().remove("inviteExpires");
  EXPECT_FALSE(Pairings::redeemInvite(code, now));
  Settings::shared().set("inviteExpires", "tomorrow");
  EXPECT_FALSE(Pairings::redeemInvite(code, now));
  Settings::shared().remove("inviteHash");
  Settings::shared().set("inviteExpires", now + 100);
  EXPECT_FALSE(Pairings::redeemInvite(code, now));
  // No refusal runs the hook.
  EXPECT_EQ(cleared(), 0);
}

TEST_F(RedeemTest, ConcurrentRedemptionsSucceedOnce) {
  std::string code = Invite::newCode();
  pend(code, now + 100);
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // Each true adds 1 to wins, so eight racing threads must yield exactly one success.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { wins += Pairings::redeemInvite(code, now); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

}  // namespace
