// A temporary directory that is removed with everything in it, and an environment variable
// set for the length of a scope.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#ifdef _WIN32
#include <cstdio>
#include <random>
#endif

namespace parlox::testing {

class TempDir {
 public:
  TempDir() : path_(make()) {}
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  static std::filesystem::path make() {
#ifdef _WIN32
    // Windows has no mkdtemp: a random name, taken only if no one else has it yet.
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "parlox-test-%012llx",
                    static_cast<unsigned long long>(random() & 0xffffffffffffULL));
      const auto candidate = std::filesystem::temp_directory_path() / name;
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) return candidate;
    }
    std::abort();
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "parlox-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
#endif
  }

  std::filesystem::path path_;
};

// On Windows an empty value removes the variable, as the C runtime's _putenv_s does.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() {
    if (old_) set(*old_);
    else unset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
#ifdef _WIN32
  void set(const std::string& value) { ::_putenv_s(name_.c_str(), value.c_str()); }
  void unset() { ::_putenv_s(name_.c_str(), ""); }
#else
  void set(const std::string& value) { ::setenv(name_.c_str(), value.c_str(), 1); }
  void unset() { ::unsetenv(name_.c_str()); }
#endif

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace parlox::testing
