#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "streaming/StreamDecoder.h"
#include "support/HostProcess.h"

namespace LHTest {

// A test that drives one real host: startHost() starts it (a fatal failure when it does not come
// to listen); after the test the session closes and the host must stop with a clean exit.
class HostFixture : public ::testing::Test {
 protected:
  void startHost(const LH::Json& settings = LH::Json::object(), std::vector<std::string> extraEnv = {}) {
    host = std::make_unique<HostProcess>(settings, std::move(extraEnv));
    auto error = host->start();
    ASSERT_FALSE(error) << *error;
  }
  // A session with the right code, once the host streams to it: input goes to the display the
  // session settled on.
  void startStreamingSession() {
    std::string failure;
    session = helloSession(*host, helloJson(HostProcess::code), "127.0.0.1", &failure);
    ASSERT_TRUE(session.ok()) << failure << session.ack.dump();
    ASSERT_TRUE(session.client->waitFor(LH::MessageType::videoFormat, std::chrono::seconds(30)));
  }
  // The session's videoFormat, then `count` frames that decode, within 30 s.
  static ::testing::AssertionResult streams(QuicTestClient& client, int count) {
    StreamDecoder decoder;
    bool formatted = false;
    int frames = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (frames < count && std::chrono::steady_clock::now() < deadline) {
      auto f = client.nextFrame(std::chrono::seconds(1));
      if (!f) continue;
      if (f->type == LH::MessageType::videoFormat) formatted = decoder.setFormat(f->payload);
      if (f->type != LH::MessageType::videoFrame || !formatted) continue;
      if (!decoder.decode(f->payload)) return ::testing::AssertionFailure() << "frame " << frames << " does not decode";
      ++frames;
    }
    if (frames < count) return ::testing::AssertionFailure() << "only " << frames << " frames";
    return ::testing::AssertionSuccess();
  }
  void TearDown() override {
    if (session.client) session.client->close();
    if (host && host->running()) {
      EXPECT_EQ(host->stop(), 0) << host->output();
    }
  }

  std::unique_ptr<HostProcess> host;
  ClientSession session;
};

}  // namespace LHTest
