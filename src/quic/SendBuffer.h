#pragma once
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "base/Bytes.h"

namespace LH::Quic {

// The bytes handed to one stream, kept until the peer acknowledges them (ngtcp2 refers to them
// for retransmission). A send's completion is due once its last byte is written into a packet.
class SendBuffer {
 public:
  using Completion = std::function<void()>;

  void push(Bytes bytes, Completion done);
  // Vectors over the bytes not yet written, at most max of them.
  size_t unsent(ngtcp2_vec* vectors, size_t max) const;
  uint64_t unsentBytes() const { return total_ - written_; }
  // Records count more bytes written into packets; moves the completions now due into done.
  void wrote(uint64_t count, std::vector<Completion>& done);
  // The peer acknowledged everything below offset: release those sends.
  void ackedUpTo(uint64_t offset);
  bool allAcked() const { return acked_ >= total_; }
  // Moves every completion that has not fired yet into done (the stream is over).
  void abandon(std::vector<Completion>& done);
  uint64_t total() const { return total_; }

 private:
  struct Chunk {
    Bytes bytes;
    uint64_t start;
    Completion done;
  };
  std::deque<Chunk> chunks_;
  size_t firstUnsent_ = 0;  // index into chunks_
  uint64_t total_ = 0, written_ = 0, acked_ = 0;
};

}  // namespace LH::Quic
