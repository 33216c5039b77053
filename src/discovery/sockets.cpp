// The TCP reachability check of the sweep. It owns a small io_context so that a context hook
// can stop it from any thread.
#include <utility>

#include "discovery/discovery.h"

#include <boost/asio.hpp>

#include <optional>

namespace pelorix::discovery {

namespace net = boost::asio;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;

bool tcpReachable(const core::Context& ctx, const std::string& ip, unsigned short port,
                  std::chrono::milliseconds timeout) {
  boost::system::error_code ec;
  auto addr = net::ip::make_address_v4(ip, ec);
  if (ec || ctx.Done()) return false;
  net::io_context ioc;
  tcp::socket sock(ioc);
  std::optional<boost::system::error_code> result;
  sock.async_connect(tcp::endpoint(addr, port), [&](const boost::system::error_code& e) { result = e; });
  auto hook = ctx.OnDone([&ioc] { ioc.stop(); });
  ioc.run_for(timeout);
  hook.Reset();
  bool ok = result && !*result;
  sock.close(ec);
  return ok;
}

}  // namespace pelorix::discovery
