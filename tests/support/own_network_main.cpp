// The main of every test executable: its own network first (own_network.hpp), then the
// tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/own_network.hpp"

int main(int argc, char** argv) {
  parlox::testing::enter_own_network();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
