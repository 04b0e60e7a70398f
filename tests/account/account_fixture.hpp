// A configuration directory of its own for each test, and a loop to run the account
// operations on.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "account/account.hpp"
#include "base/asio_context.hpp"
#include "support/temp_dir.hpp"

namespace parlox::account {

class AccountTest : public ::testing::Test {
 protected:
  testing::TempDir config;
#ifdef _WIN32
  testing::ScopedEnv app_data{"APPDATA", config.path().string()};
#else
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
#endif

  std::filesystem::path file() const { return config.path() / "parlox" / "account.json"; }

  void write_file(const std::string& content) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << content;
  }

  std::string read_file() const {
    std::ifstream in(file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  template <class T>
  static T run(boost::asio::awaitable<T> task) {
    return run_to_completion(std::move(task));
  }
};

}  // namespace parlox::account
