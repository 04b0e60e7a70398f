// Known answers for the primitives come from independent implementations (Python's hashlib
// and hmac, pyca/cryptography) and RFC 7748.
#include "wireguard/crypto.hpp"

#include <gtest/gtest.h>

#include "wireguard/test_util.hpp"

namespace parlox::wireguard {
namespace {

using testing::array_from_hex;
using testing::bytes_of;
using testing::from_hex;
using testing::to_hex;

TEST(Crypto, HashKnownAnswers) {
  EXPECT_EQ(to_hex(hash({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  const auto abc = bytes_of("abc");
  EXPECT_EQ(to_hex(hash({abc})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The parts are hashed as one concatenation.
  const auto a = bytes_of("a");
  const auto bc = bytes_of("bc");
  EXPECT_EQ(hash({a, bc}), hash({abc}));
}

TEST(Crypto, KeyedMacKnownAnswers) {
  // Keyed BLAKE2s with a 16-byte output is not a truncated 32-byte one: the output size is
  // part of the parameter block.
  const auto hello = bytes_of("hello");
  const auto key32 = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto key16 = from_hex("000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(to_hex(mac(key32, hello)), "1f946dc212a39570bc06fd378517a91e");
  EXPECT_EQ(to_hex(mac(key16, hello)), "6a25fa5a331f36d9bda9c0aeca70bc0b");
}

TEST(Crypto, HmacKnownAnswer) {
  EXPECT_EQ(to_hex(hmac(bytes_of("key"), bytes_of("The quick brown fox"))),
            "8717096fc5e7ac53d11d990acd4380c9ddd7bd8da5d8b5bc29855e6c98a866a4");
}

TEST(Crypto, KdfGivesTheChainOfHmacOutputs) {
  const auto ck = array_from_hex<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto input = bytes_of("input");
  SecretKey t1, t2, t3;
  SecretKey* three[] = {&t1, &t2, &t3};
  kdf(ck, input, three);
  EXPECT_EQ(to_hex(t1.bytes()), "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  EXPECT_EQ(to_hex(t2.bytes()), "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  EXPECT_EQ(to_hex(t3.bytes()), "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");

  // The first output may overwrite the chaining key it was derived from.
  SecretKey chaining(ck);
  SecretKey key;
  SecretKey* two[] = {&chaining, &key};
  kdf(chaining.bytes(), input, two);
  EXPECT_EQ(chaining, t1);
  EXPECT_EQ(key, t2);
}

TEST(Crypto, X25519Rfc7748) {
  const SecretKey alice(array_from_hex<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const SecretKey bob(array_from_hex<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(to_hex(public_key_of(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(public_key_of(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const auto shared = x25519(alice, public_key_of(bob));
  ASSERT_TRUE(shared);
  EXPECT_EQ(to_hex(shared->bytes()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(Crypto, X25519RefusesLowOrderPoints) {
  const SecretKey key = generate_private_key();
  EXPECT_FALSE(x25519(key, PublicKey{}));  // the point of order one
  PublicKey order_eight{};
  order_eight[0] = 1;  // u = 1 has small order too
  EXPECT_FALSE(x25519(key, order_eight));
}

TEST(Crypto, AeadKnownAnswerUsesCounterNonceLayout) {
  // Nonce: four zero bytes, then the counter little-endian.
  Aead aead(array_from_hex<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  const auto plain = bytes_of("wireguard payload");
  const auto ad = bytes_of("ad");
  std::vector<std::uint8_t> sealed(plain.size() + kAeadTagSize);
  ASSERT_TRUE(aead.seal(0x0102030405060708, plain, ad, sealed));
  EXPECT_EQ(to_hex(sealed), "8720df81cc4c8b6a008b5aad0a140ed984ea10a0c67e1dc576fcadbee97e7f79c2");
}

TEST(Crypto, AeadReusedContextOpensOnlyGenuinePackets) {
  const auto key = array_from_hex<32>("1111111111111111111111111111111111111111111111111111111111111111");
  Aead sender(key);
  Aead receiver(key);
  const auto ad = bytes_of("header");
  for (std::uint64_t counter = 0; counter < 4; ++counter) {
    std::vector<std::uint8_t> packet(40, static_cast<std::uint8_t>(counter));
    std::vector<std::uint8_t> sealed(packet.size() + kAeadTagSize);
    ASSERT_TRUE(sender.seal(counter, packet, ad, sealed));

    std::vector<std::uint8_t> out(packet.size());
    EXPECT_FALSE(receiver.open(counter + 1, sealed, ad, out)) << "wrong counter";
    EXPECT_FALSE(receiver.open(counter, sealed, bytes_of("other"), out)) << "wrong associated data";
    auto tampered = sealed;
    tampered[3] ^= 1;
    EXPECT_FALSE(receiver.open(counter, tampered, ad, out)) << "flipped bit";
    // A failed open leaves the reused context fit for the genuine packet, decrypted in place.
    ASSERT_TRUE(receiver.open(counter, sealed, ad, sealed));
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), sealed.begin()));
  }
}

TEST(Crypto, XAeadRoundTripAndRejection) {
  const auto key = array_from_hex<32>("2222222222222222222222222222222222222222222222222222222222222222");
  std::array<std::uint8_t, kXNonceSize> nonce{};
  random_bytes(nonce);
  const auto plain = bytes_of("sixteen byte msg");
  const auto ad = bytes_of("mac1 of message");
  std::vector<std::uint8_t> sealed(plain.size() + kAeadTagSize);
  xaead_seal(key, nonce, plain, ad, sealed);
  std::vector<std::uint8_t> out(plain.size());
  ASSERT_TRUE(xaead_open(key, nonce, sealed, ad, out));
  EXPECT_EQ(out, plain);
  EXPECT_FALSE(xaead_open(key, nonce, sealed, bytes_of("another mac1 xx"), out));
  nonce[0] ^= 1;
  EXPECT_FALSE(xaead_open(key, nonce, sealed, ad, out));
}

TEST(Crypto, SecretIsWipedOnClear) {
  SecretKey key = generate_private_key();
  EXPECT_FALSE(key.is_zero());
  key.clear();
  EXPECT_TRUE(key.is_zero());
}

}  // namespace
}  // namespace parlox::wireguard
