#include "base/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace parlox {
namespace {

TEST(Logger, WritesOneLineWithLevelMessageAndAttributes) {
  std::vector<std::string> lines;
  const Logger log(Level::info, [&](std::string_view line) { lines.emplace_back(line); });
  log.debug("hidden");
  log.info("tunnel up", {{"path", "p2p"}, {"port", 47989}, {"rtt_ms", 12.5}, {"relay", false}});
  log.error("failed", {{"reason", "said \"no\""}, {"empty", ""}});

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z level=INFO msg="tunnel up" path=p2p port=47989 rtt_ms=12.5 relay=false\n)")))
      << lines[0];
  EXPECT_NE(lines[1].find(R"(level=ERROR msg=failed reason="said \"no\"" empty=""
)"), std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace parlox
