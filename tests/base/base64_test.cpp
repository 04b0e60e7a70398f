#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace parlox {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(decode_base64("").value(), "");
  EXPECT_EQ(decode_base64("Zg==").value(), "f");
  EXPECT_EQ(decode_base64("Zm8=").value(), "fo");
  EXPECT_EQ(decode_base64("Zm9v").value(), "foo");
  EXPECT_EQ(decode_base64("Zm9v\r\nYmFy").value(), "foobar");  // line breaks are skipped
  EXPECT_EQ(decode_base64("+/+/").value(), "\xfb\xff\xbf");
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Zg=a", "-_-_", "Zm9v=", "=Zm9", "Zm 9v", "Z==="}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
  EXPECT_EQ(decode_base64("Zm9v!").error().message(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace parlox
