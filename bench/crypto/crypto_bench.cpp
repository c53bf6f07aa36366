// Cost of protected log data: the one-time key exchange against libsodium doing the same
// exchange, the per-record block, and the block against its secret box alone (the rest is
// hexadecimal text).
//
// kx/velmora is the exchange as protected data runs it (ephemeral secret drawn, its public key,
// the shared key, the session keys); kx/libsodium draws the same secret and makes the two
// products with crypto_scalarmult_base and crypto_scalarmult, followed by the same hashing.
// kx/ratio runs both in every iteration (alternating which goes first) and reports
// velmora_us, libsodium_us and ratio = velmora / libsodium for the repetition, so a run with
// --benchmark_repetitions gives the median ratio directly. libsodium exists only on Linux; the
// Windows build (run under Wine) has kx/velmora and the secret box.

#include "velmora/crypto/hydrogen.h"
#include "velmora/protected_data/ProtectedData.h"

#include <benchmark/benchmark.h>

#if VELMORA_BENCH_LIBSODIUM
#include <sodium.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace crypto = velmora::crypto;

const crypto::hydro_kx_keypair& recipient() {
    static const crypto::hydro_kx_keypair kp = [] {
        crypto::hydro_kx_keypair made{};
        if (crypto::hydro_kx_keygen(&made) != 0) {
            std::fputs("crypto_bench: no key pair\n", stderr);
            std::abort();
        }
        return made;
    }();
    return kp;
}

std::string recipient_hex() {
    char text[65];
    crypto::hydro_bin2hex(text, sizeof text, recipient().pk, sizeof recipient().pk);
    return std::string(text);
}

void velmora_exchange() {
    crypto::hydro_kx_session_keypair keys;
    std::uint8_t packet1[crypto::hydro_kx_N_PACKET1BYTES];
    if (crypto::hydro_kx_n_1(&keys, packet1, nullptr, recipient().pk) != 0) {
        std::abort();
    }
    benchmark::DoNotOptimize(keys);
    benchmark::DoNotOptimize(packet1);
}

template <void (*exchange)()>
void BM_Kx(benchmark::State& state) {
    for (auto _ : state) {
        exchange();
    }
}
BENCHMARK(BM_Kx<velmora_exchange>)->Name("kx/velmora");

#if VELMORA_BENCH_LIBSODIUM
// The same exchange with libsodium's products and this tree's hashing (what hydro_kx_n_1 does
// after its two scalar multiplications).
void libsodium_exchange() {
    static constexpr std::uint8_t zero_key[crypto::hydro_hash_KEYBYTES] = {};
    std::uint8_t ephemeral_sk[32];
    std::uint8_t packet1[32];
    std::uint8_t dh[32];
    std::uint8_t ck_k[64];
    crypto::hydro_kx_session_keypair keys;
    randombytes_buf(ephemeral_sk, sizeof ephemeral_sk);
    if (crypto_scalarmult_base(packet1, ephemeral_sk) != 0 ||
        crypto_scalarmult(dh, ephemeral_sk, recipient().pk) != 0) {
        std::abort();
    }
    crypto::hydro_hash_hash(ck_k, sizeof ck_k, dh, sizeof dh, "kdf_ck_k", zero_key);
    crypto::hydro_kdf_derive_from_key(keys.rx, sizeof keys.rx, 0, crypto::hydro_kx_CONTEXT, ck_k);
    crypto::hydro_kdf_derive_from_key(keys.tx, sizeof keys.tx, 1, crypto::hydro_kx_CONTEXT, ck_k);
    benchmark::DoNotOptimize(keys);
    benchmark::DoNotOptimize(packet1);
}

BENCHMARK(BM_Kx<libsodium_exchange>)->Name("kx/libsodium");

void BM_KxRatio(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{};
    Clock::duration theirs{};
    bool ours_first = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (ours_first) {
            velmora_exchange();
        } else {
            libsodium_exchange();
        }
        const auto t1 = Clock::now();
        if (ours_first) {
            libsodium_exchange();
        } else {
            velmora_exchange();
        }
        const auto t2 = Clock::now();
        ours += ours_first ? t1 - t0 : t2 - t1;
        theirs += ours_first ? t2 - t1 : t1 - t0;
        ours_first = !ours_first;
    }
    const double n = static_cast<double>(state.iterations());
    const double ours_us = std::chrono::duration<double, std::micro>(ours).count() / n;
    const double theirs_us = std::chrono::duration<double, std::micro>(theirs).count() / n;
    state.counters["velmora_us"] = ours_us;
    state.counters["libsodium_us"] = theirs_us;
    state.counters["ratio"] = ours_us / theirs_us;
}
BENCHMARK(BM_KxRatio)->Name("kx/ratio");
#endif

// What the first protected record of a run pays once: decoding the key and the exchange.
void BM_KeyExchangeOnce(benchmark::State& state) {
    const std::string key = recipient_hex();
    for (auto _ : state) {
        velmora::logging::ProtectedData data(key);
        benchmark::DoNotOptimize(data.key_exchange());
    }
}
BENCHMARK(BM_KeyExchangeOnce);

// Every later protected record: one block after the exchange is done.
void BM_ProtectText(benchmark::State& state) {
    velmora::logging::ProtectedData data(recipient_hex());
    data.key_exchange();
    const std::string body(static_cast<std::size_t>(state.range(0)), 'r');
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.protect(body));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ProtectText)->Arg(100)->Arg(4096);

// The process-wide protect_text (compiled-in key, exchange done by the first call).
void BM_ProtectTextGlobal(benchmark::State& state) {
    const std::string body(static_cast<std::size_t>(state.range(0)), 'r');
    benchmark::DoNotOptimize(velmora::logging::protect_text(body));
    for (auto _ : state) {
        benchmark::DoNotOptimize(velmora::logging::protect_text(body));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ProtectTextGlobal)->Arg(100)->Arg(4096);

// The secret box alone, for the share of the block that is encryption.
void BM_SecretboxEncrypt(benchmark::State& state) {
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

}  // namespace

int main(int argc, char** argv) {
#if VELMORA_BENCH_LIBSODIUM
    if (sodium_init() < 0) {
        std::fputs("crypto_bench: sodium_init failed\n", stderr);
        return 1;
    }
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
