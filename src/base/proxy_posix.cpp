#include <cstdlib>

#include "base/proxy.hpp"

namespace parlox::net {

ProxyConfig system_proxy_config() {
  return proxy_config_from_environment([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace parlox::net
