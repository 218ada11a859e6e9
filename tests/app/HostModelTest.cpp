// The application model on fakes and virtual time: start-up order, events, the tick, the code.
#include "app/HostModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "base/Crypto.h"
#include "base/Log.h"
#include "fakes/CallLog.h"
#include "fakes/FakeNotifier.h"
#include "fakes/FakePermissions.h"
#include "fakes/FakePowerAssertions.h"
#include "fakes/FakePowerSource.h"
#include "fakes/FakeRemoteAccess.h"
#include "fakes/FakeTransport.h"
#include "fakes/ManualMainThread.h"
#include "records/Records.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"
#include "wire/Protocol.h"

using namespace LH;
using namespace LHTest;
using Field = HostModel::Field;
using Kind = HostServer::Event::Kind;

namespace {

// A paired device with an id, a name and an optional last use; the fourth field is always left
// empty here.
Pairings::Device device(const std::string& id, const std::string& name, std::optional<double> lastUsed) {
  return Pairings::Device{id, name, lastUsed, std::nullopt};
}

class HostModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log goes to a file in the temporary home, so tests can read back what cleanup wrote.
    Log::setFile(home.path() / "host.log");
    // The server posts to the process's main thread: the same virtual one.
    MainThread::install(std::shared_ptr<MainThread>(&main, [](MainThread*) {}));
  }
  // The server is settled first: this ends any identity load still blocked on the promise (up to
  // 10 s) and drains the server's queue before the model is destroyed. Only then is the main
  // thread uninstalled and the log flushed.
  void TearDown() override {
    if (model) settleServer(*model);
    model.reset();
    MainThread::install(nullptr);
    Log::flush();
  }

  // Every port writes a named entry to `calls`, so tests can assert which steps ran and in what
  // order.
  HostModel::Parts parts() {
    HostModel::Parts p;
    p.settings = &settings;
    p.main = &main;
    // Hands out `drawn` as the raw number; with the default 42 a fresh code is formatted as
    // "000042".
    p.drawCode = [this] {
      calls.add("drawCode");
      return drawn;
    };
    // Builds a real HostServer on fake ports, so the server's own logic runs and only its edges
    // are faked.
    p.makeHost = [this](const std::string& code) {
      calls.add("makeHost " + code);
      HostServer::Ports ports;
      // Blocks the server's queue until answerIdentity fulfils the promise or 10 s pass. It then
      // returns the fixed certificate with a fresh key; the fingerprint the model shows is the
      // hash of that certificate.
      ports.loadIdentity = [this]() -> std::optional<TlsIdentity> {
        // As a secret service that takes its time; the deadline only ends a start that waits.
        identityAnswered.wait_for(std::chrono::seconds(10));
        calls.add("server.identity");
        return TlsIdentity{certificate, *Crypto::P256Key::generate()};
      };
      ports.makeListener = [this](SerialQueue&) {
        calls.add("server.listener");
        auto made = std::make_unique<FakeListener>();
        // The listener is owned by the server; the raw pointer lets tests hand it connections.
        listener = made.get();
        return made;
      };
      ports.hostName = [] { return std::string("テスト機"); };
      ports.route = [](const std::optional<PeerAddress>&) { return std::string("LAN"); };
      // Logs the kind and the device label; the third argument is ignored.
      ports.record = [this](const std::string& kind, const std::string& device, const std::string&) {
        calls.add("record " + kind + " " + device);
      };
      HostSetup setup;
      setup.server = HostServer::make(code, std::move(ports));
      setup.stats = [this] {
        calls.add("stats");
        return stats;
      };
      return setup;
    };
    p.remoteAccess = std::make_shared<FakeRemoteAccess>(&calls);
    p.permissions = permissions;
    p.power = &power;
    p.restoreLeftoverBrightness = [this] { calls.add("brightness"); };
    p.startLockMonitor = [this] { calls.add("lock.start"); };
    p.addLockHandler = [this](std::function<void(bool)> handler) {
      calls.add("lock.handler");
      lockHandler = std::move(handler);
    };
    p.installTerminationHandlers = [this](std::function<void()> cleanUp) {
      calls.add("termination");
      this->cleanUp = std::move(cleanUp);
    };
    p.devices = [this] { return pairedDevices; };
    p.releaseCurtain = [this] { calls.add("curtain.release"); };
    p.flushHistory = [this] { calls.add("history.flush"); };
    return p;
  }

  HostModel& make() { return make(parts()); }
  // Every `changed` signal is recorded, so changesOf can count how often each field reported a
  // change.
  HostModel& make(HostModel::Parts p) {
    model = std::make_unique<HostModel>(std::move(p));
    QObject::connect(model.get(), &HostModel::changed, [this](Field f) { changes.push_back(f); });
    return *model;
  }
  // Guarded because fulfilling a std::promise a second time throws.
  void answerIdentity() {
    if (answered) return;
    answered = true;
    identityAnswer.set_value();
  }
  // The identity answered and the server's start done: its event is on the main thread.
  void settleServer(HostModel& m) {
    answerIdentity();
    if (m.server()) m.server()->queue().sync([] {});
  }
  void start(HostModel& m) {
    m.start();
    settleServer(m);
  }
  int changesOf(Field f) const { return int(std::count(changes.begin(), changes.end(), f)); }

  // Members are built in declaration order: settings needs home, and power needs source,
  // assertions, settings and main, so these lines must keep their order.
  TempHome home;
  Settings settings{home.path() / "model" / "settings.json"};
  ManualMainThread main;
  CallLog calls;
  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
  std::shared_ptr<FakePowerSource> source = std::make_shared<FakePowerSource>(&calls);
  std::shared_ptr<FakePowerAssertions> assertions = std::make_shared<FakePowerAssertions>(&calls);
  PowerManager power{source, assertions, settings, main};
  const Bytes certificate{0x30, 0x01, 0x00};
  std::promise<void> identityAnswer;
  // A shared future, so the waits in each loadIdentity port share one fulfilment.
  std::shared_future<void> identityAnswered = identityAnswer.get_future().share();
  bool answered = false;
  uint32_t drawn = 42;
  ScreenStreamer::Stats stats;
  std::vector<Pairings::Device> pairedDevices;
  std::function<void(bool)> lockHandler;
  std::function<void()> cleanUp;
  FakeListener* listener = nullptr;
  std::unique_ptr<HostModel> model;
  std::vector<Field> changes;
};

