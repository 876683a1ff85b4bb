// Seeded hashing for tables whose keys come from outside (JSON keys, names in expressions).
//
// With a fixed hash, a crafted set of keys can be made to share one probe chain, and a table
// of n such keys then costs n^2 probes. SipHash-1-3 under a key drawn at random once per
// process makes the slots of keys unpredictable to whoever writes them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qp::hash {

using Key = std::array<std::uint64_t, 2>;

// SipHash-1-3 of s under key.
std::uint64_t siphash13(const Key& key, std::string_view s) noexcept;

// The key of this process: drawn from the system's random source at the first call.
const Key& process_key() noexcept;

// siphash13 under the process key.
inline std::uint64_t seeded(std::string_view s) noexcept {
    return siphash13(process_key(), s);
}

}  // namespace qp::hash
