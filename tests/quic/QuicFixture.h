/*
 * Each test gets its own endpoint on the "server" serial queue, and each delivered connection
 * becomes a Record filled by the connection's data and close handlers. SetUp makes a test identity
 * and starts with GSO on. A test can reset the endpoint and call start again to pick another
 * stream wait. The handlers run on the endpoint's side while tests read from their own thread, so
 * both sides take the fixture mutex. record(n) waits for the n-th delivery before a test inspects
 * it.
 */
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/SerialQueue.h"
#include "peers/QuicTestClient.h"
#include "peers/QuicTestIdentity.h"
#include "quic/Endpoint.h"
#include "support/TestSupport.h"
#include "wire/Protocol.h"

namespace LHTest {

// A listening endpoint on a free loopback port that records, per connection, the frames it
// received, the largest chunk handed over and how the connection closed.
class QuicFixture : public ::testing::Test {
 protected:
  // Written only under mutex by the handlers. closedCount counts every close callback, so a second
  // close shows as 2. closeError keeps the last one's error.
  struct Record {
    std::shared_ptr<LH::Quic::Connection> connection;
    LH::MessageParser parser;
    std::vector<LH::Frame> frames;
    size_t largestChunk = 0;
    bool parseFailed = false;
    int closedCount = 0;
    std::optional<std::string> closeError;
  };

  void SetUp() override {
    identity = std::make_unique<QuicTestIdentity>(makeQuicTestIdentity());
    start(true);
  }

  void start(bool gso, std::chrono::milliseconds streamWait = std::chrono::seconds(5)) {
    endpoint = std::make_unique<LH::Quic::Endpoint>(
        queue, LH::Quic::Endpoint::Options{identity->certificateDer, identity->key, gso, streamWait});
    endpoint->setOnConnection([this](std::shared_ptr<LH::Quic::Connection> c) {
      auto record = std::make_shared<Record>();
      record->connection = c;
      // Weak: the record holds the connection, whose handlers must not hold the record.
      std::weak_ptr<Record> weak = record;
      c->setOnData([this, weak](const uint8_t* data, size_t size) {
        auto record = weak.lock();
        if (!record) return;
        std::lock_guard lock(mutex);
        // Updated before the parseFailed check, so it covers every chunk delivered, even after
        // parsing stopped.
        record->largestChunk = std::max(record->largestChunk, size);
        if (record->parseFailed) return;
        record->parser.append(data, size);
        try {
          while (auto f = record->parser.next()) record->frames.push_back(std::move(*f));
        } catch (const LH::ProtocolError&) {
          // Parsing stops for good here; frames parsed before the bad one stay in frames.
          record->parseFailed = true;
        }
      });
      c->setOnClosed([this, weak](std::optional<std::string> error) {
        auto record = weak.lock();
        if (!record) return;
        std::lock_guard lock(mutex);
        record->closedCount++;
        record->closeError = error;
      });
      std::lock_guard lock(mutex);
      records.push_back(record);
    });
    // Port 0 lets the system pick a free port, which tests read back through endpoint->port().
    ASSERT_EQ(endpoint->listen(0), std::nullopt);
    ASSERT_NE(endpoint->port(), 0);
  }

  // Members are destroyed in reverse order, which would end records and mutex before endpoint;
  // resetting it here ends it, with the handlers that capture this, while they still exist.
  void TearDown() override { endpoint.reset(); }

  QuicTestClient::Options clientOptions(const std::string& host = "127.0.0.1") {
    QuicTestClient::Options o;
    o.host = host;
    o.port = endpoint->port();
    o.pin = identity->fingerprint;
    return o;
  }

  // The n-th connection the endpoint delivered (0-based), waiting for it.
  std::shared_ptr<Record> record(size_t n = 0) {
    // The result is ignored; the check below decides, returning null if ten seconds pass without
    // the n-th connection.
    waitUntil([&] {
      std::lock_guard lock(mutex);
      return records.size() > n;
    }, std::chrono::seconds(10));
    std::lock_guard lock(mutex);
    return records.size() > n ? records[n] : nullptr;
  }

  size_t frameCount(const std::shared_ptr<Record>& r) {
    std::lock_guard lock(mutex);
    return r->frames.size();
  }

  // Declared first so it is destroyed last, after the endpoint that was built on it.
  LH::SerialQueue queue{"server"};
  std::unique_ptr<QuicTestIdentity> identity;
  std::unique_ptr<LH::Quic::Endpoint> endpoint;
  std::mutex mutex;
  std::vector<std::shared_ptr<Record>> records;
};

}  // namespace LHTest
