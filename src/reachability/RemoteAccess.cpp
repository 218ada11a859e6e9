/*
 * Drives the host's remote-access loop on the main thread. restart starts a numbered loop, and
 * each pass of it rechecks the STUN mapping when due, re-registers when due, then long-polls the
 * rendezvous server. Each connect request the poll returns gets punches, a relay permission and an
 * ack, and then the loop passes again. Every asynchronous completion is wrapped by whileCurrent or
 * checks the loop number, so after a restart, or once the controller is gone, callbacks of the
 * older loop write nothing. Posts go through send, which first waits for the credentials that
 * withCredentials reads. Registration codes are posted outside the loop, so a restart leaves them
 * running.
 */
#include "reachability/RemoteAccess.h"

#include <algorithm>
#include <chrono>

#include "base/Log.h"
#include "base/SerialQueue.h"
#include "base/Settings.h"
#include "base/Unicode.h"
#include "platform/HostName.h"
#include "reachability/Grant.h"
#include "reachability/ListenerSocket.h"
#include "reachability/NetInfo.h"
#include "reachability/PeerText.h"
#include "reachability/Punch.h"
#include "reachability/STUN.h"
#include "reachability/Trim.h"
#include "session/Invite.h"
#include "session/Pairings.h"

namespace LH {
namespace {

// Puts the separator only between parts: {"a","b"} with "," gives "a,b", and an empty list gives
// "".
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

// Only for a reply that holds a Failure; std::get throws on a Json reply, so callers test failed
// first.
std::string description(const RemoteAccess::Reply& reply) {
  return std::get<Rendezvous::Failure>(reply).description;
}

bool failed(const RemoteAccess::Reply& reply) { return std::holds_alternative<Rendezvous::Failure>(reply); }

// Leading and trailing blanks and line breaks removed.
std::string trimmed(const std::string& text) {
  std::string out(trim(text));
  // Full-width spaces count as white space too.
  const std::string wide = "\u3000";
  while (out.size() >= wide.size() && out.compare(0, wide.size(), wide) == 0) out.erase(0, wide.size());
  while (out.size() >= wide.size() && out.compare(out.size() - wide.size(), wide.size(), wide) == 0)
    out.erase(out.size() - wide.size());
  // Repeats until a pass changes nothing, because blanks and full-width spaces may alternate: a
  // blank inside full-width spaces is exposed only after they are stripped, so the next pass
  // removes it.
  return out == text ? out : trimmed(out);
}

}  // namespace

std::shared_ptr<RemoteAccess> RemoteAccess::make(Ports ports) {
  // The constructor is private, so make_shared cannot reach it; owning the object through a
  // shared_ptr from the start is what lets weak_from_this in the callbacks work.
  return std::shared_ptr<RemoteAccess>(new RemoteAccess(std::move(ports)));
}

// The identifiers are read at the first request, not here: the secret store may be slow to
// answer, and nothing is asked of it while remote access is off.
RemoteAccess::RemoteAccess(Ports ports) : p_(std::move(ports)) {}

RemoteAccess::~RemoteAccess() {
  // Cancels the timer and every call of the loop and of registration codes; their completions hold
  // only weak references, so they find nothing to write to.
  if (timer_) timer_->cancel();
  for (auto* calls : {&calls_, &inviteCalls_})
    for (auto& call : *calls)
      if (call) call->cancel();
}

void RemoteAccess::changed() {
  if (onChange_) onChange_();
}

void RemoteAccess::setFingerprint(const std::string& fingerprint) {
  fingerprint_ = fingerprint;
  changed();
}

void RemoteAccess::start(uint16_t port) {
  port_ = port;
  // The relay is made once, for the port of the first start; a later start with another port keeps
  // it.
  if (!relayMade_) {
    relayMade_ = true;
    if (p_.makeRelay) relay_ = p_.makeRelay(port);
  }
  if (!watch_ && p_.network) {
    std::weak_ptr<RemoteAccess> weak = weak_from_this();
    MainThread* main = p_.main;
    // The change is posted to the main thread, and the weak reference makes it do nothing once the
    // controller is gone.
    watch_ = p_.network->watch([weak, main] {
      main->post([weak] {
        if (auto self = weak.lock()) self->networkChanged();
      });
    });
  }
  restart();
}

void RemoteAccess::networkChanged() {
  // The flag makes the next registration run at once, whatever registerEvery says.
  networkChanged_ = true;
  // Another network may have another router behind it.
  if (p_.forgetControl) p_.forgetControl();
}

void RemoteAccess::restart() {
  // Bumping the number leaves every pending completion of the old loop silent; the atomic copy is
  // what the relay's thread compares against.
  ++loop_;
  liveLoop_->store(loop_);
  running_ = false;
  if (timer_) timer_->cancel();
  timer_.reset();
  // Only calls of the loop are cancelled; inviteCalls_ are left running.
  for (auto& call : calls_)
    if (call) call->cancel();
  calls_.clear();
  std::string url = rendezvousURLSetting();
  if (url.empty()) {
    status_ = switchedOff;
    routes_.clear();
    // An error of the switched-off service must not come back when it is switched on again.
    lastError_.reset();
    changed();
    return;
  }
  running_ = true;
  uint64_t loop = loop_;
  // Setting lastStun_ to now skips the STUN recheck on the first pass, where registerNow asks STUN
  // itself; clearing lastRegister_ forces that registration.
  lastStun_ = p_.clock->now();
  lastRegister_.reset();
  // Posted rather than called, so restart returns before any network work starts.
  p_.main->post(whileCurrent(loop, [loop, url](RemoteAccess& self) { self.pass(loop, url); }));
}

void RemoteAccess::setServer(const std::string& text) {
  // Stored trimmed, so blanks and full-width spaces around a pasted URL are not kept.
  Settings::shared().set("rendezvousURL", trimmed(text));
  restart();
}

void RemoteAccess::withCredentials(std::function<void()> next) {
  // Credentials count as known only once hostSecret_ is non-empty; an empty secret from a failed
  // read keeps this false, so the next request reads again.
  if (!hostSecret_.empty()) return next();
  credentialWaiters_.push_back(std::move(next));
  // A waiter added while a read is under way only queues; the first waiter starts the one read
  // they all share.
  if (credentialWaiters_.size() > 1) return;  // a read is under way
  std::weak_ptr<RemoteAccess> weak = weak_from_this();
  p_.credentials([weak](std::string hostId, std::string hostSecret) {
    auto self = weak.lock();
    if (!self) return;
    // An empty hostId keeps any earlier one.
    if (!hostId.empty()) self->hostId_ = std::move(hostId);
    self->hostSecret_ = std::move(hostSecret);
    // The list is emptied before the waiters run, so a waiter that calls withCredentials again
    // with the secret still empty starts a fresh read instead of queueing behind one already done.
    auto waiters = std::move(self->credentialWaiters_);
    self->credentialWaiters_.clear();
    for (auto& waiter : waiters) waiter();
  });
}

void RemoteAccess::send(uint64_t loop, const std::string& url, Json body, std::function<void(Reply)> done) {
  std::weak_ptr<RemoteAccess> weak = weak_from_this();
  withCredentials([weak, loop, url, body = std::move(body), done = std::move(done)]() mutable {
    auto self = weak.lock();
    // Loop 0 marks a registration code, which skips the loop check.
    if (!self || (loop && !self->current(loop))) return;
    // Without a credential the server could only refuse: nothing leaves the host, and the
    // failure says what is missing.
    if (self->hostSecret_.empty()) return done(Rendezvous::Failure{std::nullopt, noSecret});
    // The credentials are added here, after the read, so callers build bodies without them.
    body["hostId"] = self->hostId_;
    body["hostSecret"] = self->hostSecret_;
    auto call = self->p_.post(url, body, std::move(done));
    auto& calls = loop ? self->calls_ : self->inviteCalls_;
    // Calls no longer held by anyone but this list are dropped, so the lists do not grow with
    // every post.
    std::erase_if(calls, [](const Rendezvous::CallRef& c) { return !c || c.use_count() == 1; });
    if (call) calls.push_back(call);
  });
}

void RemoteAccess::pause(uint64_t loop, double seconds, Next next) {
  // One timer at a time: a new pause replaces timer_, which restart and the destructor cancel.
  timer_ = p_.main->after(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)),
                          whileCurrent(loop, [next = std::move(next)](RemoteAccess&) { next(); }));
}

