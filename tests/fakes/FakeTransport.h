/*
 * Connections turn every send back into parsed frames the test can inspect, and either hold their
 * send completions or run them at once; the test plays the client through deliver and end. The
 * listener succeeds or fails on demand.
 */
#pragma once
// In-memory stand-ins for the listener and its connections, for the session server's own logic.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/Transport.h"
#include "wire/Protocol.h"

namespace LHTest {

class FakeConnection : public LH::Connection {
 public:
  explicit FakeConnection(std::optional<LH::PeerAddress> remote = LH::PeerAddress{"192.168.1.20", 50000})
      : remote_(std::move(remote)) {}
  std::optional<LH::PeerAddress> remote() const override { return remote_; }
  void send(LH::Bytes bytes, std::function<void()> completion) override {
    // The parser keeps any partial frame across sends, so a message split over two sends still
    // yields one frame.
    parser.append(bytes);
    while (auto f = parser.next()) frames.push_back(*f);
    completions.push_back(std::move(completion));
    if (autoComplete) completeAll();
  }
  void cancel() override { ++cancels; }

  // Feeds bytes as if the client had sent them (call on the server queue).
  void deliver(const LH::Bytes& bytes) {
    if (onData) onData(bytes.data(), bytes.size());
  }
  void end(std::optional<std::string> error = std::nullopt) {
    if (onEnded) onEnded(std::move(error));
  }
  void completeAll() {
    // Completions run from a fresh vector, so a completion that sends again adds to completions
    // without disturbing this loop.
    auto pendingCompletions = std::move(completions);
    completions.clear();
    for (auto& c : pendingCompletions)
      if (c) c();
  }
  bool cancelled() const { return cancels > 0; }
  std::vector<LH::MessageType> types() const {
    std::vector<LH::MessageType> out;
    for (auto& f : frames) out.push_back(f.type);
    return out;
  }

  std::vector<LH::Frame> frames;
  std::vector<std::function<void()>> completions;
  // Setting this to false holds completions until completeAll, to act out a slow peer.
  bool autoComplete = true;
  int cancels = 0;

 private:
  std::optional<LH::PeerAddress> remote_;
  LH::MessageParser parser;
};

class FakeListener : public LH::Listener {
 public:
  std::optional<std::string> listen(uint16_t port, const LH::TlsIdentity&) override {
    // A failed listen keeps the previous port, which is 0 before any listen succeeds.
    if (failWith) return failWith;
    port_ = port;
    return std::nullopt;
  }
  uint16_t port() const override { return port_; }
  std::optional<std::string> failWith;

 private:
  uint16_t port_ = 0;
};

}  // namespace LHTest
