// The session server on the real QUIC listener: a socket that stops working while the server
// runs is reported once as "待ち受けに失敗: …".
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "base/MainThread.h"
#include "base/Settings.h"
#include "peers/QuicTestIdentity.h"
#include "session/HostServer.h"
#include "session/QuicListener.h"
#include "support/TestSupport.h"

using namespace LH;
using namespace LHTest;

namespace {

// The descriptor of this process's UDP socket bound to `port`, or -1.
int udpSocketOn(uint16_t port) {
  int found = -1;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = dir ? readdir(dir) : nullptr) {
    int fd = std::atoi(e->d_name);
    int type = 0;
    socklen_t length = sizeof type;
    sockaddr_storage a{};
    socklen_t alength = sizeof a;
    if (fd <= 2 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alength) != 0 || a.ss_family != AF_INET6) continue;
    if (ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port) == port) found = fd;
  }
  if (dir) closedir(dir);
  return found;
}

TEST(QuicListenerTest, ASocketThatFailsWhileListeningIsReported) {
  MainThread::install(std::make_shared<QueueMainThread>());
  TempHome home;
  auto identity = makeQuicTestIdentity();
  HostServer::Ports ports;
  ports.loadIdentity = [&]() -> std::optional<TlsIdentity> {
    return TlsIdentity{identity.certificateDer, identity.key};
  };
  ports.makeListener = [](SerialQueue& queue) { return std::make_unique<QuicListener>(queue); };
  // A free port, not the default one another program may hold.
  int probe = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  socklen_t length = sizeof any;
  bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any);
  getsockname(probe, reinterpret_cast<sockaddr*>(&any), &length);
  close(probe);
  Settings::shared().set("port", int(ntohs(any.sin6_port)));

  auto server = HostServer::make("123456", ports);
  std::mutex lock;
  std::vector<HostServer::Event> events;
  server->onEvent = [&](const HostServer::Event& e) {
    std::lock_guard g(lock);
    events.push_back(e);
  };
  server->start();
  server->queue().sync([] {});  // the listener is made on the server queue
  auto errors = [&] {
    std::lock_guard g(lock);
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.kind == HostServer::Event::Kind::error) out.push_back(*e.text);
    return out;
  };
  ASSERT_TRUE(errors().empty());
  const uint16_t port = server->port();
  int fd = udpSocketOn(port);
  ASSERT_GE(fd, 0);

  // The descriptor stops being the socket while the socket itself (kept open here) stays
  // watched: its next datagram wakes a listener that can no longer read it.
  int keep = dup(fd);
  int devNull = open("/dev/null", O_RDONLY);
  ASSERT_EQ(dup2(devNull, fd), fd);
  close(devNull);
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char datagram[64] = {};
  for (int i = 0; i < 3; ++i) sendto(sender, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_TRUE(waitUntil([&] { return !errors().empty(); }));
  // Drop the socket now, before the listener (which holds its old number) goes.
  close(keep);
  close(sender);
  server->queue().sync([] {});
  auto seen = errors();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("待ち受けに失敗: ", 0), 0u) << seen[0];
  EXPECT_GT(seen[0].size(), std::string("待ち受けに失敗: ").size());
}

}  // namespace
