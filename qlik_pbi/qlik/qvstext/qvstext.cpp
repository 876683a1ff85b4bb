#include "qlik/qvstext/qvstext.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qp::qvstext {
namespace {

// Length in bytes of the line break starting at byte i, or 0. Breaks: LF, CR, CR LF, VT, FF,
// U+001C..U+001E, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
inline std::size_t break_at(std::string_view s, std::size_t i) noexcept {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
        case '\n':
        case 0x0B:
        case 0x0C:
        case 0x1C:
        case 0x1D:
        case 0x1E:
            return 1;
        case '\r':
            return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        case 0xC2:
            return (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) ? 2 : 0;
        case 0xE2:
            return (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                    (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                     static_cast<unsigned char>(s[i + 2]) == 0xA9))
                       ? 3
                       : 0;
        default:
            return 0;
    }
}

inline bool maybe_break_byte(unsigned char c) noexcept {
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
           c == 0x1E || c == 0xC2 || c == 0xE2;
}

// The position of the first line break at or after byte i (n when there is none), with its
// length in brk. Eight bytes at a time are skipped while none of them is a control character
// or non-ASCII, the only bytes a break can start with.
inline std::size_t next_break(std::string_view s, std::size_t i, std::size_t& brk) noexcept {
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    constexpr std::uint64_t kSpaces = 0x2020202020202020ull;
    const std::size_t n = s.size();
    const char* p = s.data();
    while (i < n) {
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            // A byte below 0x20 or from 0x80 up sets a high bit here (false alarms are fine).
            if ((((w - kSpaces) & ~w) | w) & kHigh) break;
            i += 8;
        }
        const std::size_t stop = i + 8 < n ? i + 8 : n;
        for (; i < stop; ++i) {
            if (maybe_break_byte(static_cast<unsigned char>(p[i])) && (brk = break_at(s, i)) != 0)
                return i;
        }
    }
    brk = 0;
    return n;
}

// Whether the first four characters of s, upper-cased, are exactly "SET ".
bool starts_with_set(std::string_view s, const text::Services& svc) {
    static constexpr char kWant[] = "SET ";
    std::size_t i = 0;
    for (int k = 0; k < 4; ++k) {
        if (i >= s.size()) return false;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) return text::upper(text::prefix(s, 4), svc) == kWant;
        const char up =
            (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
        if (up != kWant[k]) return false;
        ++i;
    }
    return true;
}

bool is_dateformat(std::string_view name, const text::Services& svc) {
    if (text::is_ascii(name)) {
        if (name.size() != 10) return false;
        static constexpr char kWant[] = "DATEFORMAT";
        for (std::size_t k = 0; k < 10; ++k) {
            char c = name[k];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != kWant[k]) return false;
        }
        return true;
    }
    return text::upper(name, svc) == "DATEFORMAT";
}

// Some(result) when the line is a DateFormat statement (the result may be empty), else nothing.
std::optional<std::string_view> statement(std::string_view line, const text::Services& svc) {
    const std::string_view s = text::trim(line);
    if (s.size() < 4 || !starts_with_set(s, svc)) return std::nullopt;
    if (s.find('=') == std::string_view::npos) return std::nullopt;
    const std::string_view rest = s.substr(text::prefix(s, 4).size());
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;  // the "=" was among the first four
    if (!is_dateformat(text::trim(rest.substr(0, eq)), svc)) return std::nullopt;
    std::string_view value = text::trim(rest.substr(eq + 1));
    while (!value.empty() && value.back() == ';')
        value.remove_suffix(1);
    value = text::trim(value);
    if (text::length(value) >= 2 && value.front() == '\'' && value.back() == '\'')
        value = value.substr(1, value.size() - 2);
    return value;
}

// Whether a code point breaks a line.
inline bool is_break(char32_t c) noexcept {
    switch (c) {
        case U'\n':
        case U'\r':
        case 0x0B:
        case 0x0C:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

// The same over code points: the length of the break at i (0 or 1, 2 for CR LF). A CR at the
// end of a piece is a break of its own; an LF starting the next piece then ends an empty line,
// which is never a statement.
inline std::size_t break_at(std::u32string_view s, std::size_t i) noexcept {
    if (s[i] == U'\r') return (i + 1 < s.size() && s[i + 1] == U'\n') ? 2 : 1;
    return is_break(s[i]) ? 1 : 0;
}

inline std::size_t next_break(std::u32string_view s, std::size_t i, std::size_t& brk) noexcept {
    const std::size_t n = s.size();
    const char32_t* p = s.data();
    while (i < n) {
#if defined(__SSE2__)
        // Eight code points at a time while all of them are printable ASCII.
        const __m128i lo = _mm_set1_epi32(0x20);
        const __m128i hi = _mm_set1_epi32(0x7E);
        while (i + 8 <= n) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 4));
            const __m128i out =
                _mm_or_si128(_mm_or_si128(_mm_cmplt_epi32(a, lo), _mm_cmpgt_epi32(a, hi)),
                             _mm_or_si128(_mm_cmplt_epi32(b, lo), _mm_cmpgt_epi32(b, hi)));
            if (_mm_movemask_epi8(out) != 0) break;
            i += 8;
        }
#endif
        const std::size_t stop = i + 8 < n ? i + 8 : n;
        for (; i < stop; ++i) {
            const char32_t c = p[i];
            if ((c < 0x20 || c >= 0x7F) && (brk = break_at(s, i)) != 0) return i;
        }
    }
    brk = 0;
    return n;
}