void RemoteAccess::pass(uint64_t loop, std::string url) {
  if (!current(loop)) return;
  double now = p_.clock->now();
  // Rechecked only when a hole-punch mapping was registered and more than stunRecheck (15 s) has
  // passed; example: last check at 100 s, now 116 s, so it rechecks.
  if (registeredV4_ && now - lastStun_ > stunRecheck) {
    lastStun_ = now;
    p_.stun(port_, stunTimeout,
            whileCurrent(loop, [loop, url](RemoteAccess& self, std::optional<StunMapping> mapping) {
              // A failed STUN (no mapping) is not taken as a change; a different address or port,
              // e.g. 50000 becoming 50012, forces a re-registration.
              if (mapping && self.registeredV4_ && !(*mapping == *self.registeredV4_)) {
                hostLog("外から見た番号が変わりました（" + std::to_string(self.registeredV4_->port) + " → " +
                        std::to_string(mapping->port) + "）。登録し直します");
                self.networkChanged_ = true;
              }
              self.registration(loop, url);
            }));
    return;
  }
  registration(loop, url);
}

void RemoteAccess::registration(uint64_t loop, std::string url) {
  double now = p_.clock->now();
  // Registers when this loop has not registered yet, when the last registration is more than
  // registerEvery (300 s) old, or after a network or mapping change; the flag is cleared before
  // the attempt.
  if (!lastRegister_ || now - *lastRegister_ > registerEvery || networkChanged_) {
    networkChanged_ = false;
    registerNow(loop, url, whileCurrent(loop, [loop, url](RemoteAccess& self, bool ok) {
                  if (ok) {
                    self.lastRegister_ = self.p_.clock->now();
                    self.poll(loop, url);
                  } else {
                    // After a failed registration the pass starts over after failedRegisterPause
                    // (15 s).
                    self.pause(loop, failedRegisterPause,
                               self.whileCurrent(loop, [loop, url](RemoteAccess& s) { s.pass(loop, url); }));
                  }
                }));
    return;
  }
  poll(loop, url);
}

