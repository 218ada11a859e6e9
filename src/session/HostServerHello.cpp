// Authentication of a hello: a paired token, the six-digit code with its lockout, or a
// single-use registration code; every outcome answered and recorded.
#include <algorithm>

#include "base/Crypto.h"
#include "base/Log.h"
#include "base/MainThread.h"
#include "base/Unicode.h"
#include "records/Records.h"
#include "session/HostServer.h"
#include "session/Invite.h"
#include "session/Pairings.h"

namespace LH {

namespace {
const char* const kRevokedText = "この iPhone のペアリングが解除されています。接続コードで、もう一度つないでください";
const char* const kBadInviteText =
    "この登録用コードは使用済みか期限切れです。登録済みなら、一覧のこの PC を押してつないでください";
const char* const kWrongCodeText = "接続コードが違います";
const char* const kUnsavedText = "この PC が設定を保存できないため、端末を登録できません";

Bytes ackPayload(const HelloAck& ack) {
  try {
    return toBytes(ack.jsonText());
  } catch (const Json::exception&) {
    return {};  // text that is not UTF-8: the answer goes out empty rather than not at all
  }
}

std::string lockoutText(int64_t seconds) {
  int64_t minutes = seconds < 60 ? 1 : seconds / 60;
  return "接続コードの間違いが続いたため、しばらく受け付けません（約" + std::to_string(minutes) +
         "分後にもう一度試してください）";
}
}  // namespace

void HostServer::record(const std::string& kind, const std::string& label, const std::string& route) {
  if (!ports_.record) return;
  {
    std::lock_guard g(records_->lock);
    records_->waiting.push_back({kind, label, route});
  }
  // Each task delivers whatever waits, so entries keep their order; the quit path delivers the
  // ones whose task has not run yet.
  MainThread::shared().post([records = records_] { records->deliver(); });
}

void HostServer::deliverRecords() { records_->deliver(); }

void HostServer::Records::deliver() {
  for (;;) {
    Entry entry;
    {
      std::lock_guard g(lock);
      if (waiting.empty()) return;
      entry = std::move(waiting.front());
      waiting.pop_front();
    }
    record(entry.kind, entry.label, entry.route);
  }
}

void HostServer::refuse(const std::shared_ptr<Connection>& connection, const std::string& text,
                        const std::string& hostName) {
  HelloAck ack{false, text, hostName, std::nullopt};
  connection->closing = true;
  forget(connection);
  // The completion keeps the connection: once refused, nothing else here holds it, and without
  // the cancel the client would wait for the idle time-out.
  connection->send(Message::frame(MessageType::helloAck, ackPayload(ack)), [connection] { connection->cancel(); });
}

void HostServer::hello(const std::shared_ptr<Connection>& connection, const Bytes& payload) {
  auto decoded = Hello::decode(payload);
  if (!decoded) {
    dropPending(connection);
    return;
  }
  Hello h = std::move(*decoded);  // the name already cut to its limits
  const std::string hostName = ports_.hostName ? ports_.hostName() : std::string();
  const bool paired = h.token && Pairings::isPaired(*h.token);
  const std::string route = ports_.route ? ports_.route(connection->remote()) : std::string();
  const std::string label = deviceLabel(h.deviceName, h.deviceId);

  // A paired device is let in even while wrong codes are locked out.
  if (paired) {
    adopt(connection, h.deviceId, h.deviceName);
    authenticated_ = true;
    succeed(connection, h, "connected", *h.token, label, route, hostName);
    // After the answer: with thousands of pairings the write would cost more than the login.
    Pairings::touchLater(*h.token, h.deviceName, h.deviceId);
    return;
  }
  if (auto seconds = guard_.remainingLockSeconds()) {
    strangerLine("接続コードの間違いが続いたため、コードでの接続を止めています（残り" + std::to_string(*seconds) + "秒）");
    record("lockedOut", label, route);
    refuse(connection, lockoutText(*seconds), hostName);
    return;
  }
  bool match = !h.code.empty() && Crypto::constantTimeEqual(h.code, code_);
  const bool inviteShaped = Invite::isValidCode(h.code);
  if (!match && inviteShaped) match = Pairings::redeemInvite(h.code);
  if (!h.code.empty()) {
    if (match) {
      guard_.reset();
    } else {
      guard_.recordFailure();
      if (guard_.remainingLockSeconds()) record("locked", label, route);
    }
  }
  if (match) {
    // A token whose pairing is not saved would be refused as revoked after the next start.
    std::string token = Pairings::add(h.deviceName, h.deviceId);
    if (token.empty()) return refuse(connection, kUnsavedText, hostName);
    adopt(connection, h.deviceId, h.deviceName);
    authenticated_ = true;
    succeed(connection, h, "registered", token, label, route, hostName);
    return;
  }
  std::string kind, text;
  if (h.token && h.code.empty()) {
    kind = "revoked";
    text = kRevokedText;
  } else if (inviteShaped) {
    kind = "badInvite";
    text = kBadInviteText;
  } else {
    kind = "wrongCode";
    text = kWrongCodeText;
  }
  record(kind, label, route);
  refuse(connection, text, hostName);
}

void HostServer::succeed(const std::shared_ptr<Connection>& connection, const Hello& h, const std::string& kind,
                         const std::string& token, const std::string& label, const std::string& route,
                         const std::string& hostName) {
  currentTokenHash_ = sha256Hex(token);
  record(kind, label, route);
  std::optional<PairingGrant> grant;
  if (ports_.grant) {
    auto make = ports_.grant;
    MainThread::shared().sync([&] { grant = make(token); });
  }
  HelloAck ack{true, std::nullopt, hostName, grant};
  connection->send(Message::frame(MessageType::helloAck, ackPayload(ack)), nullptr);
  raise({Event::Kind::connected, 0, h.deviceName});
  pushHostState();
  setChoices(h.afterDisconnectChoice(), double(h.graceChoice()));
  beginSession(h.wantsCursorShapes(), h.curtainOn(), h.qualityChoice(), h.screenLong, h.screenShort);
}

void HostServer::revoked(const std::vector<std::string>& tokenHashes) {
  std::weak_ptr<HostServer> weak = weak_from_this();
  queue_.post([weak, tokenHashes] {
    auto self = weak.lock();
    if (!self || !self->connection_ || !self->currentTokenHash_) return;
    if (std::find(tokenHashes.begin(), tokenHashes.end(), *self->currentTokenHash_) == tokenHashes.end()) return;
    hostLog("登録を外した端末の接続を閉じます");
    self->endSession(self->connection_, std::nullopt);
  });
}

}  // namespace LH
