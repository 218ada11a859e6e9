/*
 * Finds the public mapping of the listening port by running one query per server on the serial
 * "stun" queue; step moves to the next server only when a query ends with no mapping. Each Query
 * is kept alive by the closures and the time-out timer that hold it, while the listener's waiter
 * and the resend timer hold it only weakly. Name resolution runs on a detached thread that posts
 * its result back to the queue. finish runs its body once: it cancels both timers and removes the
 * waiter before calling done.
 */
#include "reachability/STUN.h"

#include <arpa/inet.h>

#include <cmath>
#include <thread>

#include "base/SerialQueue.h"
#include "reachability/NetInfo.h"
#include "reachability/OnceFlag.h"

namespace LH::STUN {
namespace {

// Every Query member is touched only from tasks on this one serial queue, so Query needs no locks.
SerialQueue& stunQueue() {
  // Never destroyed: a query's last handler may run at exit.
  static auto* queue = new SerialQueue("stun");
  return *queue;
}

// The first IPv4 address of the server's name, as text.
std::optional<std::string> resolveIPv4(const std::string& host) {
  // Gives nothing when the name does not resolve or the address cannot be written as text.
  auto address = NetInfo::resolveIPv4(host);
  char text[INET_ADDRSTRLEN];
  if (!address || !inet_ntop(AF_INET, &*address, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

// One query; every member is used on the "stun" queue only.
struct Query : std::enable_shared_from_this<Query> {
  std::shared_ptr<ListenerSocket> socket;
  Bytes transactionId = newTransactionId();
  OnceFlag once;
  // Set by finish so that a late start or resend does nothing once the query is over.
  bool ended = false;
  Done done;
  TimerRef timeout, resend;
  std::optional<uint64_t> waiter;

  void finish(std::optional<StunMapping> mapping) {
    // A reply, a failed send and the time-out can each reach finish; only the first to claim the
    // flag goes on.
    if (!once.claim()) return;
    ended = true;
    if (timeout) timeout->cancel();
    if (resend) resend->cancel();
    if (waiter) socket->removeWaiter(*waiter);
    // Moving done out empties the stored function, so the Query stops holding the caller's closure
    // even while the callback runs.
    auto callback = std::move(done);
    if (callback) callback(std::move(mapping));
  }

  void start(const Quic::Address& server) {
    // The time-out may already have ended the query while the name was being resolved.
    if (ended) return;
    std::weak_ptr<Query> weak = weak_from_this();
    // Weak capture: the listener's waiter must not keep a finished query alive.
    waiter = socket->addWaiter(server, transactionId, [weak](const Bytes& datagram) {
      // On the listener's queue: read and decide on the query's own.
      stunQueue().post([weak, datagram] {
        if (auto q = weak.lock()) q->finish(parseResponse(datagram, q->transactionId));
      });
    });
    Bytes request = bindingRequest(transactionId);
    if (!socket->send(server, request)) {
      finish(std::nullopt);
      return;
    }
    // Exactly one resend, with the same bytes and transaction id; finish cancels it if an answer
    // comes first.
    resend = stunQueue().after(seconds(0.4), [weak, server, request] {
      auto q = weak.lock();
      if (q && !q->ended) q->socket->send(server, request);
    });
  }
};

// The server list is shared through its pointer, so every chained callback indexes the same vector
// without copying it.
void step(std::shared_ptr<ListenerSocket> socket, double timeout, std::shared_ptr<std::vector<Server>> servers,
          size_t index, Done done) {
  if (index >= servers->size()) {
    done(std::nullopt);
    return;
  }
  const Server& server = (*servers)[index];
  queryOne(socket, server.host, server.port, timeout,
           [socket, timeout, servers, index, done](std::optional<StunMapping> mapping) {
             // No mapping, whether from a time-out, a failed send or an unusable reply, moves on
             // to index + 1; past the last server, done gets nothing.
             if (mapping) done(std::move(mapping));
             else step(socket, timeout, servers, index + 1, done);
           });
}

}  // namespace

const std::vector<Server>& builtInServers() {
  static const std::vector<Server> servers{
      {"stun.l.google.com", 19302}, {"stun.cloudflare.com", 3478}, {"stun1.l.google.com", 19302}};
  return servers;
}

void discover(std::shared_ptr<ListenerSocket> socket, double timeout, Done done, std::vector<Server> servers) {
  // A port of 0 is read as no listening port.
  if (!socket || socket->port() == 0) servers.clear();  // nothing to send from: none at once
  auto list = std::make_shared<std::vector<Server>>(std::move(servers));
  stunQueue().post([socket, timeout, list, done = std::move(done)] { step(socket, timeout, list, 0, done); });
}

void queryOne(std::shared_ptr<ListenerSocket> socket, const std::string& host, uint16_t port, double timeout,
              Done done) {
  auto query = std::make_shared<Query>();
  query->socket = std::move(socket);
  query->done = std::move(done);
  // NaN and negative time-outs end at once; a day is as long as any caller means.
  double wait = std::isnan(timeout) ? 0 : std::clamp(timeout, 0.0, 86400.0);
  stunQueue().post([query, host, port, wait] {
    if (!query->socket || query->socket->port() == 0) {
      query->finish(std::nullopt);
      return;
    }
    // The timer holds the query strongly, which keeps it alive until the timer fires or finish
    // cancels it.
    query->timeout = stunQueue().after(seconds(wait), [query] { query->finish(std::nullopt); });
    try {
      // The detached thread keeps the query alive until resolution returns, even if the time-out
      // has already ended it.
      std::thread([query, host, port] {
        auto ip = resolveIPv4(host);
        stunQueue().post([query, ip, port] {
          if (ip) query->start(Quic::Address{*ip, port});
          else query->finish(std::nullopt);
        });
      }).detach();
    } catch (const std::system_error&) {
      query->finish(std::nullopt);
    }
  });
}

}  // namespace LH::STUN
