#include "ostrel/ownlisteners/ownlisteners.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace sealpost::ostrel {

namespace {

namespace ip = boost::asio::ip;

struct Listeners {
  std::mutex mutex;
  std::vector<std::pair<ip::address, std::uint16_t>> bound;
};

Listeners& All() {
  static Listeners* listeners = new Listeners;  // never destroyed: listeners may close during exit
  return *listeners;
}

// An IPv4 address seen through an IPv6 socket counts as the IPv4 address.
ip::address Plain(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Whether address belongs to this host: loopback, unspecified, or held by
// one of its interfaces.
bool IsLocalAddress(const ip::address& address) {
  if (address.is_loopback() || address.is_unspecified()) return true;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return false;
  bool local = false;
  for (const ifaddrs* entry = interfaces; entry != nullptr && !local; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET && address.is_v4()) {
      ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, bytes.size());
      local = ip::address_v4(bytes) == address.to_v4();
    } else if (entry->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, bytes.size());
      local = ip::address_v6(bytes) == address.to_v6();
    }
  }
  ::freeifaddrs(interfaces);
  return local;
}

}  // namespace

void RecordListener(const ip::address& address, std::uint16_t port) {
  auto& listeners = All();
  std::lock_guard lock(listeners.mutex);
  listeners.bound.emplace_back(Plain(address), port);
}

void ForgetListener(const ip::address& address, std::uint16_t port) {
  auto& listeners = All();
  std::lock_guard lock(listeners.mutex);
  auto found = std::find(listeners.bound.begin(), listeners.bound.end(), std::pair{Plain(address), port});
  if (found != listeners.bound.end()) listeners.bound.erase(found);
}

bool OwnListenerPort(std::uint16_t port) {
  auto& listeners = All();
  std::lock_guard lock(listeners.mutex);
  return std::any_of(listeners.bound.begin(), listeners.bound.end(),
                     [port](const auto& listener) { return listener.second == port; });
}

bool IsOwnListener(const ip::address& address, std::uint16_t port) {
  const ip::address target = Plain(address);
  bool to_all = false;
  {
    auto& listeners = All();
    std::lock_guard lock(listeners.mutex);
    for (const auto& [bound, bound_port] : listeners.bound) {
      if (bound_port != port) continue;
      if (bound == target) return true;
      to_all = to_all || bound.is_unspecified();
    }
  }
  // The interfaces are asked only when a listener on that port takes all addresses.
  return to_all && IsLocalAddress(target);
}

}  // namespace sealpost::ostrel
