/*
 * Checks how tunnel keys are generated, encoded and decoded, and how the buffer holding key text
 * is wiped, grown and moved. Generated pairs are compared with libsodium and hex decoding with a
 * published vector, so the key code is not judged only against itself. Malformed key texts must
 * all give one error, and the last case pins the fixed endpoint's printed form.
 */
#include "tunnel/keys.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>

namespace parlox::tunnel {
namespace {

TEST(Keys, GeneratedPairIsClampedAndMatchesAnIndependentX25519) {
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 8; ++i) {
    auto pair = generate_key();
    ASSERT_TRUE(pair);
    // Clamping clears the low three bits of byte 0 and, in byte 31, clears bit 7 and sets bit 6.
    // libsodium clamps the scalar itself, so the public key comparison below would pass for an
    // unclamped key too.
    EXPECT_EQ(pair->private_key[0] % 8, 0);
    EXPECT_GE(pair->private_key[31], 64);
    EXPECT_LE(pair->private_key[31], 127);
    Key expected{};
    ASSERT_EQ(crypto_scalarmult_curve25519_base(expected.data(), pair->private_key.data()), 0);
    EXPECT_EQ(pair->public_key, expected);
    const auto text = pair->public_base64();
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '=');
    // private_hex() formats whatever private_key holds, so a public key placed there yields the
    // hex that decoding its base64 must match.
    KeyPair public_as_private;
    public_as_private.private_key = pair->public_key;
    EXPECT_EQ(*decode_key_hex(text), public_as_private.private_hex().view());
  }
}

TEST(Keys, HexFormsAreLowercaseHighNibbleFirst) {
  KeyPair pair;
  // At i = 31 the sum is 258, which the cast cuts to 0x02, hence the closing "02" after "fa".
  for (std::size_t i = 0; i < 32; ++i) pair.private_key[i] = static_cast<std::uint8_t>(i * 8 + 0xA);
  EXPECT_EQ(pair.private_hex().view(), "0a121a222a323a424a525a626a727a828a929aa2aab2bac2cad2dae2eaf2fa02");
  // RFC 7748 §6.1: Alice's public key.
  EXPECT_EQ(*decode_key_hex("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(SecretText, WipeOverwritesTheWholeBufferAndGrowingKeepsTheText) {
  KeyPair pair;
  pair.private_key.fill(0xAB);
  // 12 characters of label, 64 hex digits and 4 of tail make exactly 80.
  SecretText text(80);
  text.append("private_key=");
  text.append_hex(pair.private_key);
  text.append("\n...");
  std::string digits;
  for (int i = 0; i < 32; ++i) digits += "ab";
  EXPECT_EQ(text.view(), "private_key=" + digits + "\n...");
  EXPECT_EQ(text.capacity(), 80u) << "filled exactly, not grown";
  text.wipe();
  EXPECT_EQ(text.size(), 0u);
  EXPECT_EQ(text.buffer().size(), 80u);
  EXPECT_TRUE(std::all_of(text.buffer().begin(), text.buffer().end(), [](char c) { return c == 0; }));

  // Outgrowing the buffer moves the text whole into a larger one.
  SecretText small(4);
  small.append("abc");
  small.append("defgh");
  small.append_hex(std::array<std::uint8_t, 2>{0x01, 0xfe});
  EXPECT_EQ(small.view(), "abcdefgh01fe");
  EXPECT_GE(small.capacity(), small.size());

  // A moved text leaves nothing behind in the source.
  SecretText moved = std::move(small);
  EXPECT_EQ(moved.view(), "abcdefgh01fe");
  EXPECT_EQ(small.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(small.buffer().size(), 0u);
}

TEST(Keys, DecodeRefusesWhatIsNotA32ByteBase64Key) {
  // 31, 32 and 33 bytes all encode to 44 characters, so text length alone cannot refuse the second
  // and third entries.
  const char* bad[] = {
      "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo",      // no padding
      "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTg==",     // 31 bytes
      "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmoA",     // 33 bytes
      "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTm*=",     // not base64
      "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo=",     // URL alphabet
      "hSDwCYkwp1R0i33ctD73Wg2/\nOg0mOBr066SpjqqbTmo=",  // a line break inside
      "",
  };
  for (const auto* text : bad) {
    SCOPED_TRACE(text);
    auto r = decode_key_hex(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tunnel: invalid WireGuard key");
    EXPECT_FALSE(r.error().cause());
  }
}

TEST(Keys, FixedEndpoint) {
  EXPECT_EQ(kFixedEndpoint.to_string(), "[fd00::1]:51820");
  EXPECT_EQ(kFixedEndpoint.ip.family, net::Family::v6);
}

}  // namespace
}  // namespace parlox::tunnel
