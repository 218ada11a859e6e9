#include "platform/linux/NetlinkNetworkWatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

namespace LH {
namespace {

using std::chrono::milliseconds;

// The notifications of `groups`, told once per burst: after `settle` without another one, or
// `atMost` after the first one of a burst that goes on.
std::shared_ptr<void> watchGroups(uint32_t groups, milliseconds settle, milliseconds atMost,
                                  std::function<void()> changed) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return nullptr;
  }
  int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    close(fd);
    return nullptr;
  }
  struct Watch {
    int fd, stop;
    std::thread thread;
    ~Watch() {
      uint64_t one = 1;
      (void)!write(stop, &one, sizeof one);
      if (thread.joinable()) thread.join();
      close(fd);
      close(stop);
    }
  };
  auto watch = std::make_shared<Watch>();
  watch->fd = fd;
  watch->stop = stop;
  watch->thread = std::thread([fd, stop, settle, atMost, changed = std::move(changed)] {
    using Clock = std::chrono::steady_clock;
    char buffer[8192];
    // One change (a link coming up with its addresses and routes) is a burst of notifications:
    // it is reported once the burst has been quiet a while, or after a longer while at most.
    std::optional<Clock::time_point> first, last;
    for (;;) {
      int wait = -1;
      if (first) {
        auto due = std::min(*last + settle, *first + atMost);
        wait = int(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count()));
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      int ready = ::poll(fds, 2, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (ready == 0) {
        first.reset();
        changed();
        continue;
      }
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      // An overrun (ENOBUFS) lost messages: that is a change too.
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {
        last = Clock::now();
        if (!first) first = last;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        return;
      }
    }
  });
  return watch;
}

constexpr uint32_t links = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;

}  // namespace

std::shared_ptr<void> NetlinkNetworkWatch::watch(std::function<void()> changed) {
  return watchGroups(links | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, networkSettle, networkSettleAtMost,
                     std::move(changed));
}

std::shared_ptr<void> NetlinkNetworkWatch::watchLinks(std::function<void()> changed) {
  return watchGroups(links, milliseconds(0), milliseconds(0), std::move(changed));
}

}  // namespace LH
