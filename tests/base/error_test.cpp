#include "base/error.hpp"

#include <gtest/gtest.h>

namespace parlox {
namespace {

class StatusError : public Error::Node {
 public:
  explicit StatusError(int status) : Error::Node("status " + std::to_string(status)), status(status) {}
  int status;
};

TEST(Error, IsFindsTheSentinelAtAnyDepthByIdentity) {
  const Error sentinel("not signed in");
  const Error lookalike("not signed in");
  const Error wrapped = Error::wrap("refresh", Error::wrap("request", sentinel));

  EXPECT_EQ(wrapped.message(), "refresh: request: not signed in");
  EXPECT_TRUE(is(wrapped, sentinel));
  EXPECT_TRUE(is(sentinel, sentinel));
  EXPECT_FALSE(is(wrapped, lookalike)) << "equal text is not the same error";
  EXPECT_FALSE(is(lookalike, sentinel));
}

TEST(Error, AsFindsTheFirstErrorOfAKind) {
  const Error problem = Error::make<StatusError>(410);
  const Error wrapped = Error::with_cause("the sign-in expired", problem);

  const auto* found = as<StatusError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status, 410);
  EXPECT_EQ(wrapped.message(), "the sign-in expired");
  EXPECT_EQ(as<StatusError>(Error("plain")), nullptr);
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(is(*wrapped.cause(), problem));
}

TEST(Quote, EscapesLikeAFormatsPercentQ) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"grüße ✔", "\"grüße ✔\""},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace parlox
