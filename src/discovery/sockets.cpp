// The network side of discovery: the WS-Discovery multicast window and the TCP reachability
// check of the sweep. Each operation owns a small io_context so that a context hook can stop
// it from any thread.
#include <utility>

#include "discovery/discovery.h"
#include "protocol/wsd_probe.h"

#include <boost/asio.hpp>

#include <optional>

namespace pelorix::discovery {

namespace net = boost::asio;
using net::ip::tcp;
using net::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kWindow = std::chrono::milliseconds(2600);
constexpr auto kResendWhenLeft = std::chrono::milliseconds(2100);
constexpr auto kReceiveWait = std::chrono::milliseconds(400);
constexpr size_t kReceiveBuffer = 16384;

}  // namespace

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

void runWSDiscoveryMulticast(const core::Context& ctx, const AddCandidateFunc& add, Logger* log) {
  runWSDiscoveryMulticastTo(ctx, add, log, WSDiscoveryTarget{});
}

void runWSDiscoveryMulticastTo(const core::Context& ctx, const AddCandidateFunc& add, Logger* log,
                               const WSDiscoveryTarget& target) {
  net::io_context ioc;
  udp::socket sock(ioc);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(net::ip::address_v4::any(), 0), ec);
  if (ec) {
    Logger::Warn(log, "DISCOVERY", "UDP listen error: {}", ec.message());
    return;
  }
  udp::endpoint group(net::ip::make_address_v4(target.Address, ec), target.Port);
  if (ec) {
    Logger::Warn(log, "DISCOVERY", "UDP listen error: {}", ec.message());
    return;
  }
  auto send = [&] {
    std::string msg = protocol::BuildWSDiscoveryProbeXML();
    boost::system::error_code sendErr;
    // A failed send (no route to the group) leaves the window open for unicast answers.
    sock.send_to(net::buffer(msg), group, 0, sendErr);
  };

  auto hook = ctx.OnDone([&ioc] { ioc.stop(); });
  std::string buf(kReceiveBuffer, '\0');
  udp::endpoint sender;
  const auto end = Clock::now() + kWindow;
  send();
  bool resent = false;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (ctx.Done()) break;
    auto left = end - now;
    if (!resent && left < kResendWhenLeft) {
      send();
      resent = true;
    }
    // Wake no later than the moment of the second send, so it goes out on time.
    auto wait = std::min<Clock::duration>(kReceiveWait, left);
    if (!resent) wait = std::min<Clock::duration>(wait, left - kResendWhenLeft + std::chrono::milliseconds(1));

    std::optional<std::pair<boost::system::error_code, size_t>> got;
    sock.async_receive_from(net::buffer(buf), sender,
                            [&](const boost::system::error_code& e, size_t n) { got.emplace(e, n); });
    ioc.restart();
    ioc.run_for(wait);
    if (!got) {
      sock.cancel(ec);
      ioc.restart();
      ioc.run_for(std::chrono::milliseconds(100));  // collect the aborted receive
      if (!got) break;                              // stopped by the context
    }
    if (got->first || got->second == 0) continue;
    std::string_view datagram(buf.data(), got->second);
    auto addrs = protocol::ParseXAddrs(datagram);
    add(sender.address().to_string(), kSourceWSDiscovery, addrs.empty() ? std::string() : addrs.front());
  }
  hook.Reset();
  sock.close(ec);
}

}  // namespace pelorix::discovery