// Whether a line may hold a statement: after leading spaces and tabs it starts with s, S, a
// non-ASCII character (which may upper-case to S) or other whitespace.
template <class Unit>
bool may_be_statement(std::basic_string_view<Unit> line) noexcept {
    std::size_t j = 0;
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t'))
        ++j;
    if (j >= line.size()) return false;
    const auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Unit>>(line[j]));
    return c == 's' || c == 'S' || c >= 0x80 || (c >= 0x09 && c <= 0x0D) ||
           (c >= 0x1C && c <= 0x1F);
}

// The first "=" at or after i (n when there is none).
inline std::size_t find_eq(std::string_view s, std::size_t i) noexcept {
    if (i >= s.size()) return s.size();
    const void* hit = std::memchr(s.data() + i, '=', s.size() - i);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data()) : s.size();
}

inline std::size_t find_eq(std::u32string_view s, std::size_t i) noexcept {
    const std::size_t n = s.size();
    const char32_t* p = s.data();
#if defined(__SSE2__)
    const __m128i eq = _mm_set1_epi32('=');
    for (; i + 8 <= n; i += 8) {
        const __m128i a =
            _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), eq);
        const __m128i b =
            _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 4)), eq);
        if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
    }
#endif
    for (; i < n; ++i)
        if (p[i] == U'=') return i;
    return n;
}

// Where the last line break within [from, to) ends, or npos when there is none.
inline std::size_t last_break_end(std::string_view s, std::size_t from, std::size_t to) noexcept {
    for (std::size_t k = to; k > from; --k) {
        switch (static_cast<unsigned char>(s[k - 1])) {
            case '\n':
            case '\r':
            case 0x0B:
            case 0x0C:
            case 0x1C:
            case 0x1D:
            case 0x1E:
                return k;
            case 0x85:
                if (k - 1 > from && static_cast<unsigned char>(s[k - 2]) == 0xC2) return k;
                break;
            case 0xA8:
            case 0xA9:
                if (k - 2 > from && static_cast<unsigned char>(s[k - 2]) == 0x80 &&
                    static_cast<unsigned char>(s[k - 3]) == 0xE2)
                    return k;
                break;
            default:
                break;
        }
    }
    return std::string_view::npos;
}

inline std::size_t last_break_end(std::u32string_view s, std::size_t from,
                                  std::size_t to) noexcept {
    for (std::size_t k = to; k > from; --k)
        if (is_break(s[k - 1])) return k;
    return std::string_view::npos;
}

// Calls found(line) for the complete lines of text that may be statements, in order, until it
// returns true (then true); otherwise false, with `consumed` at the start of the line not yet
// complete. A statement holds an "=", so the search goes from one "=" to the next, and only
// the lines holding one are looked at.
template <class Unit, class Found>
bool each_line(std::basic_string_view<Unit> text, bool last, std::size_t& consumed, Found&& found) {
    constexpr std::size_t npos = std::string_view::npos;
    const std::size_t n = text.size();
    std::size_t pos = 0;  // a line start; the lines before it are done
    for (;;) {
        const std::size_t eq = find_eq(text, pos);
        if (eq >= n) {
            // No statement among the lines left; the last of them may go on in the next piece.
            if (last) {
                pos = n;
            } else if (const std::size_t end = last_break_end(text, pos, n); end != npos) {
                pos = end;
            }
            break;
        }
        const std::size_t end = last_break_end(text, pos, eq);
        const std::size_t start = end == npos ? pos : end;
        std::size_t brk = 0;
        const std::size_t stop = next_break(text, eq, brk);
        if (stop >= n && !last) {
            pos = start;  // the line goes on in the next piece
            break;
        }
        const auto line = text.substr(start, stop - start);
        if (may_be_statement(line) && found(line)) return true;
        if (stop >= n) {
            pos = n;
            break;
        }
        pos = stop + brk;
    }
    consumed = pos;
    return false;
}

Scan decided(std::string_view value) {
    Scan scan;
    scan.decided = true;
    if (!value.empty()) scan.value.emplace(value);
    return scan;
}

}  // namespace

namespace {

// The scan of the complete lines of text; as_utf8(line) gives a line as UTF-8.
template <class Unit, class AsUtf8>
Scan scan_units(std::basic_string_view<Unit> text, bool last, const text::Services& svc,
                AsUtf8&& as_utf8) {
    Scan scan;
    std::size_t consumed = 0;
    if (each_line(text, last, consumed, [&](std::basic_string_view<Unit> line) {
            if (const auto value = statement(as_utf8(line), svc)) {
                scan = decided(*value);
                return true;
            }
            return false;
        }))
        return scan;
    scan.consumed = consumed;
    return scan;
}

}  // namespace

Scan scan_lines(std::string_view text, bool last, const text::Services& svc) {
    return scan_units(text, last, svc, [](std::string_view line) { return line; });
}

Scan scan_lines(std::u32string_view text, bool last, const text::Services& svc) {
    std::string utf8;
    return scan_units(text, last, svc, [&](std::u32string_view line) -> std::string_view {
        utf8.clear();
        text::append(utf8, line);
        return utf8;
    });
}

}  // namespace qp::qvstext
