#include "app/HostModel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/Log.h"
#include "session/Pairings.h"

namespace LH {

std::string HostModel::formatCode(uint32_t number) {
  char text[16];
  std::snprintf(text, sizeof text, "%06u", number);
  return text;
}

uint32_t HostModel::uniformCode(const std::function<uint32_t()>& randomWord) {
  constexpr uint32_t range = 1'000'000;
  constexpr uint32_t limit = uint32_t((uint64_t(1) << 32) / range * range);
  for (;;) {
    uint32_t word = randomWord();
    if (word < limit) return word % range;
  }
}

HostModel::HostModel(Parts parts) : parts_(std::move(parts)) {
  // Any text stored is the code as it stands; an empty one could never be typed, so it counts
  // as absent.
  auto stored = parts_.settings->string("connectCode");
  if (stored && !stored->empty()) {
    code_ = *stored;
  } else {
    code_ = formatCode(parts_.drawCode());
    parts_.settings->set("connectCode", code_);
  }
  auto permissions = parts_.permissions->probe();
  screenAllowed_ = permissions.screen;
  inputAllowed_ = permissions.input;
  keepAwakeOnAC_ = parts_.power->keepAwakeOnAC();
  // The number first: a change between the two is taken up at the next tick.
  if (parts_.devicesGeneration) devicesGeneration_ = parts_.devicesGeneration();
  devices_ = parts_.devices();
  if (parts_.notifier) {
    // Told on the notifier's thread, asked of the views on the main one.
    std::weak_ptr<int> alive = alive_;
    MainThread* main = parts_.main;
    parts_.notifier->setOnOpen([this, alive, main] {
      main->post([this, alive] {
        if (alive.lock()) emit openWindowRequested();
      });
    });
  }
}

HostModel::~HostModel() {
  if (timer_) timer_->cancel();
  if (parts_.notifier) parts_.notifier->setOnOpen(nullptr);
}

void HostModel::start() {
  if (setup_.server) return;
  HostSetup setup = parts_.makeHost(code_);
  if (!setup.server) return;
  std::weak_ptr<int> alive = alive_;
  MainThread* main = parts_.main;
  // Events come on the server's queue (or the streamer's threads): one main-thread task each.
  setup.server->onEvent = [this, alive, main](const HostServer::Event& event) {
    main->post([this, alive, event] {
      if (alive.lock()) handle(event);
    });
  };
  // Returns at once: the identity may wait on the secret service, off this thread.
  setup.server->start();
  setup_ = std::move(setup);
  parts_.restoreLeftoverBrightness();
  installTerminationHandlers();
  parts_.startLockMonitor();
  std::weak_ptr<HostServer> server = setup_.server;
  parts_.addLockHandler([server](bool) {
    if (auto s = server.lock()) s->pushHostState();
  });
  parts_.power->onChange = [this, alive] {
    if (alive.lock()) refreshPower();
  };
  parts_.power->start();
  scheduleTick();
}

void HostModel::scheduleTick() {
  std::weak_ptr<int> alive = alive_;
  timer_ = parts_.main->after(seconds(tickInterval), [this, alive] {
    if (!alive.lock()) return;
    scheduleTick();
    tick();
  });
}

void HostModel::installTerminationHandlers() {
  std::weak_ptr<int> alive = alive_;
  parts_.installTerminationHandlers([this, alive] {
    if (alive.lock()) cleanUpBeforeExit();
  });
}

void HostModel::handle(const HostServer::Event& event) {
  using Kind = HostServer::Event::Kind;
  switch (event.kind) {
    case Kind::listening: {
      std::string fingerprint = setup_.server ? setup_.server->fingerprint() : std::string();
      hostLog("番号 " + std::to_string(event.port) + " で待ち受けています（証明書 " + fingerprint + "）");
      assign(fingerprint_, fingerprint, Field::fingerprint);
      parts_.remoteAccess->setFingerprint(fingerprint_);
      parts_.remoteAccess->start(event.port);
      break;
    }
    case Kind::connected:
      hostLog("接続しました: " + escaped(event.text.value_or("")));
      assign(connectedDevice_, std::optional<std::string>(event.text.value_or("")), Field::connectedDevice);
      assign(lastError_, std::optional<std::string>(), Field::lastError);
      parts_.power->keepDisplayAwake();
      break;
    case Kind::disconnected:
      hostLog("切断しました" + (event.text ? ": " + *event.text : std::string()));
      assign(connectedDevice_, std::optional<std::string>(), Field::connectedDevice);
      if (event.text) assign(lastError_, std::optional<std::string>("切断: " + *event.text), Field::lastError);
      parts_.power->releaseDisplayAssertion();
      break;
    case Kind::error:
      hostLog("エラー: " + event.text.value_or(""));
      assign(lastError_, std::optional<std::string>(event.text.value_or("")), Field::lastError);
      break;
  }
}

void HostModel::tick() {
  auto permissions = parts_.permissions->check();
  assign(screenAllowed_, permissions.screen, Field::screenAllowed);
  assign(inputAllowed_, permissions.input, Field::inputAllowed);
  if (!setup_.server) return;

  ScreenStreamer::Stats stats = setup_.stats ? setup_.stats() : ScreenStreamer::Stats{};
  if (std::getenv("LH_DEBUG"))
    std::fprintf(stderr, "stats sent=%lld skipped=%lld bytes=%lld\n",
                 static_cast<long long>(stats.framesSent - lastStats_.framesSent),
                 static_cast<long long>(stats.framesSkipped - lastStats_.framesSkipped),
                 static_cast<long long>(stats.bytesSent - lastStats_.bytesSent));

  refreshDevices();

  assign(sentFPS_, stats.framesSent - lastStats_.framesSent, Field::sentFPS);
  assign(sentKbps_, (stats.bytesSent - lastStats_.bytesSent) * 8 / 1000, Field::sentKbps);
  lastStats_ = stats;
}

void HostModel::refreshDevices() {
  // Copied and compared only when the store's list changed: with thousands of pairings that
  // costs more than all the rest of the tick; and then only the devices that changed, when the
  // store can say which. Compared so the views are not redrawn for nothing: ids and last uses only.
  std::optional<uint64_t> generation;
  if (parts_.devicesGeneration) generation = parts_.devicesGeneration();
  if (generation && generation == devicesGeneration_) return;
  std::optional<Pairings::Changes> changes;
  if (generation && devicesGeneration_ && parts_.devicesChangedSince)
    changes = parts_.devicesChangedSince(*devicesGeneration_);
  if (changes) {
    devicesGeneration_ = changes->generation;
    if (takeChanges(changes->devices)) emit changed(Field::devices);
    return;
  }
  devicesGeneration_ = generation;
  auto devices = parts_.devices();
  bool differ = devices.size() != devices_.size();
  for (size_t i = 0; !differ && i < devices.size(); ++i)
    differ = devices[i].id != devices_[i].id || devices[i].lastUsed != devices_[i].lastUsed;
  devices_ = std::move(devices);
  if (differ) emit changed(Field::devices);
}

bool HostModel::takeChanges(const std::vector<Pairings::Change>& changes) {
  bool differ = false;
  for (const auto& c : changes) {
    auto old = std::find_if(devices_.begin(), devices_.end(), [&](const Pairings::Device& d) { return d.id == c.id; });
    const bool was = old != devices_.end();
    if (was != c.device.has_value() || (was && old->lastUsed != c.device->lastUsed)) differ = true;
  }
  std::erase_if(devices_, [&](const Pairings::Device& d) {
    return std::any_of(changes.begin(), changes.end(), [&](const Pairings::Change& c) { return c.id == d.id; });
  });
  std::vector<const Pairings::Change*> present;
  for (const auto& c : changes)
    if (c.device) present.push_back(&c);
  std::sort(present.begin(), present.end(), [](auto* a, auto* b) { return a->index < b->index; });
  for (const auto* c : present)
    devices_.insert(devices_.begin() + long(std::min(c->index, devices_.size())), *c->device);
  return differ;
}

void HostModel::refreshPower() {
  assign(keepAwakeOnAC_, parts_.power->keepAwakeOnAC(), Field::keepAwakeOnAC);
  assign(onAC_, parts_.power->onAC(), Field::onAC);
}

void HostModel::setDevices(std::vector<Pairings::Device> devices) {
  devices_ = std::move(devices);
  emit changed(Field::devices);
}

void HostModel::probePermissions() {
  auto permissions = parts_.permissions->probe();
  assign(screenAllowed_, permissions.screen, Field::screenAllowed);
  assign(inputAllowed_, permissions.input, Field::inputAllowed);
}

void HostModel::cleanUpBeforeExit() {
  // Nothing else is stopped: the listener, the session, the assertions and the timers end with
  // the process.
  parts_.releaseCurtain();
  if (parts_.releaseInput) parts_.releaseInput();
  // Entries the server posted before the quit, whose tasks may never run now, then the file.
  if (setup_.server) setup_.server->deliverRecords();
  parts_.flushHistory();
  // A token login's last use, written after its answer.
  Pairings::flushTouches();
  hostLog("終了します");
  Log::flush();
}

}  // namespace LH
