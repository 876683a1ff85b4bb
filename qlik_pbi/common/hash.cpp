/*
 * Hashes byte strings with SipHash-1-3 and supplies the random key that seeds it. The key is drawn
 * once, on first use, and stays the same afterwards, so hashes agree within a process but differ
 * between runs and must not be stored.
 */
#include "common/hash.hpp"

#include <chrono>
#include <cstring>
#include <random>

namespace qp::hash {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept {
    // b must lie between 1 and 63: a shift by 64 bits is undefined.
    return (x << b) | (x >> (64 - b));
}

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

std::uint64_t mix(std::uint64_t x) noexcept {  // splitmix64's finalizer
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

Key draw_key() noexcept {
    Key k{};
    // random_device may throw when it is made or at any draw, and this function is noexcept, so
    // the handler sets both words afresh.
    try {
        std::random_device rd;
        for (std::uint64_t& w : k)
            w = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {
        // No random source: the clock and an address of this process are still unknown to
        // whoever writes the input.
        const auto t = static_cast<std::uint64_t>(
            std::chrono::high_resolution_clock::now().time_since_epoch().count());
        k[0] = mix(t);
        k[1] = mix(t ^ reinterpret_cast<std::uintptr_t>(&k));
    }
    return k;
}

}  // namespace

std::uint64_t siphash13(const Key& key, std::string_view s) noexcept {
    State st{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull,
             key[0] ^ 0x6c7967656e657261ull, key[1] ^ 0x7465646279746573ull};
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m;
        std::memcpy(&m, p + i, 8);  // little-endian machines only (x86-64)
        st.v3 ^= m;
        st.round();
        st.v0 ^= m;
    }
    // The last block holds the length modulo 256 in its top byte and the 0 to 7 bytes left over
    // below it. For 11 bytes, one full block is mixed in above, then bytes 8 to 10 fill bits 0 to
    // 23 and 11 goes into bits 56 to 63.
    std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t b = 0; i + b < n; ++b)
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i + b])) << (8 * b);
    st.v3 ^= last;
    st.round();
    st.v0 ^= last;
    st.v2 ^= 0xff;
    st.round();
    st.round();
    st.round();
    return st.v0 ^ st.v1 ^ st.v2 ^ st.v3;
}

const Key& process_key() noexcept {
    // A local static is initialised once even when several threads make the first call together.
    static const Key key = draw_key();
    return key;
}

}  // namespace qp::hash