void RemoteAccess::poll(uint64_t loop, std::string url) {
  // The time the poll went out, so an empty reply can tell how long the server took.
  double started = p_.clock->now();
  send(loop, url, Json{{"action", "poll"}, {"wait", pollWait}}, whileCurrent(loop, [loop, url, started](RemoteAccess& self, Reply reply) {
    Next again = self.whileCurrent(loop, [loop, url](RemoteAccess& s) { s.pass(loop, url); });
    Rendezvous::Result<Rendezvous::PollReply> decoded =
        failed(reply) ? Rendezvous::Result<Rendezvous::PollReply>(std::get<Rendezvous::Failure>(reply))
                      : Rendezvous::decodePollReply(std::get<Json>(reply));
    if (auto* failure = std::get_if<Rendezvous::Failure>(&decoded)) {
      self.lastError_ = failure->description;
      hostLog("待ち合わせサーバー: " + peerText(*self.lastError_));
      self.changed();
      self.pause(loop, failedPollPause, self.whileCurrent(loop, [loop, url](RemoteAccess& s) {
        // Clearing lastRegister_ makes the pass after a failed poll register again before polling.
        s.lastRegister_.reset();
        s.pass(loop, url);
      }));
      return;
    }
    auto requests = std::get<Rendezvous::PollReply>(std::move(decoded)).requests;
    // Example: 7 requests in one reply, so the first 4 are answered and the other 3 are left.
    if (requests.size() > maxRequestsPerPoll) {
      hostLog("接続要求が多すぎます（" + std::to_string(requests.size()) + " 件）。先の " +
              std::to_string(maxRequestsPerPoll) + " 件に応じます");
      requests.resize(maxRequestsPerPoll);
    }
    if (requests.empty()) {
      // A server that answers at once would otherwise be asked again and again without pause.
      double waited = self.p_.clock->now() - started;
      // Example: an empty reply after 0.3 s pauses 0.7 s before the next pass.
      if (waited < minPollSpacing) {
        self.pause(loop, minPollSpacing - waited, again);
        return;
      }
      self.p_.main->post(self.whileCurrent(loop, [again](RemoteAccess&) { again(); }));
      return;
    }
    self.answerAll(loop, url, std::move(requests), 0, again);
  }));
}

