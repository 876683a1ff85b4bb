#include "common/json/probe.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QP_PROBE_AVX2 1
#include <immintrin.h>
#else
#define QP_PROBE_AVX2 0
#endif

namespace qp::json {
namespace {

// What the walk found of the type.
struct TypeProbe {
    enum class Found : std::uint8_t { Text, Other };
    Found found = Found::Other;
    std::string_view text;  // the type, when found is Text
};
using Found = TypeProbe::Found;

// --- 64-byte blocks -------------------------------------------------------------------------

// One bit per byte of a 64-byte block.
struct Masks {
    std::uint64_t quote = 0;
    std::uint64_t backslash = 0;
    std::uint64_t open = 0;   // '{' or '['
    std::uint64_t close = 0;  // '}' or ']'
};

// Bit i of the result is the parity of bits 0..i of x.
std::uint64_t prefix_xor(std::uint64_t x) noexcept {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// The bytes of a block in classes, portably (and with SSE2, which every x86-64 has).
struct Classify {
    static std::uint64_t text_parity(std::uint64_t quotes) noexcept { return prefix_xor(quotes); }

    Masks operator()(const unsigned char* p) const noexcept {
        Masks m;
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i case_bit = _mm_set1_epi8(0x20);
        const __m128i open = _mm_set1_epi8('{');   // '[' | 0x20 == '{'
        const __m128i close = _mm_set1_epi8('}');  // ']' | 0x20 == '}'
        for (int i = 0; i < 4; ++i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
            const __m128i folded = _mm_or_si128(v, case_bit);
            const auto bits = [](__m128i x) {
                return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(x)));
            };
            const int shift = 16 * i;
            m.quote |= bits(_mm_cmpeq_epi8(v, quote)) << shift;
            m.backslash |= bits(_mm_cmpeq_epi8(v, backslash)) << shift;
            m.open |= bits(_mm_cmpeq_epi8(folded, open)) << shift;
            m.close |= bits(_mm_cmpeq_epi8(folded, close)) << shift;
        }
#else
        for (int i = 0; i < 64; ++i) {
            const unsigned char c = p[i];
            const std::uint64_t bit = std::uint64_t{1} << i;
            if (c == '"') m.quote |= bit;
            if (c == '\\') m.backslash |= bit;
            if (c == '{' || c == '[') m.open |= bit;
            if (c == '}' || c == ']') m.close |= bit;
        }
#endif
        return m;
    }

    static bool all_digits(const unsigned char* p) noexcept {
        for (int i = 0; i < 64; ++i)
            if (p[i] < '0' || p[i] > '9') return false;
        return true;
    }
};

#if QP_PROBE_AVX2
#define QP_AVX2_TARGET __attribute__((target("avx2,pclmul,popcnt,bmi,bmi2")))
// The same with AVX2, for processors that have it.
struct ClassifyAvx2 {
    // A carry-less multiplication by all ones is the prefix xor.
    QP_AVX2_TARGET static std::uint64_t text_parity(std::uint64_t quotes) noexcept {
        const __m128i q = _mm_set_epi64x(0, static_cast<long long>(quotes));
        const __m128i ones = _mm_set1_epi8(-1);
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(q, ones, 0)));
    }

    QP_AVX2_TARGET Masks operator()(const unsigned char* p) const noexcept {
        Masks m;
        const __m256i quote = _mm256_set1_epi8('"');
        const __m256i backslash = _mm256_set1_epi8('\\');
        const __m256i case_bit = _mm256_set1_epi8(0x20);
        const __m256i open = _mm256_set1_epi8('{');
        const __m256i close = _mm256_set1_epi8('}');
        for (int i = 0; i < 2; ++i) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
            const __m256i folded = _mm256_or_si256(v, case_bit);
            const auto bits = [](__m256i x) QP_AVX2_TARGET {
                return static_cast<std::uint64_t>(
                    static_cast<std::uint32_t>(_mm256_movemask_epi8(x)));
            };
            const int shift = 32 * i;
            m.quote |= bits(_mm256_cmpeq_epi8(v, quote)) << shift;
            m.backslash |= bits(_mm256_cmpeq_epi8(v, backslash)) << shift;
            m.open |= bits(_mm256_cmpeq_epi8(folded, open)) << shift;
            m.close |= bits(_mm256_cmpeq_epi8(folded, close)) << shift;
        }
        return m;
    }

    QP_AVX2_TARGET static bool all_digits(const unsigned char* p) noexcept {
        return Classify::all_digits(p);
    }
};
#endif