TEST_F(HostModelTest, StartRunsEachStepOnceInItsOrder) {
  settings.set("connectCode", "135790");
  auto& m = make();
  calls.clear();
  m.start();
  // The identity is still loading (a secret service may take its whole bound): start went on
  // without it.
  EXPECT_EQ(calls.calls(), (std::vector<std::string>{"makeHost 135790", "brightness", "termination", "lock.start",
                                                     "lock.handler", "power.watch", "power.read", "assert.system"}));
  // The model already agrees with the power source after start, with no drain in between.
  EXPECT_TRUE(m.onAC()) << "onChange was set before the power manager's first refresh";
  ASSERT_TRUE(m.server());
  // The drain delivers nothing, because the identity has not been answered and so nothing listens
  // yet.
  main.drain();
  EXPECT_EQ(m.fingerprint(), "");

  calls.clear();
  settleServer(m);
  EXPECT_EQ(calls.calls(), (std::vector<std::string>{"server.identity", "server.listener"}));
  // The listening event is posted, not handled on the server's queue.
  EXPECT_EQ(m.fingerprint(), "");
  calls.clear();
  // Draining delivers the listening event: the model sets the fingerprint, then gives it to remote
  // access and starts it on the protocol's port.
  main.drain();
  std::string fingerprint = sha256Hex(certificate);
  EXPECT_EQ(m.fingerprint(), fingerprint);
  EXPECT_EQ(calls.calls(), (std::vector<std::string>{"remote.fingerprint " + fingerprint,
                                                     "remote.start " + std::to_string(LH::port)}));

  // The first tick comes one second after the start.
  calls.clear();
  // Virtual time: 0.999 s gives no tick, and the next 0.001 s reaches exactly 1 s and reads stats
  // once.
  main.advance(0.999);
  EXPECT_TRUE(calls.calls().empty());
  main.advance(0.001);
  EXPECT_EQ(calls.calls(), std::vector<std::string>{"stats"});

  // A second start makes no second server, handler or timer.
  auto server = m.server();
  calls.clear();
  m.start();
  EXPECT_EQ(m.server(), server);
  // Three seconds give three ticks, not six, so the second start added no timer.
  main.advance(3.0);
  EXPECT_EQ(calls.calls(), (std::vector<std::string>(3, "stats")));

  // The termination handler runs the one cleanup.
  ASSERT_TRUE(cleanUp);
  calls.clear();
  // Cleanup releases the curtain before flushing history and writes a line to the log file.
  cleanUp();
  EXPECT_EQ(calls.calls(), (std::vector<std::string>{"curtain.release", "history.flush"}));
  EXPECT_NE(readFile(home.path() / "host.log").find("終了します"), std::string::npos);
}

