/*
 * Gives TURN tests the server's view of the wire. readStun and readChannelData parse raw datagrams
 * into StunSeen and ChannelSeen, which keep every attribute in order. answer, refuse and
 * dataIndication build the replies a server would send back. TurnTap relays UDP on loopback
 * between a real client and server, and records each datagram in both directions under a lock it
 * shares with its polling thread. openFds and warmUpRelayQueue let a test compare descriptor
 * counts before and after.
 */
#pragma once
#include <dirent.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reachability/RelayContext.h"
#include "reachability/StunCodec.h"
#include "reachability/UdpSocket.h"

namespace LHTest {

// Counts the entries under /proc/self/fd, which include the directory's own open descriptor and
// the dot entries, so only the difference between two counts means anything; gives 0 if the
// directory cannot be opened.
inline size_t openFds() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// The relay queue's own descriptors (its poller and its timer) exist from its first socket and
// timer on: make them before counting what a test leaves behind.
inline void warmUpRelayQueue() {
  auto context = LH::RelayContext::shared();
  context->sync([&] {
    context->open("127.0.0.1", 9, {});
    context->after(LH::Duration::zero(), [] {});
  });
  // A second round trip through the queue lets the work queued by the first one run before the
  // caller starts counting.
  context->sync([] {});
}

// A STUN message as the TURN server reads it: requests and indications included, every
// attribute in order (repeats kept).
struct StunSeen {
  uint16_t type = 0;
  // The 12 bytes after the magic cookie (offsets 8 to 19), copied by answer and refuse so a reply
  // matches its request.
  LH::Bytes txid;
  std::vector<std::pair<uint16_t, LH::Bytes>> attrs;
  LH::Bytes raw;

  std::vector<uint16_t> order() const {
    std::vector<uint16_t> types;
    for (auto& a : attrs) types.push_back(a.first);
    return types;
  }
  // Returns the first attribute of that type only; count and order expose repeats.
  std::optional<LH::Bytes> find(uint16_t type) const {
    for (auto& a : attrs)
      if (a.first == type) return a.second;
    return std::nullopt;
  }
  size_t count(uint16_t type) const {
    size_t n = 0;
    for (auto& a : attrs) n += a.first == type;
    return n;
  }
  std::string text(uint16_t type) const { return LH::toString(find(type).value_or(LH::Bytes{})); }
  uint32_t lifetime() const {
    // An absent attribute, or one shorter than four bytes, reads as 0xFFFFFFFF; bytes 00 00 0E 10
    // read as 3600.
    auto v = find(LH::StunAttribute::lifetime).value_or(LH::Bytes(4, 0xFF));
    return v.size() < 4 ? 0xFFFFFFFF : uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
  }
  uint16_t channel() const {
    // An absent attribute reads as channel 0; otherwise the first two bytes are the number,
    // big-endian.
    auto v = find(LH::StunAttribute::channelNumber).value_or(LH::Bytes(2, 0));
    return uint16_t(v[0] << 8 | v[1]);
  }
  std::optional<std::pair<std::string, uint16_t>> peer() const {
    auto v = find(LH::StunAttribute::xorPeerAddress);
    return v ? LH::decodeXorAddress(*v) : std::nullopt;
  }
};

inline std::optional<StunSeen> readStun(const LH::Bytes& b) {
  // Rejects anything shorter than the 20-byte header, with either top type bit set (ChannelData
  // starts with 01), or without the magic cookie at bytes 4 to 7.
  if (b.size() < 20 || (b[0] & 0xC0) != 0 || std::memcmp(b.data() + 4, LH::stunCookie, 4) != 0) return std::nullopt;
  StunSeen s;
  s.type = uint16_t(b[0] << 8 | b[1]);
  s.txid.assign(b.begin() + 8, b.begin() + 20);
  s.raw = b;
  // The attribute area ends at the header's declared length or at the datagram's end, whichever
  // comes first.
  size_t end = std::min(b.size(), size_t(20 + (b[2] << 8 | b[3]))), at = 20;
  while (end - at >= 4) {
    uint16_t type = uint16_t(b[at] << 8 | b[at + 1]), length = uint16_t(b[at + 2] << 8 | b[at + 3]);
    // A value that would run past the end stops parsing; attributes read so far are kept.
    if (length > end - at - 4) break;
    s.attrs.push_back({type, LH::Bytes(b.begin() + long(at) + 4, b.begin() + long(at) + 4 + length)});
    // Values are padded to a multiple of four: a 5-byte value advances at by 4 + 8 = 12.
    at += 4 + ((length + 3u) & ~3u);
  }
  return s;
}

// ChannelData as the server reads it.
struct ChannelSeen {
  uint16_t channel = 0;
  LH::Bytes data;
};
inline std::optional<ChannelSeen> readChannelData(const LH::Bytes& b) {
  // ChannelData begins with the bits 01, which puts its channel number in 0x4000 to 0x7FFF.
  if (b.size() < 4 || (b[0] & 0xC0) != 0x40) return std::nullopt;
  size_t length = size_t(b[2] << 8 | b[3]);
  // The declared length must fit in the datagram; bytes past it, such as padding, are dropped.
  if (b.size() < 4 + length) return std::nullopt;
  return ChannelSeen{uint16_t(b[0] << 8 | b[1]), LH::Bytes(b.begin() + 4, b.begin() + 4 + long(length))};
}

inline LH::Bytes answer(const StunSeen& request, const LH::StunAttributes& attrs = {},
                        const std::optional<LH::Bytes>& key = std::nullopt) {
  // Setting 0x0100 turns a request type into its success response, e.g. 0x0003 into 0x0103; the
  // optional key goes to the encoder, as for a signed answer.
  return *LH::encodeStunMessage(uint16_t(request.type | 0x0100), request.txid, attrs, key);
}

inline LH::Bytes refuse(const StunSeen& request, int code, LH::StunAttributes attrs = {},
                        const std::optional<LH::Bytes>& key = std::nullopt) {
  // The ERROR-CODE value is two zero bytes, then the hundreds as class and the remainder as
  // number: 401 becomes 0, 0, 4, 1, placed before the other attributes.
  attrs.insert(attrs.begin(), {LH::StunAttribute::errorCode, {0, 0, uint8_t(code / 100), uint8_t(code % 100)}});
  // 0x0110 marks the error response class, e.g. 0x0003 becomes 0x0113.
  return *LH::encodeStunMessage(uint16_t(request.type | 0x0110), request.txid, attrs, key);
}

inline LH::Bytes dataIndication(const std::string& ip, uint16_t port, const LH::Bytes& data) {
  // Indications get a fresh transaction id and no key, since nothing answers them.
  return *LH::encodeStunMessage(LH::StunType::dataIndication, LH::newTransactionId(),
                                {{LH::StunAttribute::xorPeerAddress, *LH::encodeXorAddress(ip, port)},
                                 {LH::StunAttribute::data, data}});
}

// A UDP hop between a client and a TURN server that records what passes each way and can slip
// datagrams of its own in towards the client, as if they came from the server.
class TurnTap {
 public:
  struct Seen {
    bool toServer;
    LH::Bytes bytes;
  };