void RemoteAccess::answerAll(uint64_t loop, std::string url, std::vector<Rendezvous::Request> requests, size_t index,
                             Next done) {
  if (!current(loop)) return;
  // Ends the chain: done runs after the last answer, or at once for an empty list.
  if (index >= requests.size()) {
    done();
    return;
  }
  // A copy: requests is moved into the completion built in the same call, so a reference into it
  // could be left dangling.
  Rendezvous::Request request = requests[index];
  answer(loop, url, request,
         whileCurrent(loop, [loop, url, requests = std::move(requests), index, done = std::move(done)](
                                RemoteAccess& self) mutable {
           self.answerAll(loop, url, std::move(requests), index + 1, std::move(done));
         }));
}

void RemoteAccess::answer(uint64_t loop, std::string url, const Rendezvous::Request& request, Next done) {
  std::vector<std::string> kinds;
  // The log shows only kinds, with the port for STUN ones, e.g. "v6,stun:50012".
  for (auto& c : request.candidates) kinds.push_back(c.kind == "stun" ? "stun:" + std::to_string(c.port) : c.kind);
  hostLog("接続要求を受け取りました（候補: " + peerText(joined(kinds, ",")) + "）");
  std::vector<Candidate> targets;
  // LAN and relay candidates are not punched at.
  for (auto& c : request.candidates)
    if (c.kind != "lan" && c.kind != "relay") targets.push_back(c);
  p_.punch(port_, targets, punchSpread);
  // The punches go out three times: now, after 1 s and after 2 s.
  if (p_.punchLater) {
    p_.punchLater(1, port_, targets, punchSpread);
    p_.punchLater(2, port_, targets, punchSpread);
  }
  auto ack = whileCurrent(loop, [loop, url, reqId = request.reqId, done = std::move(done)](RemoteAccess& self) mutable {
    // The ack goes out ackDelay (0.45 s) later; its reply is ignored, and done runs whatever it
    // says.
    self.pause(loop, ackDelay,
               self.whileCurrent(loop, [loop, url, reqId, done = std::move(done)](RemoteAccess& s) mutable {
                 s.send(loop, url, Json{{"action", "ack"}, {"reqId", reqId}},
                        s.whileCurrent(loop, [done = std::move(done)](RemoteAccess&, Reply) { done(); }));
               }));
  });
  if (relay_) {
    std::vector<std::string> ips;
    for (auto& c : request.candidates)
      if (!c.isIPv6() && c.kind != "lan") ips.push_back(c.ip);
    if (request.observedIp) ips.push_back(*request.observedIp);
    // Whichever comes first, the permission's outcome or the time limit, lets the answer go on:
    // a completion that never comes must not stop the loop.
    auto pending = std::make_shared<Next>(std::move(ack));
    auto goOn = [pending] {
      // std::exchange empties the shared slot, so the ack runs once even when both the permission
      // and the time limit fire.
      if (auto next = std::exchange(*pending, nullptr)) next();
    };
    // This timer is not timer_, so restart does not cancel it; whileCurrent keeps it silent for an
    // old loop.
    p_.main->after(seconds(permitWait), whileCurrent(loop, [pending, goOn](RemoteAccess&) {
                     if (!*pending) return;
                     hostLog("中継サーバーの許可を待ちきれないまま応答します");
                     goOn();
                   }));
    relay_->permit(ips, goOn);
  } else {
    ack();
  }
}

