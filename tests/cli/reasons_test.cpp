// The reasons the app is given, and the words of why a path is not direct: the README lists
// each word the program can give, and no other. (The faults that give each one are in
// front_end_test, tunnel_routine_test and the account and NAT lab tests.)
#include "cli/reasons.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "connect/path_reason.hpp"

namespace parlox::cli {
namespace {

// The words in the first column of the README's table under `heading`.
std::set<std::string> documented_words(std::string_view heading) {
  std::ifstream in(PARLOX_README);
  std::set<std::string> words;
  bool in_table = false;
  for (std::string line; std::getline(in, line);) {
    if (line == heading) in_table = true;
    else if (in_table && line.starts_with("#")) break;
    if (!in_table || !line.starts_with("| `")) continue;
    words.insert(line.substr(3, line.find('`', 3) - 3));
  }
  return words;
}

TEST(Reasons, TheReadmeListsEveryWordAndNoOther) {
  std::set<std::string> words;
  for (int r = 0; r <= static_cast<int>(kLastReason); ++r) words.insert(std::string(to_string(Reason(r))));
  EXPECT_EQ(words.size(), static_cast<std::size_t>(kLastReason) + 1) << "two reasons share a word";
  EXPECT_EQ(documented_words("### Reasons"), words);
}

TEST(PathReasons, TheReadmeListsEveryWordAndNoOther) {
  std::set<std::string> words;
  for (int r = 1; r <= static_cast<int>(connect::kLastPathReason); ++r) {
    words.insert(std::string(connect::to_string(connect::PathReason(r))));
  }
  EXPECT_EQ(words.size(), static_cast<std::size_t>(connect::kLastPathReason)) << "two reasons share a word";
  EXPECT_EQ(documented_words("### Path reasons"), words);
}

}  // namespace
}  // namespace parlox::cli
