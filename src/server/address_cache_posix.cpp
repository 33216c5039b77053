#include "server/address_cache.h"

#include <unistd.h>

#include <cerrno>

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#endif

namespace pelorix::server {

namespace {
// Without a change report, the list is taken again after this long.
constexpr std::chrono::seconds kRelistAfter{2};
// The change report is read at most this often: every state request asks, and a read of an
// empty report socket is a system call that cost a small answer a few per cent of its time.
constexpr std::chrono::milliseconds kReportPoll{20};
}  // namespace

AddressCache::AddressCache(Lister list, bool everyTime) : list_(std::move(list)), everyTime_(everyTime) {
#ifdef __linux__
  if (everyTime_) return;
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ >= 0) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
#endif
}

AddressCache::~AddressCache() {
  if (fd_ >= 0) ::close(fd_);
}

bool AddressCache::changed() {
  const auto now = std::chrono::steady_clock::now();
  if (fd_ < 0) return now - listedAt_ >= kRelistAfter;
  if (now - polledAt_ < kReportPoll) return false;
  polledAt_ = now;
  bool any = false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    // An overflowed report queue (ENOBUFS) lost events: list again to be sure.
    if (n < 0 && errno == ENOBUFS) any = true;
    break;
  }
  return any;
}

}  // namespace pelorix::server
