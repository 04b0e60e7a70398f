// Which peer owns which addresses inside the tunnel: outbound packets go to the peer with
// the longest prefix holding their destination, and inbound packets are taken from a peer
// only when their source falls in that peer's prefixes. A device has a handful of prefixes,
// so a list searched whole is enough; a prefix belongs to one peer at a time.
#pragma once

#include <vector>

#include "wireguard/addresses.hpp"

namespace parlox::wireguard {

template <class Owner>
class AllowedIps {
 public:
  // Gives `prefix` to `owner`, taking it from whoever held it.
  void insert(const Prefix& prefix, Owner* owner) {
    for (Entry& e : entries_) {
      if (e.prefix == prefix) {
        e.owner = owner;
        return;
      }
    }
    entries_.push_back({prefix, owner});
  }

  void remove_owner(const Owner* owner) { std::erase_if(entries_, [&](const Entry& e) { return e.owner == owner; }); }

  Owner* lookup(const IpAddress& ip) const {
    const Entry* best = nullptr;
    for (const Entry& e : entries_) {
      if (e.prefix.contains(ip) && (best == nullptr || e.prefix.length > best->prefix.length)) best = &e;
    }
    return best != nullptr ? best->owner : nullptr;
  }

  std::vector<Prefix> prefixes_of(const Owner* owner) const {
    std::vector<Prefix> out;
    for (const Entry& e : entries_) {
      if (e.owner == owner) out.push_back(e.prefix);
    }
    return out;
  }

 private:
  struct Entry {
    Prefix prefix;
    Owner* owner;
  };
  std::vector<Entry> entries_;
};

}  // namespace parlox::wireguard
