#include "base/text.hpp"

#include <gtest/gtest.h>

namespace parlox::text {
namespace {

TEST(ToLower, LowersLettersOfEveryCasedScriptAndKeepsEverythingElse) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Not Found", "not found"},
      {"ÄRGER Forbidden", "ärger forbidden"},
      {"ÀÉÎÕÜ Ý Þ × ß", "àéîõü ý þ × ß"},
      {"ŁÓDŹ ŒĲ Ÿ İ Ğ", "łódź œĳ ÿ i ğ"},
      {"ΟΔΟΣ ΣΟΦΙΑ Ά Ώ ϴ", "οδος σοφια ά ώ θ"},
      {"ЁЖИК Ѣ Ґ Ӂ Ԑ", "ёжик ѣ ґ ӂ ԑ"},
      {"ՀԱՅ", "հայ"},
      {"ỄẠ ẞ ＡＢ", "ễạ ß ａｂ"},
      {"already lower ä σ ж", "already lower ä σ ж"},
      {"漢字 🙂 ١٢٣", "漢字 🙂 ١٢٣"},
      {"\xff" "A\xc3", "\xff" "a\xc3"},  // bytes that are not UTF-8 pass through
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace parlox::text