TEST_F(HostModelTest, QuitDeliversHistoryEntriesStillOnTheirWayToTheMainThread) {
  auto& m = make();
  start(m);
  main.drain();
  ASSERT_TRUE(listener);
  // A wrong code: the server posts the entry to the main thread, and the quit comes before the
  // main thread gets to it.
  auto connection = std::make_shared<FakeConnection>(PeerAddress{"192.168.1.20", 50000});
  // The code sent is "000000", while the model's code, with none stored and 42 drawn, is "000042",
  // so the server treats this as a wrong code.
  Json hello{{"version", 1}, {"code", "000000"}, {"deviceName", "端末"}, {"deviceId", "dev-1"}, {"quality", 1},
             {"screenLong", 2000}, {"screenShort", 1000}};
  // Run on the server's queue, so the hello is handled there and the history record is posted to
  // the main thread, which is not drained.
  m.server()->queue().sync([&] {
    listener->onConnection(connection);
    connection->deliver(Message::frame(MessageType::hello, hello.dump()));
  });
  calls.clear();
  ASSERT_TRUE(cleanUp);
  cleanUp();
  // The pending record is delivered inside cleanup, between curtain release and the history flush,
  // so the flush includes it. The device label shows the name with its id as the expected string
  // has it: "dev-1" becomes "DEV1".
  EXPECT_EQ(calls.calls(), (std::vector<std::string>{"curtain.release", "record wrongCode 端末（ID DEV1）", "history.flush"}));

  // The task that was posted for it finds nothing left: the entry is made once.
  calls.clear();
  main.drain();
  EXPECT_TRUE(calls.calls().empty()) << calls.calls().front();
}

TEST_F(HostModelTest, WithoutAnIdentityTheErrorShowsAndNothingListens) {
  auto p = parts();
  p.makeHost = [this](const std::string& code) {
    HostServer::Ports ports;
    // No identity at all; the setup also has no stats source and leaves its third part null.
    ports.loadIdentity = [this] {
      identityAnswered.wait_for(std::chrono::seconds(10));
      return std::optional<TlsIdentity>();
    };
    return HostSetup{HostServer::make(code, std::move(ports)), nullptr, nullptr};
  };
  // Built directly rather than through make(), so changes are not recorded in this test.
  model = std::make_unique<HostModel>(p);
  calls.clear();
  start(*model);
  main.advance(1.0);
  EXPECT_EQ(model->lastError(), "証明書を作れませんでした");
  EXPECT_EQ(model->fingerprint(), "");
  // rfind with position 0 checks for a prefix: no remote access call of any kind may happen
  // without a listening event.
  for (auto& call : calls.calls()) EXPECT_EQ(call.rfind("remote.", 0), std::string::npos) << call;
}

