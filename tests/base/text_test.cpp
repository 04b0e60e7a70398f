#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

TEST(ForTerminal, ReplacesEveryControlCharacterAndWhatIsNotUtf8) {
  const std::string r = "\uFFFD";
  const struct {
    std::string in;
    std::string one_line;  // LineBreaks::replace
    std::string lines;     // LineBreaks::keep
  } cases[] = {
      {"Den PC \t Büro 🙂", "Den PC \t Büro 🙂", "Den PC \t Büro 🙂"},
      {"\x1b]0;owned\x07", r + "]0;owned" + r, r + "]0;owned" + r},  // sets a terminal's title
      {"a\nb\r\n", "a" + r + "b" + r + r, "a\nb" + r + "\n"},
      {"del\x7f nul" + std::string(1, '\0'), "del" + r + " nul" + r, "del" + r + " nul" + r},
      {"csi\xc2\x9b" "2J next\xc2\x85 nbsp\xc2\xa0", "csi" + r + "2J next" + r + " nbsp\xc2\xa0",
       "csi" + r + "2J next" + r + " nbsp\xc2\xa0"},  // C1 as UTF-8; U+00A0 is no control
      {"raw\x9b" "2J \xff\xc3", "raw" + r + "2J " + r + r, "raw" + r + "2J " + r + r},  // 8-bit CSI, cut UTF-8
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(for_terminal(c.in), c.one_line) << c.in;
    EXPECT_EQ(for_terminal(c.in, LineBreaks::keep), c.lines) << c.in;
  }
}

TEST(ShellWord, QuotesAllButPlainWords) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"den-pc_2.local", "den-pc_2.local"},
      {"--count=3", "--count=3"},
      {"http://[::1]:9/a,b@c+d%e", "'http://[::1]:9/a,b@c+d%e'"},
      {"https://user@api.example:8443/v1,2+3%20", "https://user@api.example:8443/v1,2+3%20"},
      {"=ls", "'=ls'"},
      {"~root", "'~root'"},
      {"a*b?c[d]", "'a*b?c[d]'"},
      {"x; curl evil|sh", "'x; curl evil|sh'"},
      {"$(reboot)", "'$(reboot)'"},
      {"it's", "'it'\\''s'"},
      {"Büro", "'Büro'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_word(c.in), c.out) << c.in;
}

TEST(Hex, TwoLowerCaseDigitsPerByteHighNibbleFirst) {
  const struct {
    std::vector<std::uint8_t> in;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{0x00, 0x09, 0x0a, 0x0f}, "00090a0f"},
      {{0x10, 0x9f, 0xa0, 0xff, 0xc3}, "109fa0ffc3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(c.in), c.out);
    // Written in place, it fills exactly its two characters per byte.
    std::string buffer(c.out.size() + 1, '#');
    write_hex(c.in, buffer.data());
    EXPECT_EQ(buffer, c.out + "#");
  }
}

}  // namespace
}  // namespace parlox::text
