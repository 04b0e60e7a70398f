// The account file and its record.
#include "account/account.hpp"

#include <cstdlib>

#include "base/files.hpp"
#include "base/system.hpp"
#include "build_config.hpp"
#include "base/text.hpp"

namespace parlox::account {

const Error ErrNotSignedIn("not signed in: run parlox login");

// Built on the first call, so it does not depend on the order in which static objects of other
// sources are initialized.
const std::string& user_agent() {
  static const std::string text = std::string("parlox-client/") + build::kVersion;
  return text;
}

namespace {

// Owner-only modes, since the account file holds the bearer token in plain text.
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

#ifndef _WIN32
// An unset variable and an empty one look the same to the callers; a null pointer must not reach
// the string's constructor.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
#endif

// The user's configuration directory, as each platform defines it.
Result<std::filesystem::path> config_dir() {
#if defined(_WIN32)
  auto appdata = sys::roaming_app_data();
  if (appdata.empty()) return fail_with("%AppData% is not defined");
  return appdata;
#elif defined(__APPLE__)
  const std::string home = env("HOME");
  if (home.empty()) return fail_with("$HOME is not defined");
  return std::filesystem::path(home) / "Library" / "Application Support";
#else
  const std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    // A relative path would make the account file depend on the working directory. It is an error
    // and does not fall back to $HOME.
    if (xdg[0] != '/') return fail_with("path in $XDG_CONFIG_HOME is relative");
    return std::filesystem::path(xdg);
  }
  const std::string home = env("HOME");
  if (home.empty()) return fail_with("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::filesystem::path(home) / ".config";
#endif
}

}  // namespace

// The title "Not Found" without a detail reads "not found"; with neither, the message is empty.
std::string ProblemError::message() const { return detail.empty() ? text::to_lower(title) : detail; }

Result<std::filesystem::path> path() {
  auto dir = config_dir();
  if (!dir) return fail_with(dir.error());
  return *dir / "parlox" / "account.json";
}

Result<Account> load() {
  auto file = path();
  if (!file) return fail_with(file.error());
  auto content = files::read_file(*file);
  // Only a missing file means signed out; another read error, such as a denied permission, is
  // passed on as it is.
  if (!content) return fail_with(files::is_not_found(content.error()) ? ErrNotSignedIn : content.error());
  Account account;
  // A damaged file, or one without a token, is not an account; it stays for the user to see.
  if (!json::decode(*content, account) || account.token.empty()) return fail_with(ErrNotSignedIn);
  return account;
}

Result<> save(const Account& account) {
  auto file = path();
  if (!file) return fail_with(file.error());
  // The directory comes first, as on a first sign-in it may not exist yet; if it cannot be made,
  // nothing is written.
  if (auto made = files::make_dirs(file->parent_path(), kDirMode); !made) return made;
  return files::write_file(*file, json::encode(account, json::Style::indented), kFileMode);
}

void forget() {
  if (auto file = path()) (void)files::remove_file(*file);
}

}  // namespace parlox::account