TEST_F(HostModelTest, EventsBecomeState) {
  struct Step {
    Kind kind;
    std::optional<std::string> text;
  };
  struct Case {
    const char* name;
    std::optional<std::string> errorBefore;
    std::vector<Step> steps;
    std::optional<std::string> device, lastError;
    int displayHeld, activities, displayCreates;
  };
  // Each case ends with the connected device, the last error, how many display assertions are
  // held, how many activities were begun and how many display assertions were created. In the
  // take-over case, connect, disconnect and connect give 2 activities and 2 creates but end
  // holding 1. In the two-connected case, 2 activities share 1 create.
  const std::vector<Case> cases = {
      {"connected", std::nullopt, {{Kind::connected, "iPad"}}, "iPad", std::nullopt, 1, 1, 1},
      {"connected clears the error", "古い", {{Kind::connected, "iPad"}}, "iPad", std::nullopt, 1, 1, 1},
      {"a take-over ends with one assertion",
       std::nullopt,
       {{Kind::connected, "iPad"}, {Kind::disconnected, std::nullopt}, {Kind::connected, "iPhone"}},
       "iPhone", std::nullopt, 1, 2, 2},
      {"two connected hold one assertion", std::nullopt, {{Kind::connected, "A"}, {Kind::connected, "B"}}, "B",
       std::nullopt, 1, 2, 1},
      {"disconnected without a reason keeps the error",
       "前のエラー",
       {{Kind::connected, "iPad"}, {Kind::error, "途中のエラー"}, {Kind::disconnected, std::nullopt}},
       std::nullopt, "途中のエラー", 0, 1, 1},
      {"disconnected with a reason", std::nullopt, {{Kind::connected, "iPad"}, {Kind::disconnected, "応答がありません"}},
       std::nullopt, "切断: 応答がありません", 0, 1, 1},
      {"error", std::nullopt, {{Kind::error, "待ち受けに失敗: x"}}, std::nullopt, "待ち受けに失敗: x", 0, 0, 0},
      {"a name as it came", std::nullopt, {{Kind::connected, "<b>端末\n</b>"}}, "<b>端末\n</b>", std::nullopt, 1, 1, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own assertions fake and power manager, so counts start at zero and do not
    // leak between cases.
    auto fakeAssertions = std::make_shared<FakePowerAssertions>();
    PowerManager manager(source, fakeAssertions, settings, main);
    auto p = parts();
    p.power = &manager;
    HostModel m(p);
    // Events are given as kind, port 0 and optional text; an earlier error checks whether a later
    // step clears it or keeps it.
    if (c.errorBefore) m.handle({Kind::error, 0, c.errorBefore});
    for (auto& step : c.steps) m.handle({step.kind, 0, step.text});
    EXPECT_EQ(m.connectedDevice(), c.device);
    EXPECT_EQ(m.lastError(), c.lastError);
    EXPECT_EQ(fakeAssertions->holding(PowerAssertions::Kind::preventDisplaySleep), c.displayHeld);
    EXPECT_EQ(manager.displayAssertion() != 0, c.displayHeld == 1);
    EXPECT_EQ(fakeAssertions->activities, c.activities);
    EXPECT_EQ(fakeAssertions->creates, c.displayCreates);
    if (c.activities) EXPECT_EQ(fakeAssertions->lastActivityName, "Lumenhaven 接続");
  }
}

TEST_F(HostModelTest, FieldsTellOnlyOfChanges) {
  auto& m = make();
  // Repeated identical events report a change once; setDevices, below, reports on every
  // assignment, even of the same list.
  m.handle({Kind::connected, 0, "iPad"});
  m.handle({Kind::connected, 0, "iPad"});
  m.handle({Kind::error, 0, "E"});
  m.handle({Kind::error, 0, "E"});
  EXPECT_EQ(changesOf(Field::connectedDevice), 1);
  EXPECT_EQ(changesOf(Field::lastError), 1);
  m.setDevices(m.devices());
  m.setDevices(m.devices());
  EXPECT_EQ(changesOf(Field::devices), 2) << "an assignment of devices always tells";

  // Listening without a server: the empty fingerprint, which is no change.
  m.handle({Kind::listening, 47809, std::nullopt});
  EXPECT_EQ(m.fingerprint(), "");
  EXPECT_EQ(changesOf(Field::fingerprint), 0);
  EXPECT_EQ(calls.calls().back(), "remote.start 47809");
}

TEST_F(HostModelTest, TickTakesPermissionsRatesAndDevices) {
  pairedDevices = {device("a", "iPad", 100.0), device("b", "iPhone", std::nullopt)};
  auto& m = make();
  // Before the start the tick only reads the permissions.
  permissions->state = {false, true};
  // The screen flag differs from the value probed at creation and the input flag does not, so only
  // the screen flag reports a change.
  m.tick();
  EXPECT_FALSE(m.screenAllowed());
  EXPECT_TRUE(m.inputAllowed());
  EXPECT_EQ(changesOf(Field::screenAllowed), 1);
  EXPECT_EQ(changesOf(Field::inputAllowed), 0);

  start(m);
  main.drain();
  struct Case {
    const char* name;
    ScreenStreamer::Stats stats;  // cumulative
    int64_t fps, kbps;
  };
  // Stats are cumulative and each tick works from the difference. Case three: 31−1 = 30 frames and
  // 2123−124 = 1999 bytes; 1999 × 8 = 15,992 bits gives 15 kbps, rounded down. Case two: 124 × 8 =
  // 992 bits, below 1000, gives 0. In the last case only the third field rises (2 to 5), and fps
  // is 0.
  const std::vector<Case> cases = {
      {"nothing sent", {0, 0, 0, 0}, 0, 0},
      {"124 bytes are under one kilobit", {1, 124, 0, 0}, 1, 0},
      {"1999 bytes: 15.992 kilobits round toward zero", {31, 2123, 2, 0}, 30, 15},
      {"a full second", {91, 2123 + 500'000, 2, 0}, 60, 4000},
      {"no frames since", {91, 2123 + 500'000, 5, 0}, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    stats = c.stats;
    main.advance(1.0);
    EXPECT_EQ(m.sentFPS(), c.fps);
    EXPECT_EQ(m.sentKbps(), c.kbps);
  }

  // Devices: only a change of ids or last uses is taken up.
  struct DeviceCase {
    const char* name;
    std::vector<Pairings::Device> list;
    bool assigned;
  };
  // Lists are compared by id and last use, in order: a new name alone is not taken up, while a new
  // use, a reordering or a removal is.
  const std::vector<DeviceCase> deviceCases = {
      {"the same list", {device("a", "iPad", 100.0), device("b", "iPhone", std::nullopt)}, false},
      {"a new name only", {device("a", "iPad mini", 100.0), device("b", "iPhone", std::nullopt)}, false},
      {"a new last use", {device("a", "iPad", 101.0), device("b", "iPhone", std::nullopt)}, true},
      {"a first use", {device("a", "iPad", 101.0), device("b", "iPhone", 50.0)}, true},
      {"another order", {device("b", "iPhone", 50.0), device("a", "iPad", 101.0)}, true},
      {"one removed", {device("a", "iPad", 101.0)}, true},
      {"none", {}, true},
  };
  for (auto& c : deviceCases) {
    SCOPED_TRACE(c.name);
    int before = changesOf(Field::devices);
    pairedDevices = c.list;
    main.advance(1.0);
    EXPECT_EQ(changesOf(Field::devices) - before, c.assigned ? 1 : 0);
    if (c.assigned) EXPECT_EQ(m.devices(), c.list);
  }
}

// The list is read and compared only when the store's number moved: with thousands of pairings
// that is most of an idle tick.
TEST_F(HostModelTest, AnUnchangedStoreIsNotReadAgainOnTick) {
  pairedDevices = {device("a", "iPad", 100.0), device("b", "iPhone", std::nullopt)};
  // The store's generation number; the list is read only when it differs from the last one seen.
  uint64_t generation = 7;
  int reads = 0;
  auto p = parts();
  p.devices = [&] {
    ++reads;
    return pairedDevices;
  };
  p.devicesGeneration = [&] { return generation; };
  auto& m = make(std::move(p));
  start(m);
  main.drain();
  ASSERT_EQ(reads, 1) << "the first list";
  struct Case {
    const char* name;
    bool storeChanged;
    std::vector<Pairings::Device> list;
    int reads, changes;  // since the start
  };
  // Reads and changes are totals since the start. A generation bump always causes a read, but a
  // read list whose ids and uses are unchanged (the renamed case) reports no change.
  const std::vector<Case> cases = {
      {"idle", false, pairedDevices, 1, 0},
      {"idle again", false, pairedDevices, 1, 0},
      {"a new last use", true, {device("a", "iPad", 101.0), device("b", "iPhone", std::nullopt)}, 2, 1},
      {"idle after it", false, {device("a", "iPad", 101.0), device("b", "iPhone", std::nullopt)}, 2, 1},
      {"a change that leaves ids and uses", true, {device("a", "iPad mini", 101.0), device("b", "iPhone", std::nullopt)}, 3, 1},
      {"one removed", true, {device("a", "iPad mini", 101.0)}, 4, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pairedDevices = c.list;
    if (c.storeChanged) ++generation;
    main.advance(1.0);
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(changesOf(Field::devices), c.changes);
  }
  EXPECT_EQ(m.devices(), cases.back().list);
}

TEST_F(HostModelTest, DebugStatisticsLineEverySecond) {
  auto& m = make();
  start(m);
  main.drain();
  // Unset prints nothing; any value, even empty, turns the line on.
  const std::vector<std::pair<std::optional<std::string>, bool>> settingsOfDebug = {
      {std::nullopt, false}, {"", true}, {"1", true}};
  int64_t sent = 0;
  for (auto& [value, printed] : settingsOfDebug) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ScopedEnv debug("LH_DEBUG", value);
    // Each round adds 3 frames, 1 skipped frame and 1999 bytes to the totals, so each printed line
    // shows the per-second differences 3, 1 and 1999, not the running totals.
    sent += 3;
    stats.framesSent = sent;
    stats.framesSkipped += 1;
    stats.bytesSent += 1999;
    testing::internal::CaptureStderr();
    main.advance(1.0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, printed ? "stats sent=3 skipped=1 bytes=1999\n" : "");
  }
}

TEST_F(HostModelTest, TheCodeIsReadOnceAndMadeWhenMissing) {
  struct Case {
    const char* name;
    std::optional<Json> stored;
    uint32_t drawn;
    std::string code;
    bool made;
  };
  // Any non-empty stored string is used unchanged. When the stored value is absent, empty, a
  // number, null or an array, a code is drawn once, zero-padded to six digits (7 gives "000007")
  // and written back over the stored value.
  const std::vector<Case> cases = {
      {"six digits", Json("135790"), 1, "135790", false},
      {"another length is used as it is", Json("12ab"), 1, "12ab", false},
      {"blanks too", Json(" 12 "), 1, " 12 ", false},
      {"absent", std::nullopt, 42, "000042", true},
      {"empty counts as absent", Json(""), 7, "000007", true},
      {"a number", Json(123456), 999999, "999999", true},
      {"null", Json(nullptr), 0, "000000", true},
      {"an array", Json::array({"1"}), 100000, "100000", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.remove("connectCode");
    if (c.stored) settings.set("connectCode", *c.stored);
    drawn = c.drawn;
    calls.clear();
    // A temporary model is enough: the code is settled at construction, as the drawCode count
    // right after shows.
    std::string code = HostModel(parts()).code();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(calls.calls().size(), c.made ? 1u : 0u);
    EXPECT_EQ(settings.value("connectCode"), c.stored && !c.made ? *c.stored : Json(c.code));
    // The next start reads the same code back.
    calls.clear();
    EXPECT_EQ(HostModel(parts()).code(), c.code);
    EXPECT_TRUE(calls.calls().empty());
  }
}

TEST_F(HostModelTest, CodesAreDrawnWithoutBias) {
  struct Case {
    std::vector<uint32_t> words;
    uint32_t code;
    size_t used;
  };
  // A word is accepted only below 4,294,000,000, the largest multiple of 1,000,000 that fits in 32
  // bits; the code is the word mod 1,000,000, so 1,000,042 gives 42. 2^32 is 4,294,967,296, which
  // leaves 967,296 words above that limit.
  const std::vector<Case> cases = {
      {{0}, 0, 1},
      {{1'000'042}, 42, 1},
      {{4'293'999'999u}, 999'999, 1},
      // The top 967,296 words would favour the codes below 967,296: drawn again.
      {{4'294'000'000u, 0xFFFFFFFFu, 17}, 17, 3},
  };
  for (auto& c : cases) {
    size_t used = 0;
    // The word source is called until a word is accepted; at() throws if a case runs out of words,
    // and `used` counts how many were taken.
    EXPECT_EQ(HostModel::uniformCode([&] { return c.words.at(used++); }), c.code);
    EXPECT_EQ(used, c.used);
  }
  EXPECT_EQ(HostModel::formatCode(42), "000042");
  EXPECT_EQ(HostModel::formatCode(999'999), "999999");
}

TEST_F(HostModelTest, PowerStateFollowsTheManager) {
  // A text value is no boolean, so the stored "no" gives way to the default of true.
  settings.set("keepAwakeOnAC", "no");
  source->ac = false;
  auto& m = make();
  EXPECT_TRUE(m.keepAwakeOnAC()) << "a text is no boolean: the default holds";
  start(m);
  EXPECT_FALSE(m.onAC());
  EXPECT_EQ(assertions->holding(PowerAssertions::Kind::preventSystemSleep), 0);

  // Plugged in: the notice reaches the main thread, the assertion is taken, the model follows.
  source->set(true);
  // The power source's notice is posted, so the assertion and the model's state follow only once
  // the main thread is drained.
  main.drain();
  EXPECT_TRUE(m.onAC());
  EXPECT_EQ(assertions->holding(PowerAssertions::Kind::preventSystemSleep), 1);
  // The held map keeps a pair per assertion, and its second member is the reason given when it was
  // taken.
  EXPECT_EQ(assertions->held.begin()->second.second, "Lumenhaven: 外から接続できるようにこの PC を起こしておく");

  // The settings switch writes, then refreshes: released at once.
  settings.set("keepAwakeOnAC", false);
  // The power manager does not read the setting by itself; refresh applies it and releases the
  // assertion.
  power.refresh();
  EXPECT_FALSE(m.keepAwakeOnAC());
  EXPECT_EQ(assertions->holding(PowerAssertions::Kind::preventSystemSleep), 0);
  EXPECT_EQ(changesOf(Field::keepAwakeOnAC), 1);
  EXPECT_EQ(changesOf(Field::onAC), 1);
}

TEST_F(HostModelTest, PermissionsProbedAtCreationAndOnRequest) {
  permissions->state = {false, false};
  auto& m = make();
  // One probe happens while the model is built.
  EXPECT_EQ(permissions->probes, 1);
  EXPECT_FALSE(m.screenAllowed());
  permissions->state = {true, true};
  m.probePermissions();
  EXPECT_EQ(permissions->probes, 2);
  EXPECT_TRUE(m.screenAllowed());
  EXPECT_TRUE(m.inputAllowed());
}

}  // namespace

namespace {

// A click on a notice (its default action, told on the notifier's thread) asks for the main
// window on the main thread, as long as the model lives.
TEST_F(HostModelTest, AClickOnANoticeAsksForTheWindow) {
  // A second anonymous namespace holds this test; the fixture is the same.
  auto notifier = std::make_shared<FakeNotifier>();
  auto p = parts();
  p.notifier = notifier;
  model = std::make_unique<HostModel>(std::move(p));
  int asked = 0;
  // The model is built directly, so only this signal is watched.
  QObject::connect(model.get(), &HostModel::openWindowRequested, [&] { ++asked; });
  // clickNotice reports whether a click handler was registered, and runs it.
  ASSERT_TRUE(notifier->clickNotice());
  EXPECT_EQ(asked, 0);  // posted, not run on the notifier's thread
  main.drain();
  EXPECT_EQ(asked, 1);
  model.reset();
  // Once the model is destroyed the notifier holds no handler, so a click does nothing.
  EXPECT_FALSE(notifier->clickNotice());
}

}  // namespace
