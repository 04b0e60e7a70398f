// A fatal fault runs the hook registered last, once, before the process aborts; a scope's
// end brings back the hook before it.
#include "base/fatal.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace parlox {
namespace {

TEST(FatalDeathTest, RunsTheLatestHookOnceThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const FatalHookScope outer([] { std::fputs("outer hook\n", stderr); });
        {
          const FatalHookScope replaced([] { std::fputs("replaced hook\n", stderr); });
        }
        const FatalHookScope inner([] {
          std::fputs("inner hook\n", stderr);
          fatal("again, from the hook");
        });
        fatal("broken invariant");
      },
      "fatal: broken invariant\ninner hook\nfatal: again, from the hook\n$");
}

TEST(FatalDeathTest, AbortsWithNoHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(fatal("nothing registered"), "fatal: nothing registered");
}

}  // namespace
}  // namespace parlox
