// Seal and open of a 1200-byte 1-RTT packet with each AEAD, header protection included: the
// per-packet cost of the encrypt and decrypt paths (items/s = packets per second).
#include <benchmark/benchmark.h>

#include <vector>

#include "velk-proto/crypto/key_schedule.hpp"

using namespace velk_proto::crypto;

namespace {

// The length of the whole packet, header included, which leaves 1200 - 13 = 1187 bytes after the
// header.
constexpr std::size_t kPacketLen = 1200;
constexpr std::size_t kHeaderLen = 13;  // short header: flags, 8-byte CID, 4-byte packet number
// The packet number follows the flags byte and the CID: 1 + 8 = 9.
constexpr std::size_t kPnOffset = 9;

// The index is the benchmark argument; name_of() must keep the same order or the labels will be
// wrong.
tls13::CipherSuite suite_of(int i) {
  switch (i) {
    case 0: return {tls13::Aead::Aes128Gcm, tls13::HashAlg::Sha256};
    case 1: return {tls13::Aead::Aes256Gcm, tls13::HashAlg::Sha384};
    default: return {tls13::Aead::ChaCha20Poly1305, tls13::HashAlg::Sha256};
  }
}
const char* name_of(int i) { return i == 0 ? "AES-128-GCM" : i == 1 ? "AES-256-GCM" : "ChaCha20-Poly1305"; }

void BM_Seal(benchmark::State& state) {
  auto suite = suite_of(int(state.range(0)));
  // The secret must be as long as the suite's hash output: 32 bytes for SHA-256, 48 for SHA-384.
  tls13::Secret secret(std::vector<uint8_t>(suite.hash_len(), 0x17));
  auto pk = packet_key_from_secret(suite, secret);
  auto hk = header_key_from_secret(suite, secret);
  std::vector<uint8_t> pkt(kPacketLen, 0xab);
  pkt[0] = 0x43;
  uint64_t pn = 0;
  for (auto _ : state) {
    // Header protection masks the low bits of this byte, which hold the packet number length, so
    // the clear value is put back each round.
    pkt[0] = 0x43;
    // Payload first, header second: the header mask is computed from a sample of the ciphertext.
    // The rising number gives each packet its own nonce.
    pk->encrypt(velk_proto::PathId(0), pn++, pkt, kHeaderLen);
    hk->encrypt(kPnOffset, pkt);
    benchmark::DoNotOptimize(pkt.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(kPacketLen));
  state.SetLabel(name_of(int(state.range(0))));
}

void BM_Open(benchmark::State& state) {
  auto suite = suite_of(int(state.range(0)));
  tls13::Secret secret(std::vector<uint8_t>(suite.hash_len(), 0x17));
  auto pk = packet_key_from_secret(suite, secret);
  auto hk = header_key_from_secret(suite, secret);
  std::vector<uint8_t> sealed(kPacketLen, 0xab);
  sealed[0] = 0x43;
  // Sealed once outside the timed loop; the decrypt below must use the same path and number 7.
  pk->encrypt(velk_proto::PathId(0), 7, sealed, kHeaderLen);
  hk->encrypt(kPnOffset, sealed);
  std::vector<uint8_t> pkt(kPacketLen);
  for (auto _ : state) {
    // The copy stands for the receive buffer; opening is in place.
    std::copy(sealed.begin(), sealed.end(), pkt.begin());
    // The header is authenticated along with the payload, so its protection has to come off before
    // the decrypt.
    hk->decrypt(kPnOffset, pkt);
    std::span<uint8_t> body = std::span(pkt).subspan(kHeaderLen);
    auto n = pk->decrypt(velk_proto::PathId(0), 7, std::span(pkt).first(kHeaderLen), body);
    // A failed open would time the rejection path, so the run is marked as an error.
    if (!n) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(kPacketLen));
  state.SetLabel(name_of(int(state.range(0))));
}

void BM_HeaderProtection(benchmark::State& state) {
  auto suite = suite_of(int(state.range(0)));
  tls13::Secret secret(std::vector<uint8_t>(suite.hash_len(), 0x17));
  auto hk = header_key_from_secret(suite, secret);
  // 64 bytes are enough here: the 16-byte sample starts 4 bytes after the packet number offset, at
  // 13, and ends at 29.
  std::vector<uint8_t> pkt(64, 0x5c);
  for (auto _ : state) {
    hk->encrypt(kPnOffset, pkt);
    benchmark::DoNotOptimize(pkt.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(name_of(int(state.range(0))));
}

}  // namespace

// Both ends are included, so the arguments are 0, 1 and 2, one for each suite.
BENCHMARK(BM_Seal)->DenseRange(0, 2);
BENCHMARK(BM_Open)->DenseRange(0, 2);
BENCHMARK(BM_HeaderProtection)->DenseRange(0, 2);
BENCHMARK_MAIN();
