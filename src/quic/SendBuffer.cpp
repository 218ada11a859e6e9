/*
 * Each send is kept as a chunk tagged with its stream offset. unsent gives ngtcp2 vectors from the
 * written mark onward. wrote moves that mark and releases the completions of fully written chunks.
 * ackedUpTo drops chunks that lie wholly below the acknowledged offset.
 */
#include "quic/SendBuffer.h"

namespace LH::Quic {

void SendBuffer::push(Bytes bytes, Completion done) {
  uint64_t start = total_;
  total_ += bytes.size();
  chunks_.push_back({std::move(bytes), start, std::move(done)});
}

size_t SendBuffer::unsent(ngtcp2_vec* vectors, size_t max) const {
  size_t n = 0;
  for (size_t i = firstUnsent_; i < chunks_.size() && n < max; ++i) {
    const Chunk& c = chunks_[i];
    uint64_t end = c.start + c.bytes.size();
    if (end <= written_) continue;
    // A chunk that is partly written starts its vector after the written bytes: start 100, size 50
    // and written 120 give skip 20 and length 30.
    uint64_t skip = written_ > c.start ? written_ - c.start : 0;
    vectors[n].base = const_cast<uint8_t*>(c.bytes.data()) + skip;
    vectors[n].len = size_t(c.bytes.size() - skip);
    ++n;
  }
  return n;
}

void SendBuffer::wrote(uint64_t count, std::vector<Completion>& done) {
  written_ += count;
  while (firstUnsent_ < chunks_.size()) {
    Chunk& c = chunks_[firstUnsent_];
    if (c.start + c.bytes.size() > written_) break;
    if (c.done) done.push_back(std::move(c.done));
    c.done = nullptr;
    ++firstUnsent_;
  }
}

void SendBuffer::ackedUpTo(uint64_t offset) {
  if (offset > acked_) acked_ = offset;
  // Only written chunks are popped, so firstUnsent_ stays a valid index after each pop.
  while (firstUnsent_ > 0 && !chunks_.empty()) {
    const Chunk& c = chunks_.front();
    if (c.start + c.bytes.size() > acked_) break;
    chunks_.pop_front();
    --firstUnsent_;
  }
}

void SendBuffer::abandon(std::vector<Completion>& done) {
  for (Chunk& c : chunks_) {
    if (c.done) done.push_back(std::move(c.done));
    c.done = nullptr;
  }
}

}  // namespace LH::Quic
