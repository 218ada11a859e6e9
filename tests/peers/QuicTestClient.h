#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.h"
#include "wire/Protocol.h"

namespace LHTest {

// The project's QUIC client for tests: ngtcp2 + GnuTLS, the host's certificate pinned by the
// SHA-256 of its DER bytes (any other certificate, or a chain, is refused), one bidirectional
// stream carrying frames. Runs on its own thread; every method may be called from the test.
class QuicTestClient {
 public:
  using Ms = std::chrono::milliseconds;
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string pin;          // 64 hex characters
    std::string alpn = "lh1";
    bool parseFrames = true;  // off: only count received bytes (benchmarks)
    std::string source;       // the local address to send from; empty: the system's choice
    uint16_t sourcePort = 0;  // the local port; 0: the system's choice
    // As quic-go does: frames not yet taken with nextFrame/waitFor are gone once the host closes
    // the connection (a client that reads late loses them).
    bool dropUnreadOnClose = false;
  };

  QuicTestClient();
  ~QuicTestClient();
  QuicTestClient(const QuicTestClient&) = delete;
  QuicTestClient& operator=(const QuicTestClient&) = delete;

  // Handshake and open the stream; the reason on failure.
  std::optional<std::string> connect(const Options& options, Ms timeout = Ms(10000));

  void sendRaw(LH::Bytes bytes);
  void send(LH::MessageType type, const LH::Bytes& payload);
  void send(LH::MessageType type, std::string_view payload);

  // The next received frame in order, or nothing at the deadline.
  std::optional<LH::Frame> nextFrame(Ms timeout = Ms(10000));
  // Skips frames of other types.
  std::optional<LH::Frame> waitFor(LH::MessageType type, Ms timeout = Ms(10000));
  // Everything sent so far was acknowledged by the host.
  bool waitAcked(Ms timeout = Ms(10000));
  // The host finished its stream or the connection ended.
  bool waitClosed(Ms timeout = Ms(10000));
  bool waitBytes(uint64_t count, Ms timeout = Ms(10000));

  bool streamFinished() const;
  bool connectionClosed() const;
  // How the connection ended ("closed by the host (code 0x0)", "idle time-out", ...).
  std::string closeReason() const;
  bool parseFailed() const;
  uint64_t bytesReceived() const;
  std::string negotiatedAlpn() const;
  uint16_t localPort() const;
  // The host asked for address validation with a Retry, and the client followed it.
  bool retried() const;
  // From building the first Initial to the handshake's completion (client set-up left out).
  std::chrono::microseconds handshakeTime() const;

  // Stops giving the host flow-control credit, as an app that stops reading its stream: the host
  // soon cannot send more. Frames already received stay readable. resumeReading gives it back.
  void pauseReading();
  void resumeReading();

  void finish();   // FIN on the stream
  void close();    // CONNECTION_CLOSE with no error
  // CONNECTION_CLOSE with this application error code and reason (0: an application's clean close).
  void closeWithApplicationCode(uint64_t code, std::string_view reason = {});
  void abandon();  // stops without a word, as a vanished phone would

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Many QUIC handshakes from one socket and one thread, none of which ever opens a stream; QUIC
// PINGs keep each completed one alive. The certificate is not checked.
class QuicHandshakeFlood {
 public:
  using Ms = std::chrono::milliseconds;
  // With `sources`, one socket per local address, the handshakes taking them in turn; with an
  // empty options.host each socket sends to its own address (over IPv6 the host then answers
  // from that address, which is what a connected socket expects).
  explicit QuicHandshakeFlood(const QuicTestClient::Options& options, std::vector<std::string> sources = {});
  ~QuicHandshakeFlood();
  QuicHandshakeFlood(const QuicHandshakeFlood&) = delete;
  QuicHandshakeFlood& operator=(const QuicHandshakeFlood&) = delete;

  // Starts `count` handshakes, at most `perSecond` a second and `inFlight` unfinished at once,
  // and returns once each has completed or failed (or at the timeout): how many completed.
  size_t run(size_t count, size_t perSecond = 1000, size_t inFlight = 32, Ms timeout = Ms(120000));
  // Ends every connection without a word and starts no more; a run() under way returns.
  void stop();
  // Handshakes completed so far, over all runs.
  size_t completed() const;
  // Completed handshakes whose connection is still open.
  size_t open() const;
  bool waitOpenAtMost(size_t count, Ms timeout);
  // How the n-th handshake started (from 0) ended: "closed by the host (code 0x2: reason)",
  // "idle time-out", "handshake failed: ..."; empty while it is open or still handshaking.
  std::string ending(size_t n) const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A client's genuine first datagram (an Initial with its ClientHello, as a new connection to the
// options' host would send it), for replaying.
LH::Bytes firstDatagram(const QuicTestClient::Options& options);
// `genuine` such datagrams, each followed by `forgedEach` copies whose destination connection ID
// differs (so that they decrypt as nothing): what a replaying attacker can make of a capture.
std::vector<LH::Bytes> replayedFirstDatagrams(const QuicTestClient::Options& options, size_t genuine,
                                              size_t forgedEach);

// 16 junk first packets of 65,000 bytes, each a long-header Initial as far as the header goes
// (version 1, 8-byte IDs, no token, a length that matches) with a destination ID of its own and
// noise after.
std::vector<LH::Bytes> oversizeFirstDatagrams();

// Sends the same datagrams over and over from many local addresses to one host port, on its own
// thread, at a given rate, ignoring any answer: replayed or forged first packets.
class DatagramSpray {
 public:
  DatagramSpray(std::string host, uint16_t port, const std::vector<std::string>& sources,
                std::vector<LH::Bytes> datagrams, size_t perSecond);
  ~DatagramSpray();  // stops
  DatagramSpray(const DatagramSpray&) = delete;
  DatagramSpray& operator=(const DatagramSpray&) = delete;
  uint64_t sent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// "BASE.X.Y" for n = 0, 1, ... (X = n / 250, Y = 1 + n % 250): loopback addresses that Linux lets
// a socket bind as its source without setting them up.
std::vector<std::string> loopbackSources(size_t count, const std::string& base = "127.10");

}  // namespace LHTest
