// The user's proxy setting as WinHTTP reads it for the current user (the one the system's
// and the browsers' "manual proxy" dialogs write). Its automatic parts, a PAC script and
// auto-detection, are not followed: a setting with only those goes directly.
#include <windows.h>
#include <winhttp.h>

#include <cstdlib>

#include "base/proxy.hpp"
#include "base/text_windows.hpp"

namespace parlox::net {
namespace {

// The text WinHTTP allocated, given back to it.
std::string take(LPWSTR& value) {
  if (value == nullptr) return {};
  std::string out = text::utf8_from_wide(value);
  ::GlobalFree(value);
  value = nullptr;
  return out;
}

ProxyConfig user_setting() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG setting{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&setting)) return {};
  (void)take(setting.lpszAutoConfigUrl);
  const std::string proxy = take(setting.lpszProxy);
  const std::string bypass = take(setting.lpszProxyBypass);
  return proxy_config_from_windows_setting(proxy, bypass);
}

}  // namespace

ProxyConfig system_proxy_config() {
  // The environment's variables as UTF-8 (the narrow getenv gives them in the ANSI code page).
  ProxyConfig environment = proxy_config_from_environment([](const std::string& name) -> std::optional<std::string> {
    const wchar_t* value = ::_wgetenv(text::wide_from_utf8(name).c_str());
    if (value == nullptr) return std::nullopt;
    return text::utf8_from_wide(value);
  });
  // Then the user's setting is not even read.
  if (!environment.http.url.empty() || !environment.https.url.empty()) return environment;
  return prefer_environment(std::move(environment), user_setting());
}

}  // namespace parlox::net
