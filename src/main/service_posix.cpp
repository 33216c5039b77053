// systemd flavour of the service host: the hub runs in the foreground, reports READY=1 and
// STOPPING=1 over $NOTIFY_SOCKET (the sd_notify datagram protocol) and stops on SIGTERM.
#include "main/service.h"

#include "main/signals.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace pelorix::hubmain {

namespace {

void sdNotify(const char* state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  size_t len = std::strlen(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (len >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace socket
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  (void)::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), alen);
  ::close(fd);
}

}  // namespace

bool startedByServiceManager() {
  // systemd gives every unit it starts an INVOCATION_ID; a system service's parent is PID 1.
  const char* inv = std::getenv("INVOCATION_ID");
  return inv && *inv && ::getppid() == 1;
}

core::Status runAsService(const std::string& name, const ServiceRunFunc& run) {
  (void)name;
  core::Context stop = core::Context::Background().WithCancel();
  // The hub stops on SIGTERM (systemd's stop) or SIGINT; the signals were blocked at start,
  // so they reach only this waiting thread.
  std::thread watcher([stop] {
    waitForTerminationSignal(stop);
    if (!stop.Done()) {
      sdNotify("STOPPING=1");
      stop.Cancel();
    }
  });
  core::Status st = run(stop, [] { sdNotify("READY=1"); });
  if (!stop.Done()) stop.Cancel();
  wakeSignalWaiter();
  watcher.join();
  return st;
}

}  // namespace pelorix::hubmain