// Where the array or object that starts at p ends (one past its closing bracket), found by
// counting brackets outside texts, 64 bytes at a time. Null when it does not end before `end`,
// nests deeper than max_depth, or a block holds nothing but digits.
template <class C>
inline const unsigned char* container_end_with(const unsigned char* p, const unsigned char* end,
                                               std::size_t max_depth) noexcept {
    std::size_t depth = 0;      // open brackets of this container
    bool in_text = false;       // the block starts inside a text
    bool escape_first = false;  // the first byte of the block is escaped
    unsigned char tail[64];
    while (p < end) {
        const auto left = static_cast<std::size_t>(end - p);
        const unsigned char* block = p;
        if (left < 64) {
            std::memcpy(tail, p, left);
            std::memset(tail + left, ' ', 64 - left);
            block = tail;
        }
        const Masks m = C{}(block);

        // A block of digits only (in a text, too: a long run there is rare enough). Every run
        // of kProbeDigitRun digits fills one.
        if ((m.quote | m.backslash | m.open | m.close) == 0 && C::all_digits(block)) return nullptr;

        // Escaped bytes: the byte after an odd run of backslashes.
        std::uint64_t escaped = 0;
        std::uint64_t bs = m.backslash;
        if (escape_first) {
            escaped = 1;
            bs &= ~std::uint64_t{1};
            escape_first = false;
        }
        while (bs) {
            const int start = std::countr_zero(bs);
            const int len = std::countr_one(bs >> start);
            if (start + len >= 64) {
                escape_first = (len & 1) != 0;
                break;
            }
            if (len & 1) escaped |= std::uint64_t{1} << (start + len);
            bs &= ~(((std::uint64_t{1} << len) - 1) << start);
        }

        const std::uint64_t quotes = m.quote & ~escaped;
        const std::uint64_t inside = C::text_parity(quotes) ^ (in_text ? ~std::uint64_t{0} : 0);
        in_text = (inside >> 63) != 0;
        const std::uint64_t opens = m.open & ~inside;
        const std::uint64_t closes = m.close & ~inside;
        const auto n_open = static_cast<std::size_t>(std::popcount(opens));
        const auto n_close = static_cast<std::size_t>(std::popcount(closes));
        if (depth + n_open > max_depth) return nullptr;
        if (depth <= n_close) {
            // The k-th close (from 1) ends the container when the opens before it make up
            // for the k - 1 closes before it and the depth at the block's start.
            std::size_t k = 0;
            for (std::uint64_t c = closes; c; c &= c - 1) {
                const std::uint64_t before = (c & (~c + 1)) - 1;
                ++k;
                if (depth + static_cast<std::size_t>(std::popcount(opens & before)) == k) {
                    const auto at = static_cast<std::size_t>(std::countr_zero(c)) + 1;
                    return at > left ? nullptr : p + at;
                }
            }
        }
        depth += n_open;
        depth -= n_close;
        if (left <= 64) break;
        p += 64;
    }
    return nullptr;
}

using ContainerEnd = const unsigned char* (*)(const unsigned char*, const unsigned char*,
                                              std::size_t) noexcept;

const unsigned char* container_end_portable(const unsigned char* p, const unsigned char* end,
                                            std::size_t max_depth) noexcept {
    return container_end_with<Classify>(p, end, max_depth);
}

#if QP_PROBE_AVX2
QP_AVX2_TARGET __attribute__((flatten))
const unsigned char* container_end_avx2(const unsigned char* p, const unsigned char* end,
                                        std::size_t max_depth) noexcept {
    return container_end_with<ClassifyAvx2>(p, end, max_depth);
}
#endif

// AVX2 where the processor has it, unless QP_NO_AVX2 is set (for testing the portable path).
ContainerEnd pick_container_end() noexcept {
#if QP_PROBE_AVX2
    __builtin_cpu_init();
    const char* off = std::getenv("QP_NO_AVX2");
    if (!(off && *off) && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
        __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
        __builtin_cpu_supports("pclmul"))
        return container_end_avx2;
#endif
    return container_end_portable;
}

const ContainerEnd container_end = pick_container_end();

// --- the walk -------------------------------------------------------------------------------

class Probe {
  public:
    Probe(std::string_view s, WantedType wanted) noexcept
        : p_(s.data()), end_(s.data() + s.size()), wanted_(wanted) {}

    bool can_pass_over() noexcept {
        ws();
        if (peek() != '{') return false;
        const std::optional<TypeProbe> found = root();
        return found && !(found->found == Found::Text && wanted_(found->text));
    }

  private:
    char peek() const noexcept { return p_ < end_ ? *p_ : '\0'; }

    void ws() noexcept {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }

    bool expect(char c) noexcept {
        ws();
        if (peek() != c) return false;
        ++p_;
        ws();
        return true;
    }

    // A text without escapes, at p_ (the opening quote).
    bool plain_text(std::string_view& out) noexcept {
        const char* start = p_ + 1;
        const auto* q = static_cast<const char*>(
            std::memchr(start, '"', static_cast<std::size_t>(end_ - start)));
        if (!q || std::memchr(start, '\\', static_cast<std::size_t>(q - start))) return false;
        out = std::string_view(start, static_cast<std::size_t>(q - start));
        p_ = q + 1;
        return true;
    }

