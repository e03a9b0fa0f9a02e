// One derivation of a drive's credential from its key: PBKDF2-HMAC-SHA1 with
// 75000 iterations and 32 bytes of output (150000 HMACs) on the platform's
// hash calls, next to OpenSSL's own PBKDF2 for scale.
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "device/opal_device.h"

namespace {

const std::string kKey = "a key of ordinary length";

void BM_OpalCredentialDerivation(benchmark::State& state) {
  kalvo::COpalPwdHash_Win32 hash;
  const std::uint8_t salt[kalvo::kOpalSaltSize] = {};
  std::uint8_t out[32];
  for (auto _ : state) {
    if (hash.derive(reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size(), kalvo::kOpalIterations, salt,
                    sizeof salt, out, sizeof out) != 0)
      state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OpalCredentialDerivation)->Unit(benchmark::kMillisecond);

void BM_OpenSslPbkdf2(benchmark::State& state) {
  const std::uint8_t salt[kalvo::kOpalSaltSize] = {};
  std::uint8_t out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kKey.data(), static_cast<int>(kKey.size()), salt, sizeof salt, kalvo::kOpalIterations,
                      EVP_sha1(), sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OpenSslPbkdf2)->Unit(benchmark::kMillisecond);

}  // namespace
