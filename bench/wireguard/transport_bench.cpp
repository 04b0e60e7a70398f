// The cost of carrying one 1280-byte packet through a session (seal on one side, open on
// the other, with headers, padding and the replay window) against OpenSSL's bare
// ChaCha20-Poly1305 sealing and opening the same size.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "wireguard/transport.hpp"

namespace parlox::wireguard {
namespace {

constexpr std::size_t kPacket = 1280;

void BM_SessionSealOpen(benchmark::State& state) {
  SessionKeys mine;
  random_bytes(mine.send.mutable_bytes());
  random_bytes(mine.receive.mutable_bytes());
  mine.initiator = true;
  SessionKeys theirs;
  theirs.send = mine.receive;
  theirs.receive = mine.send;
  TimerSettings settings;
  const TimePoint now{};
  Keypair sender(mine, now, settings);
  Keypair receiver(theirs, now, settings);
  std::vector<std::uint8_t> packet(kPacket, 0x5a);
  std::vector<std::uint8_t> wire(kPacket + 64);
  std::vector<std::uint8_t> plain(kPacket + 64);
  for (auto _ : state) {
    const auto size = sender.seal(packet, 1420, now, wire);
    const auto view = TransportView::check(Bytes(wire.data(), *size));
    const auto opened = receiver.open(*view, now, plain);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_SessionSealOpen);

void BM_OpenSslChaChaPolySealOpen(benchmark::State& state) {
  unsigned char key[32];
  unsigned char nonce[12] = {};
  unsigned char tag[16];
  random_bytes(key);
  std::vector<unsigned char> packet(kPacket, 0x5a);
  std::vector<unsigned char> sealed(kPacket);
  std::vector<unsigned char> plain(kPacket);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(enc, sealed.data(), &len, packet.data(), kPacket);
    EVP_EncryptFinal_ex(enc, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec, plain.data(), &len, sealed.data(), kPacket);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(dec, plain.data() + len, &len));
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_OpenSslChaChaPolySealOpen);

}  // namespace
}  // namespace parlox::wireguard

BENCHMARK_MAIN();