void RemoteAccess::registerNow(uint64_t loop, std::string url, std::function<void(bool)> done) {
  struct Gathered {
    std::vector<Candidate> candidates;
    std::vector<std::string> labels;
  };
  // Shared by the chain of UPnP, then STUN, then relay, then the register post; each step appends
  // candidates and labels.
  auto g = std::make_shared<Gathered>();
  g->candidates = p_.localCandidates(port_);
  if (std::any_of(g->candidates.begin(), g->candidates.end(), [](const Candidate& c) { return c.kind == "v6"; }))
    g->labels.push_back("IPv6");
  std::weak_ptr<RemoteAccess> weak = weak_from_this();
  // Each step's completion goes on only while the controller lives and loop is still current.
  auto alive = [weak, loop]() -> std::shared_ptr<RemoteAccess> {
    auto self = weak.lock();
    return self && self->current(loop) ? self : nullptr;
  };

  auto finish = [alive, g, url, done](RemoteAccess& self) {
    Json body{{"action", "register"},
              {"lookupKey", Pairings::storedRandom("lookupKey")},
              {"name", Unicode::prefixGraphemes(self.p_.hostName ? self.p_.hostName() : hostDisplayName(), 100)},
              {"candidates", Rendezvous::candidateDicts(g->candidates)}};
    self.send(self.loop_, url, body, [alive, g, done](Reply reply) {
      auto s = alive();
      if (!s) return;
      if (failed(reply)) {
        s->lastError_ = description(reply);
        s->status_ = registerFailed;
        hostLog("登録できません: " + peerText(*s->lastError_));
        s->changed();
        done(false);
        return;
      }
      s->routes_ = g->labels;
      s->lastError_.reset();
      // Labels name the ways in found, and LAN candidates add none, so a host with only LAN
      // candidates gets noRoute; example: {"IPv6","ホールパンチ"} is joined with "・".
      s->status_ = g->labels.empty() ? std::string(noRoute) : "外出先から接続できます（" + joined(g->labels, "・") + "）";
      std::vector<std::string> kinds;
      for (auto& c : g->candidates) kinds.push_back(c.kind == "v4pub" ? "v4pub:" + std::to_string(c.port) : c.kind);
      hostLog("待ち合わせサーバーに登録しました: " + joined(kinds, ","));
      s->changed();
      done(true);
    });
  };

  auto relayStep = [alive, g, url, finish](RemoteAccess& self) {
    if (!self.relay_) return finish(self);
    auto existing = self.relay_->relayCandidate();
    // An allocation that needs no renewal is reused without asking the server for TURN
    // credentials.
    if (!self.relay_->needsRenewal()) {
      if (existing) {
        g->candidates.push_back(*existing);
        g->labels.push_back("中継");
      }
      return finish(self);
    }
    self.send(self.loop_, url, Json{{"action", "turn"}}, [alive, g, finish](Reply reply) {
      auto s = alive();
      if (!s) return;
      Rendezvous::Result<TurnCredentials> creds =
          failed(reply) ? Rendezvous::Result<TurnCredentials>(std::get<Rendezvous::Failure>(reply))
                        : Rendezvous::decodeTurnCredentials(std::get<Json>(reply));
      // Without credentials, or with the relay gone, registration goes on without a relay
      // candidate rather than failing.
      if (!std::holds_alternative<TurnCredentials>(creds) || !s->relay_) return finish(*s);
      // An allocation that outlives its loop must not replace the one a newer loop registered.
      auto wanted = [live = s->liveLoop_, loop = s->loop_] { return live->load() == loop; };
      s->relay_->start(std::get<TurnCredentials>(creds), wanted, [alive, g, finish](std::optional<Candidate> candidate) {
        auto s2 = alive();
        if (!s2) return;
        if (candidate) {
          g->candidates.push_back(*candidate);
          g->labels.push_back("中継");
        }
        finish(*s2);
      });
    });
  };

  auto stunStep = [alive, g, relayStep](RemoteAccess& self) {
    // Cleared first, so a failed STUN leaves no old mapping for pass to compare against.
    self.registeredV4_.reset();
    self.p_.stun(self.port_, stunTimeout, [alive, g, relayStep](std::optional<StunMapping> mapping) {
      auto s = alive();
      if (!s) return;
      if (mapping) {
        g->candidates.push_back(Candidate{"v4pub", mapping->ip, mapping->port});
        s->registeredV4_ = mapping;
        g->labels.push_back("ホールパンチ");
      }
      relayStep(*s);
    });
  };

  auto lan = std::find_if(g->candidates.begin(), g->candidates.end(), [](const Candidate& c) { return c.kind == "lan"; });
  // Without a LAN address or an openPort function, UPnP is skipped.
  if (lan == g->candidates.end() || !p_.openPort) return stunStep(*this);
  p_.openPort(port_, lan->ip, [alive, g, stunStep](std::optional<UPnP::Mapping> mapping) {
    auto s = alive();
    if (!s) return;
    // Only an address the internet can reach is a way in (a private, shared or loopback one is not).
    if (mapping && mapping->externalIP && UPnP::isPublicIPv4(*mapping->externalIP) &&
        !NetInfo::isPrivateIPv4(*mapping->externalIP)) {
      g->candidates.push_back(Candidate{"upnp", *mapping->externalIP, mapping->port});
      g->labels.push_back("ルーターのポート開放");
    }
    stunStep(*s);
  });
}

