// ctest-lock: xserver
// The real host with its main window open and 2,000 paired devices: logins with the code (each
// a new pairing) and with a device token keep being answered at once, while the window takes
// each new device list.
#include <gtest/gtest.h>

#include <thread>

#include "support/HostProcess.h"
#include "support/PairingSeeds.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

TEST(HostDevicesTest, LoginsAreAnsweredPromptlyWithTwoThousandPairings) {
  HostProcess host(withPairings(Json{{"designStyle", "normal"}}, 2000));
  auto error = host.start();
  ASSERT_FALSE(error) << *error;
  std::string token;
  // Paced so that the model's once-a-second tick (which brings each change to the window) falls
  // between and during them.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const bool withToken = i % 2 == 1;
    Json hello = withToken ? helloJson("", "計測端末", "login-0", {{"token", token}})
                           : helloJson(HostProcess::code, "新しい端末 " + std::to_string(i), "login-" + std::to_string(i));
    auto start = std::chrono::steady_clock::now();
    std::string failure;
    auto session = helloSession(host, hello, "127.0.0.1", &failure);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(session.ok()) << failure << session.ack.dump();
    if (i == 0) token = session.token();
    // Only catches a main thread held for seconds (the grant waits for it); speed is the benchmark's.
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    session.client->close();
    std::this_thread::sleep_for(700ms);
  }
  EXPECT_EQ(host.stop(), 0) << host.output();
}

}  // namespace
