// The main of every test executable: its own network first (own_network.hpp), then the
// tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>

#include "support/own_network.hpp"

namespace {

// ctest lists the cases at build time: no test runs then, and a namespace would only cost.
bool only_listing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--gtest_list_tests") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!only_listing(argc, argv)) parlox::testing::enter_own_network();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
