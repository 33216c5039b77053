/*
 * Sends datagrams through a set of UDP sockets and passes what they receive to a callback. All
 * sockets share one io_context, which runs only inside ReceiveUntil and briefly in the destructor,
 * so the callback runs on the thread that called ReceiveUntil. Receives start with the first
 * ReceiveUntil and renew themselves, staying pending between calls.
 */
#include <utility>

#include "discovery/multicast_sockets.h"

#include <boost/asio.hpp>

namespace pelorix::discovery {

namespace net = boost::asio;
using net::ip::udp;

namespace {

// Above the 9000 bytes ParseMessage accepts, so an mDNS datagram within that limit arrives whole.
constexpr size_t kReceiveBuffer = 16384;

// Held by pointer because a pending receive refers to buf and sender, which must not move when the
// list grows.
struct Slot {
  explicit Slot(net::io_context& ioc) : sock(ioc), buf(kReceiveBuffer, '\0') {}
  udp::socket sock;
  std::string buf;
  udp::endpoint sender;
  bool v6 = false;
  unsigned scope = 0;
};

}  // namespace

struct MulticastSockets::Impl {
  // Declared before the slots so that it is destroyed after their sockets.
  net::io_context ioc;
  std::vector<std::unique_ptr<Slot>> slots;
  const OnDatagram* current = nullptr;  // the callback of the running ReceiveUntil
  // Set once and kept: a second receive on a slot would share its buf and sender with the first.
  bool armed = false;

  // Receives one datagram and arms the slot again, also after an error, so one failed receive does
  // not end listening. The callback's view points into buf and is valid only until it returns, as
  // the next receive overwrites it.
  void arm(Slot& s) {
    s.sock.async_receive_from(net::buffer(s.buf), s.sender, [this, &s](const boost::system::error_code& e, size_t n) {
      if (e == net::error::operation_aborted) return;
      if (!e && n > 0 && current) {
        boost::system::error_code ec;
        std::string from = s.sender.address().to_string(ec);
        (*current)(from, std::string_view(s.buf.data(), n));
      }
      if (s.sock.is_open()) arm(s);
    });
  }

  bool openV4(const std::optional<net::ip::address_v4>& local, int hops) {
    auto s = std::make_unique<Slot>(ioc);
    boost::system::error_code ec;
    s->sock.open(udp::v4(), ec);
    // Port 0 lets the system pick a free port; no group is joined, so answers must be sent to that
    // port.
    if (!ec) s->sock.bind(udp::endpoint(local ? *local : net::ip::address_v4::any(), 0), ec);
    if (ec) return false;
    // From here on errors are ignored: the socket is bound and kept even if an option is refused.
    if (local) s->sock.set_option(net::ip::multicast::outbound_interface(*local), ec);
    s->sock.set_option(net::ip::multicast::hops(hops), ec);
    slots.push_back(std::move(s));
    return true;
  }

  // Unlike openV4, the outbound interface is required here. v6_only has to be set before bind.
  bool openV6(unsigned index, int hops) {
    auto s = std::make_unique<Slot>(ioc);
    boost::system::error_code ec;
    s->sock.open(udp::v6(), ec);
    if (!ec) s->sock.set_option(net::ip::v6_only(true), ec);
    if (!ec) s->sock.bind(udp::endpoint(net::ip::address_v6::any(), 0), ec);
    if (!ec) s->sock.set_option(net::ip::multicast::outbound_interface(index), ec);
    if (ec) return false;
    s->sock.set_option(net::ip::multicast::hops(hops), ec);
    s->v6 = true;
    s->scope = index;
    slots.push_back(std::move(s));
    return true;
  }
};

MulticastSockets::MulticastSockets(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MulticastSockets::~MulticastSockets() {
  boost::system::error_code ec;
  for (auto& s : impl_->slots) s->sock.close(ec);
  // Let the aborted receives complete, so that no handler outlives its slot.
  impl_->current = nullptr;
  // A stopped context runs no handlers until restarted.
  impl_->ioc.restart();
  impl_->ioc.poll();
}

std::unique_ptr<MulticastSockets> MulticastSockets::Open(const SocketSetOptions& opt, std::string* error) {
  auto impl = std::make_unique<Impl>();
  for (const std::string& a : opt.IPv4Interfaces) {
    boost::system::error_code ec;
    auto addr = net::ip::make_address_v4(a, ec);
    if (!ec) impl->openV4(addr, opt.MulticastHops);
  }
  // The fallback depends on the list being empty, not on whether the listed addresses could be
  // opened.
  if (opt.IPv4Interfaces.empty() && opt.AnyIPv4) impl->openV4(std::nullopt, opt.MulticastHops);
  for (unsigned index : opt.IPv6Interfaces) impl->openV6(index, opt.MulticastHops);
  if (impl->slots.empty()) {
    if (error) *error = "no UDP socket could be opened";
    return nullptr;
  }
  return std::unique_ptr<MulticastSockets>(new MulticastSockets(std::move(impl)));
}

size_t MulticastSockets::Count() const { return impl_->slots.size(); }

int MulticastSockets::SendAll(const std::string& address, unsigned short port, std::string_view data) {
  boost::system::error_code ec;
  auto addr = net::ip::make_address(address, ec);
  if (ec) return 0;
  int sent = 0;
  for (auto& s : impl_->slots) {
    if (s->v6 != addr.is_v6()) continue;
    udp::endpoint to(addr, port);
    if (s->v6) {
      auto v6 = addr.to_v6();
      // A link-local address is ambiguous without its interface, so each socket puts in its own
      // index.
      if (v6.is_multicast_link_local() || v6.is_link_local()) v6.scope_id(s->scope);
      to = udp::endpoint(v6, port);
    }
    boost::system::error_code e;
    s->sock.send_to(net::buffer(data.data(), data.size()), to, 0, e);
    if (!e) ++sent;
  }
  return sent;
}

bool MulticastSockets::ReceiveUntil(const core::Context& ctx, std::chrono::steady_clock::time_point until,
                                    const OnDatagram& f) {
  if (ctx.Done()) return false;
  impl_->current = &f;
  if (!impl_->armed) {
    for (auto& s : impl_->slots) impl_->arm(*s);
    impl_->armed = true;
  }
  auto hook = ctx.OnDone([this] { impl_->ioc.stop(); });
  impl_->ioc.restart();
  auto now = std::chrono::steady_clock::now();
  // The pending receives keep the context busy, so this lasts until the deadline or a stop. With a
  // deadline already past, nothing is read.
  if (until > now) impl_->ioc.run_for(until - now);
  hook.Reset();
  // f belongs to the caller and may be gone after the return.
  impl_->current = nullptr;
  return !ctx.Done();
}

}  // namespace pelorix::discovery