    // The fields of the object at p_, in order: on_field(key) reads the value at p_ and leaves
    // p_ after it. False when the walk cannot go on.
    template <class F>
    bool fields(F&& on_field) noexcept {
        if (++depth_ > kProbeMaxDepth) return false;
        ++p_;
        ws();
        if (peek() == '}') {
            ++p_;
            --depth_;
            return true;
        }
        for (;;) {
            std::string_view key;
            if (peek() != '"' || !plain_text(key) || !expect(':')) return false;
            if (!on_field(key)) return false;
            ws();
            const char c = peek();
            if (c != '}' && c != ',') return false;
            ++p_;
            if (c == '}') break;
            ws();
        }
        --depth_;
        return true;
    }

    bool skip_value() noexcept {
        switch (peek()) {
            case '{':
            case '[':
                return skip_container();
            case '"':
                return skip_text();
            case '\0':
                return false;
            default:
                return skip_scalar();
        }
    }

    bool skip_text() noexcept {
        const char* q = p_ + 1;
        for (;;) {
            q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end_ - q)));
            if (!q) return false;
            std::size_t backslashes = 0;
            for (const char* b = q - 1; *b == '\\'; --b)
                ++backslashes;
            ++q;
            if (backslashes % 2 == 0) break;
        }
        p_ = q;
        return true;
    }

    // A number, true, false, null (or what the host's reader also takes: NaN, Infinity).
    bool skip_scalar() noexcept {
        std::size_t run = 0;
        while (p_ < end_) {
            const char c = *p_;
            if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r')
                break;
            run = (c >= '0' && c <= '9') ? run + 1 : 0;
            if (run >= kProbeDigitRun) return false;
            ++p_;
        }
        return true;
    }

    // The array or object at p_.
    bool skip_container() noexcept {
        const auto* p = reinterpret_cast<const unsigned char*>(p_);
        const auto* end = reinterpret_cast<const unsigned char*>(end_);
        const unsigned char* after = container_end(p, end, kProbeMaxDepth - depth_);
        if (!after) return false;
        p_ = reinterpret_cast<const char*>(after);
        return true;
    }

    // The object at p_: what `read` makes of the value of its last `key` (Other when the key
    // is absent); nothing when the walk cannot go on.
    template <class Read>
    std::optional<TypeProbe> last_of(std::string_view key, Read&& read) noexcept {
        if (peek() != '{') return std::nullopt;
        TypeProbe found{Found::Other, {}};
        const bool ok = fields([&](std::string_view k) {
            if (k != key) return skip_value();
            const auto t = read();
            if (t) found = *t;
            return t.has_value();
        });
        if (!ok) return std::nullopt;
        return found;
    }

    // The type under "qInfo" of the property tree at p_, which must be an object.
    std::optional<TypeProbe> property_tree() noexcept {
        return last_of("qInfo", [&] { return info(); });
    }

    // "qInfo": null, false or an object.
    std::optional<TypeProbe> info() noexcept {
        const char c = peek();
        if (c == 'n' || c == 'f') {
            if (!skip_scalar()) return std::nullopt;
            return TypeProbe{Found::Other, {}};
        }
        if (c != '{') return std::nullopt;
        TypeProbe found{Found::Other, {}};
        const bool ok = fields([&](std::string_view key) {
            if (key != "qType") return skip_value();
            switch (peek()) {
                case '"': {
                    std::string_view t;
                    // A wanted type ends the walk: the text is to be decoded in any case.
                    if (!plain_text(t) || wanted_(t)) return false;
                    found = TypeProbe{Found::Text, t};
                    return true;
                }
                case '{':
                case '[':
                case '\0':
                    return false;
                default:
                    found = TypeProbe{Found::Other, {}};
                    return skip_scalar();
            }
        });
        if (!ok) return std::nullopt;
        return found;
    }

    // "qPropEntry": an object; its "qProperty" (absent: an empty property tree).
    std::optional<TypeProbe> property_entry() noexcept {
        return last_of("qProperty", [&] { return property_tree(); });
    }

    // The root object: its "qProperty", else its "qPropEntry", else the root itself.
    std::optional<TypeProbe> root() noexcept {
        std::optional<TypeProbe> property;
        std::optional<TypeProbe> entry;
        TypeProbe own{Found::Other, {}};
        const bool ok = fields([&](std::string_view key) {
            if (key == "qProperty") {
                property = property_tree();
                return property.has_value();
            }
            if (key == "qPropEntry") {
                entry = property_entry();
                return entry.has_value();
            }
            if (key == "qInfo") {
                const auto t = info();
                if (t) own = *t;
                return t.has_value();
            }
            return skip_value();
        });
        if (!ok) return std::nullopt;
        if (property) return property;
        if (entry) return entry;
        return own;
    }

    const char* p_;
    const char* end_;
    WantedType wanted_;
    std::size_t depth_ = 0;  // objects entered by fields()
};

}  // namespace

bool can_pass_over(std::string_view utf8, WantedType wanted) noexcept {
    return Probe(utf8, wanted).can_pass_over();
}

}  // namespace qp::json