void RemoteAccess::createInvite() {
  // An earlier error is cleared, and shown as cleared, before the new attempt.
  inviteError_.reset();
  changed();
  std::string url = rendezvousURLSetting();
  // A code needs both a server and a fingerprint.
  if (url.empty() || fingerprint_.empty()) {
    inviteError_ = unconfigured;
    changed();
    return;
  }
  // The code's info carries hostId: read first. A code is made apart from the loop, so a
  // restart does not cancel it.
  std::weak_ptr<RemoteAccess> weak = weak_from_this();
  withCredentials([weak, url] {
    auto self = weak.lock();
    if (!self) return;
    if (self->hostSecret_.empty()) {
      self->inviteError_ = noSecret;
      self->changed();
      return;
    }
    self->postInvite(url);
  });
}

void RemoteAccess::postInvite(const std::string& url) {
  std::string code = Invite::newCode();
  InviteInfo info{hostId_, Pairings::storedRandom("lookupKey"), fingerprint_,
                  p_.hostName ? p_.hostName() : hostDisplayName(), url};
  // The info is sealed with the code; the server gets the blob and the code's lookup hash, never
  // the code itself.
  auto blob = Invite::seal(info, code);
  // When sealing fails, nothing is posted and no error is set.
  if (!blob) return;
  std::string hash = Invite::lookupHash(code);
  std::weak_ptr<RemoteAccess> weak = weak_from_this();
  // Loop 0 puts the call in inviteCalls_, which only the destructor cancels.
  send(0, url, Json{{"action", "invite"}, {"inviteHash", hash}, {"blob", *blob}, {"ttl", 1800}},
       [weak, code, hash](Reply reply) {
         auto self = weak.lock();
         if (!self) return;
         if (failed(reply)) {
           self->inviteError_ = description(reply);
           self->changed();
           return;
         }
         double expires = self->p_.clock->now() + Invite::lifetime;
         {
           // The hash and expiry are written to settings under the pairings lock.
           std::lock_guard g(Pairings::lock());
           Settings::shared().update([&](Json& root) {
             root["inviteHash"] = hash;
             root["inviteExpires"] = expires;
             return true;
           });
         }
         // The code itself is kept only in memory; settings keep just its hash.
         self->invite_ = Invitation{code, expires};
         hostLog("外出先から登録するコードを作りました（30分有効）");
         self->changed();
       });
}

void RemoteAccess::inviteRedeemed() {
  // Only the shown code is cleared; the stored hash and expiry stay in settings.
  invite_.reset();
  changed();
}

}  // namespace LH
