#include "qlik/qvstext/qvstext.hpp"

#include <cstdint>
#include <cstring>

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

}  // namespace

std::optional<std::string_view> script_date_format(std::string_view script,
                                                   const text::Services& svc) {
    std::size_t start = 0;
    const std::size_t n = script.size();
    while (start <= n) {
        std::size_t brk = 0;
        const std::size_t i = next_break(script, start, brk);
        const std::string_view line = script.substr(start, i - start);
        // Quick reject: after leading whitespace a statement starts with s, S or a non-ASCII
        // letter that upper-cases to S.
        std::size_t j = 0;
        while (j < line.size() && (line[j] == ' ' || line[j] == '\t'))
            ++j;
        if (j < line.size()) {
            const auto c = static_cast<unsigned char>(line[j]);
            if (c == 's' || c == 'S' || c >= 0x80 || (c >= 0x09 && c <= 0x0D) ||
                (c >= 0x1C && c <= 0x1F)) {
                if (auto result = statement(line, svc)) {
                    if (result->empty()) return std::nullopt;
                    return result;
                }
            }
        }
        if (i >= n) break;
        start = i + brk;
    }
    return std::nullopt;
}

}  // namespace qp::qvstext
