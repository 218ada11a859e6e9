/*
 * Provides a real QUIC listener for the reachability tests, along with a blocking wrapper around
 * STUN discovery. `RealListener` initialises its queue, identity, socket and listener in member
 * order, then attaches the socket to the listener before listening on a free port. `discoverNow`
 * turns the callback of `STUN::discover` into a plain return value by waiting on a promise.
 */
#pragma once
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>

#include "base/SerialQueue.h"
#include "peers/QuicTestIdentity.h"
#include "reachability/ListenerSocket.h"
#include "reachability/STUN.h"
#include "session/QuicListener.h"

namespace LHTest {

// The session's real QUIC listener on a free port, its socket shared with reachability.
struct RealListener {
  // The members are already initialised when this body runs, so the listener exists before the
  // socket is attached to it.
  RealListener() {
    socket->attach(*listener);
    // Port 0 lets the system pick a free port. The error is stored instead of asserted, so the
    // tests can check it in their own SetUp.
    listenError = listener->listen(0, LH::TlsIdentity{identity.certificateDer, identity.key});
  }
  // The port the listener actually bound, which is known only after `listen`.
  uint16_t port() const { return listener->port(); }

  LH::SerialQueue queue{"server"};
  QuicTestIdentity identity = makeQuicTestIdentity();
  std::shared_ptr<LH::ListenerSocket> socket = LH::ListenerSocket::make();
  // Declared after `queue`, which it is constructed with, so the queue already exists at that
  // point.
  std::unique_ptr<LH::QuicListener> listener = std::make_unique<LH::QuicListener>(queue);
  // Stays empty when `listen` succeeded.
  std::optional<std::string> listenError;
};

// Runs discover and waits for its answer.
inline std::optional<LH::StunMapping> discoverNow(std::shared_ptr<LH::ListenerSocket> socket, double timeout,
                                                  std::vector<LH::STUN::Server> servers) {
  // The promise sits in a `shared_ptr` so that the copy captured by the callback keeps it alive
  // for as long as discover holds the callback.
  auto done = std::make_shared<std::promise<std::optional<LH::StunMapping>>>();
  auto result = done->get_future();
  LH::STUN::discover(socket, timeout, [done](std::optional<LH::StunMapping> m) { done->set_value(m); },
                     std::move(servers));
  // Blocks the calling thread until discover has delivered its result through the callback.
  return result.get();
}

}  // namespace LHTest
