// Cost of protected log data: the one-time key exchange against the per-record block, and the
// block against its secret box alone (the rest is hexadecimal text).

#include "crypto/hydrogen.h"
#include "logging/ProtectedData.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

namespace crypto = velmora::crypto;

std::string recipient_hex()
{
    static const std::string hex = [] {
        crypto::hydro_kx_keypair kp;
        if (crypto::hydro_kx_keygen(&kp) != 0) {
            return std::string(64, '0');
        }
        char text[65];
        crypto::hydro_bin2hex(text, sizeof text, kp.pk, sizeof kp.pk);
        return std::string(text);
    }();
    return hex;
}

// What the first protected record of a run pays once: decoding the key and the exchange.
void BM_KeyExchangeOnce(benchmark::State& state)
{
    const std::string key = recipient_hex();
    for (auto _ : state) {
        logging::ProtectedData data(key);
        benchmark::DoNotOptimize(data.key_exchange());
    }
}
BENCHMARK(BM_KeyExchangeOnce);

// Every later protected record: one block after the exchange is done.
void BM_ProtectText(benchmark::State& state)
{
    logging::ProtectedData data(recipient_hex());
    data.key_exchange();
    const std::string body(static_cast<std::size_t>(state.range(0)), 'r');
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.protect(body));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ProtectText)->Arg(100)->Arg(4096);

// The process-wide protect_text (compiled-in key, exchange done by the first call).
void BM_ProtectTextGlobal(benchmark::State& state)
{
    const std::string body(static_cast<std::size_t>(state.range(0)), 'r');
    benchmark::DoNotOptimize(logging::protect_text(body));
    for (auto _ : state) {
        benchmark::DoNotOptimize(logging::protect_text(body));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ProtectTextGlobal)->Arg(100)->Arg(4096);

// The secret box alone, for the share of the block that is encryption.
void BM_SecretboxEncrypt(benchmark::State& state)
{
    const std::uint8_t key[crypto::hydro_secretbox_KEYBYTES] = {7};
    const std::string body(static_cast<std::size_t>(state.range(0)), 'r');
    std::vector<std::uint8_t> box(body.size() + crypto::hydro_secretbox_HEADERBYTES);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            crypto::hydro_secretbox_encrypt(box.data(), body.data(), body.size(), 0, "Launcher", key));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SecretboxEncrypt)->Arg(100)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
