/*
 * Runs a UDP responder on one background thread. Start opens the sockets and a wake-up pipe and
 * then launches the thread, which polls them, passes each Probe to the reply callback and sends
 * back the text it returns. Stop sets a flag, writes to the pipe and joins the thread; the
 * destructor calls it before closing the descriptors.
 */
#include "devsim/ws_discovery_responder.h"

#include "protocol/xml.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace pelorix::devsim {

namespace {

int bindUDP(in_addr addr, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets several sockets share the group address and port, as when more than one device runs on
  // the host.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

core::Result<std::unique_ptr<WSDiscoveryResponder>> WSDiscoveryResponder::Start(
    const std::string& address, bool multicast, std::function<std::string(std::string_view)> reply) {
  std::unique_ptr<WSDiscoveryResponder> r(new WSDiscoveryResponder());
  r->reply_ = std::move(reply);
  in_addr local{};
  if (inet_pton(AF_INET, address.c_str(), &local) != 1) return core::Errorf("bad IPv4 address {}", address);
  r->ucastFd_ = bindUDP(local, 3702);
  if (r->ucastFd_ < 0) return core::Errorf("bind {}:3702: {}", address, std::strerror(errno));
  if (multicast) {
    in_addr group{};
    inet_pton(AF_INET, "239.255.255.250", &group);
    int fd = bindUDP(group, 3702);
    if (fd >= 0) {
      ip_mreq mreq{};
      mreq.imr_multiaddr = group;
      mreq.imr_interface = local;
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) {
        r->mcastFd_ = fd;
      } else {
        ::close(fd);  // loopback has no multicast: unicast answers still work
      }
    }
  }
  // On this and earlier failures r is destroyed, which closes whatever was opened.
  if (::pipe2(r->wakeFds_, O_CLOEXEC) != 0) return core::Error("pipe failed");
  // Must come last: the loop reads the descriptors and reply_ without a lock. The raw pointer
  // stays good when the unique_ptr is moved.
  r->thread_ = std::thread([p = r.get()] { p->loop(); });
  return r;
}

WSDiscoveryResponder::~WSDiscoveryResponder() {
  Stop();
  for (int fd : {ucastFd_, mcastFd_, wakeFds_[0], wakeFds_[1]})
    if (fd >= 0) ::close(fd);
}

void WSDiscoveryResponder::Stop() {
  // Only the first call does the work. It must not come from the reply callback, which runs on the
  // thread joined below.
  if (stopped_.exchange(true)) return;
  if (wakeFds_[1] >= 0) (void)!::write(wakeFds_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
}

void WSDiscoveryResponder::loop() {
  // Larger than any IPv4 UDP payload, so no datagram is cut.
  std::string buf(65536, '\0');
  while (!stopped_) {
    pollfd fds[3] = {{wakeFds_[0], POLLIN, 0}, {ucastFd_, POLLIN, 0}, {mcastFd_, POLLIN, 0}};
    int n = mcastFd_ >= 0 ? 3 : 2;
    // A time-out or an interrupted poll goes round again and checks stopped_.
    if (::poll(fds, n, 1000) <= 0) continue;
    if (fds[0].revents) return;
    for (int i = 1; i < n; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t got = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (got <= 0) continue;
      std::string_view msg(buf.data(), static_cast<size_t>(got));
      std::string action = protocol::XMLFirst(msg, "Action");
      // The size test keeps size() - 6 from wrapping below zero. An action ending in
      // "/ProbeMatches" is skipped.
      if (action.size() < 6 || action.compare(action.size() - 6, 6, "/Probe") != 0) continue;
      // msg points into buf, which the next datagram overwrites.
      std::string answer = reply_(msg);
      if (answer.empty()) continue;
      // Always from the unicast socket, so the answer comes from the device's own address.
      ::sendto(ucastFd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
}

}  // namespace pelorix::devsim