  // The thread starts in the body, after every member including both sockets is constructed.
  TurnTap(uint16_t serverPort) : serverPort_(serverPort) {
    thread_ = std::thread([this] { loop(); });
  }
  ~TurnTap() {
    // The loop sees stop_ between polls of at most 20 ms, so join returns shortly after.
    stop_ = true;
    thread_.join();
  }
  uint16_t port() { return front_.port(); }

  std::vector<Seen> seen() {
    std::lock_guard g(lock_);
    return seen_;
  }
  // STUN messages in one direction, in order.
  std::vector<StunSeen> stun(bool toServer) {
    std::vector<StunSeen> out;
    for (auto& s : seen())
      if (s.toServer == toServer)
        if (auto m = readStun(s.bytes)) out.push_back(*m);
    return out;
  }
  std::vector<StunSeen> requests(uint16_t type) {
    std::vector<StunSeen> out;
    for (auto& m : stun(true))
      if (m.type == type) out.push_back(m);
    return out;
  }
  // The answers that came back for a request.
  std::vector<StunSeen> answersTo(const StunSeen& request) {
    std::vector<StunSeen> out;
    for (auto& m : stun(false))
      if (m.txid == request.txid) out.push_back(m);
    return out;
  }
  std::vector<ChannelSeen> channelData(bool toServer) {
    std::vector<ChannelSeen> out;
    for (auto& s : seen())
      if (s.toServer == toServer)
        if (auto c = readChannelData(s.bytes)) out.push_back(*c);
    return out;
  }
  // Sends to the client from the tap's port; false before the client has spoken.
  bool inject(const LH::Bytes& bytes) {
    std::lock_guard g(lock_);
    // clientPort_ comes from the client's latest datagram; injected bytes go to it on 127.0.0.1.
    if (clientPort_ == 0) return false;
    front_.sendTo("127.0.0.1", clientPort_, bytes);
    return true;
  }

 private:
  void loop() {
    while (!stop_) {
      if (auto d = front_.receive(std::chrono::milliseconds(0))) {
        std::lock_guard g(lock_);
        clientPort_ = d->port;
        seen_.push_back({true, d->bytes});
        // Sent from back_, so the server's answers arrive on back_ and are picked up below.
        back_.sendTo("127.0.0.1", serverPort_, d->bytes);
        continue;
      }
      if (auto d = back_.receive(std::chrono::milliseconds(0))) {
        std::lock_guard g(lock_);
        seen_.push_back({false, d->bytes});
        // Server datagrams that arrive before the client has spoken are recorded but not
        // delivered.
        if (clientPort_) front_.sendTo("127.0.0.1", clientPort_, d->bytes);
        continue;
      }
      pollfd p[2] = {{front_.fd(), POLLIN, 0}, {back_.fd(), POLLIN, 0}};
      // Sleeps until either socket is readable or 20 ms pass, which bounds how long stop_ goes
      // unseen.
      poll(p, 2, 20);
    }
  }

  uint16_t serverPort_;
  UdpSocket front_, back_;
  std::mutex lock_;
  std::vector<Seen> seen_;
  uint16_t clientPort_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace LHTest
