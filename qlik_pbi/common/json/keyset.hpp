// A fixed set of keys that a reader takes from one object, found with one look at each member
// of the object instead of one search of the object per key.
//
//     constexpr json::KeySet<3> kAxis{{"min", "max", "show"}};
//     kAxis["max"]           // the key's slot, 1 (a key outside the set does not compile)
//     kAxis.slot_of(text)    // the slot of any text, or kAxis.size() when it is none of them
//
// A text is placed in one of 64 buckets by its length and its first and last bytes; a bucket
// holds the set's keys in a chain, so a member whose key is not wanted usually costs one table
// read and no comparison.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qp::json {

// One key of a KeySet: the set it belongs to, its slot there, and the key itself (so that a
// slot used with another set still finds its key, only without the one pass).
struct KeySlot {
    const void* set;
    std::size_t i;
    std::string_view key;
};

template <std::size_t N>
class KeySet {
    static_assert(N > 0 && N < 255, "a key set holds 1 to 254 keys");

  public:
    consteval explicit KeySet(const std::array<std::string_view, N>& keys) : keys_(keys) {
        for (std::size_t i = 0; i < N; ++i) {
            if (keys_[i].empty()) throw "a key set names an empty key";
            for (std::size_t j = 0; j < i; ++j) {
                if (keys_[i] == keys_[j]) throw "a key set names a key twice";
            }
        }
        // Chains keep the keys' order: a key is appended behind those of its bucket.
        for (std::size_t i = N; i-- > 0;) {
            const std::size_t b = bucket(keys_[i]);
            next_[i] = head_[b];
            head_[b] = static_cast<std::uint8_t>(i + 1);
        }
    }

    static constexpr std::size_t size() noexcept { return N; }
    // Whether s is one of this set's slots.
    constexpr bool holds(KeySlot s) const noexcept { return s.set == this; }

    // The slot of a key of the set; naming a key outside the set fails to compile.
    consteval KeySlot operator[](std::string_view key) const {
        for (std::size_t i = 0; i < N; ++i) {
            if (keys_[i] == key) return KeySlot{this, i, keys_[i]};
        }
        throw "not a key of this set";
    }

    // The slot of `text` among the keys, or N when it is none of them.
    constexpr std::size_t slot_of(std::string_view text) const noexcept {
        for (std::uint8_t k = head_[bucket(text)]; k != 0; k = next_[k - 1]) {
            if (keys_[k - 1] == text) return k - 1;
        }
        return N;
    }

  private:
    static constexpr std::size_t bucket(std::string_view s) noexcept {
        if (s.empty()) return 0;
        const auto first = static_cast<unsigned char>(s.front());
        const auto last = static_cast<unsigned char>(s.back());
        return (s.size() * 7 + first + last * 3) & 63;
    }

    std::array<std::string_view, N> keys_;
    std::array<std::uint8_t, 64> head_{};  // slot + 1 of a bucket's first key, 0 when none
    std::array<std::uint8_t, N> next_{};   // slot + 1 of the next key of the same bucket
};

namespace detail {
// Keys of one length with the same first and last bytes share a bucket and are told apart by
// their chain.
inline constexpr KeySet<3> kOneBucket{{"a1z", "a2z", "a3z"}};
static_assert(kOneBucket.slot_of("a1z") == 0 && kOneBucket.slot_of("a2z") == 1 &&
              kOneBucket.slot_of("a3z") == 2 && kOneBucket.slot_of("a4z") == 3 &&
              kOneBucket.slot_of("") == 3);
}  // namespace detail

}  // namespace qp::json
