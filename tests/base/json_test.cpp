#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace parlox::json {
namespace {

struct Inner {
  std::string label;
  static constexpr auto json_members() { return std::tuple{member("label", &Inner::label)}; }
};

struct Sample {
  std::string name;
  std::string note;
  int count = 0;
  double ratio = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  std::optional<Timestamp> at;
  boost::json::value raw;

  static constexpr auto json_members() {
    return std::tuple{member("name", &Sample::name),           member("note", &Sample::note, omit_empty),
                      member("count", &Sample::count, omit_empty), member("ratio", &Sample::ratio, omit_empty),
                      member("flag", &Sample::flag, omit_empty),   member("tags", &Sample::tags, omit_empty),
                      member("inner", &Sample::inner, omit_empty), member("at", &Sample::at, omit_empty),
                      member("raw", &Sample::raw, omit_empty)};
  }
};

TEST(JsonRecord, EncodesInDeclarationOrderAndOmitsEmptyMembers) {
  Sample empty;
  EXPECT_EQ(encode(empty), R"({"name":""})");

  Sample full;
  full.raw = *parse(R"({"z":1,"a":[true]})");
  full.at = Timestamp::parse("2026-12-15T10:00:00.5+01:00");
  full.inner = Inner{"in"};
  full.tags = {"a", "b"};
  full.flag = true;
  full.ratio = 12.3;
  full.count = 7;
  full.note = "n";
  full.name = "x";
  EXPECT_EQ(encode(full),
            R"({"name":"x","note":"n","count":7,"ratio":12.3,"flag":true,"tags":["a","b"],"inner":{"label":"in"},)"
            R"("at":"2026-12-15T10:00:00.5+01:00","raw":{"z":1,"a":[true]}})");
}

TEST(JsonRecord, IndentedUsesTwoSpacesAndNoTrailingNewline) {
  Sample s;
  s.name = "x";
  s.tags = {"a"};
  EXPECT_EQ(encode(s, Style::indented), "{\n  \"name\": \"x\",\n  \"tags\": [\n    \"a\"\n  ]\n}");
}

TEST(JsonRecord, DecodeIgnoresUnknownAndLeavesMissingOrNullAlone) {
  Sample s;
  s.note = "kept";
  s.count = 3;
  ASSERT_TRUE(decode(R"({"name":"x","unknown":{"deep":[1]},"count":null,"tags":["t"],"inner":{"label":"l"}})", s));
  EXPECT_EQ(s.name, "x");
  EXPECT_EQ(s.note, "kept");
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.tags, std::vector<std::string>{"t"});
  ASSERT_TRUE(s.inner);
  EXPECT_EQ(s.inner->label, "l");
}

TEST(JsonRecord, DecodeFailsOnAWrongTypeOrBadText) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"name":5})", "json: cannot decode number into \"name\" (want string)"},
      {R"({"count":1.5})", "json: cannot decode number into \"count\" (want integer)"},
      {R"({"count":99999999999})", "json: cannot decode number into \"count\" (want integer)"},
      // Past int64's range a whole double cannot even be converted to look at it.
      {R"({"count":1222222222222222222222223})", "json: cannot decode number into \"count\" (want integer)"},
      {R"({"count":-1e300})", "json: cannot decode number into \"count\" (want integer)"},
      {R"({"flag":"yes"})", "json: cannot decode string into \"flag\" (want boolean)"},
      {R"({"tags":"a"})", "json: cannot decode string into \"tags\" (want array)"},
      {R"({"at":"yesterday"})", "cannot decode \"yesterday\" into at (want RFC 3339 time)"},
      {R"("just text")", "json: cannot decode string into \"value\" (want object)"},
      {R"({"name":"x"} trailing)", nullptr},
      {"", nullptr},
      {"{", nullptr},
  };
  for (const auto& c : cases) {
    Sample s;
    auto r = decode(c.text, s);
    ASSERT_FALSE(r) << c.text;
    if (c.want) {
      EXPECT_EQ(r.error().message(), c.want) << c.text;
    }
  }
}

TEST(JsonRecord, DecodeFirstReadsOnlyTheFirstValue) {
  Sample s;
  ASSERT_TRUE(decode_first(R"({"name":"first"} {"name":"second"} garbage)", s));
  EXPECT_EQ(s.name, "first");
  EXPECT_FALSE(decode_first("", s));
  EXPECT_FALSE(decode_first(R"({"name":)", s));
}

TEST(JsonWrite, NumbersTakeTheirShortestForm) {
  const struct {
    double in;
    const char* want;
  } cases[] = {{0, "0"}, {5, "5"}, {12.3, "12.3"}, {-0.25, "-0.25"}, {1e21, "1e+21"}, {1e-7, "1e-07"}, {123456789, "123456789"}};
  for (const auto& c : cases) EXPECT_EQ(write(boost::json::value(c.in)), c.want);
}

TEST(JsonWrite, StringsStayValidJson) {
  EXPECT_EQ(write(boost::json::value("a\"b\\c\n\x01✔")), R"("a\"b\\c\n\u0001✔")");
  EXPECT_EQ(write(boost::json::value("bad\xff")), R"("bad\ufffd")");
  EXPECT_TRUE(write_checked(boost::json::value(1.5)));
  EXPECT_FALSE(write_checked(boost::json::value(std::nan(""))));
}

TEST(Timestamp, ParsesAndWritesRfc3339) {
  const struct {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"2026-12-15T02:45:36Z", "2026-12-15T02:45:36Z"},
      {"2026-12-15t02:45:36.120z", "2026-12-15T02:45:36.12Z"},
      {"2026-12-15T02:45:36.123456789-05:30", "2026-12-15T02:45:36.123456789-05:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59Z"},
      {"2026-02-29T00:00:00Z", nullptr},
      {"2026-12-15 02:45:36Z", nullptr},
      {"2026-12-15T02:45:36", nullptr},
      {"2026-12-15T24:00:00Z", nullptr},
      {"2026-12-15T02:45:36.Z", nullptr},
  };
  for (const auto& c : cases) {
    auto t = Timestamp::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->format(), c.out);
  }
  EXPECT_TRUE(Timestamp{}.is_zero());
  EXPECT_TRUE(Timestamp::parse("0001-01-01T00:00:00Z")->is_zero());
  EXPECT_EQ(Timestamp::parse("1970-01-01T01:00:00+01:00")->seconds, 0);
  EXPECT_LT(Timestamp{}.to_system(), std::chrono::system_clock::now());
}

}  // namespace
}  // namespace parlox::json
