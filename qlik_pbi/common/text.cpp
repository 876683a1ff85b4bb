/*
 * Walks, measures, trims and classifies UTF-8 text held in plain byte strings. decode() is the
 * base of the code-point work: trim() and prefix() step through a text with it and return views
 * into the caller's bytes, which must outlive the result. Case mapping, the digit test and the
 * float test ask is_ascii() first; pure ASCII is settled here by byte comparisons and other text
 * goes to the Services object. No state is kept between calls.
 */
#include "common/text.hpp"

namespace qp::text {

// Needs i < s.size(). A lead byte whose continuation bytes are missing or wrong falls through to
// the end, which consumes one byte, so i moves forward on each call and loops over damaged text
// still finish. C3 A9 gives (3 << 6) | 0x29 = U+00E9 and moves i by 2.
char32_t decode(std::string_view s, std::size_t& i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // Payload bits of the k-th byte after the lead, or -1 when it lies past the end or is no
    // continuation byte.
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if ((b0 & 0xE0) == 0xC0) {
        const int c1 = cont(1);
        if (c1 >= 0) {
            i += 2;
            return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
        }
    } else if ((b0 & 0xF0) == 0xE0) {
        const int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1;
        if (c2 >= 0) {
            i += 3;
            return static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
        }
    } else if ((b0 & 0xF8) == 0xF0) {
        const int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1, c3 = c2 >= 0 ? cont(3) : -1;
        if (c3 >= 0) {
            i += 4;
            return static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
        }
    }
    ++i;
    return b0;
}

void append(std::string& out, char32_t cp) {
    char buf[4];
    out.append(buf, static_cast<std::size_t>(put_utf8(buf, cp) - buf));
}

void append(std::string& out, std::u32string_view cps) {
    // Grows by the worst case of 4 bytes per code point and cuts the unused tail afterwards. The
    // pointers are taken after the resize because it may move the buffer.
    const std::size_t at = out.size();
    out.resize(at + 4 * cps.size());
    char* const start = out.data();
    char* p = start + at;
    for (const char32_t cp : cps)
        p = put_utf8(p, cp);
    out.resize(static_cast<std::size_t>(p - start));
}

std::size_t length(std::string_view s) noexcept {
    std::size_t n = 0;
    for (char c : s)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

bool is_ascii(std::string_view s) noexcept {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool is_space(char32_t cp) noexcept {
    if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x20;
    if (cp < 0x85) return false;
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim(std::string_view s) noexcept {
    // Most texts start and end with a printable ASCII character that is no space.
    auto plain = [](char c) { return c > 0x20 && c < 0x7F; };
    if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!is_space(decode(s, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes to the lead of the last character: for
        // U+3000 (E3 80 80) start goes from end - 1 to end - 3.
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
               end - start < 4)
            --start;
        std::size_t probe = start;
        const char32_t cp = decode(s, probe);
        // A decode that does not land exactly on end means these bytes are not one whole
        // character, so trimming stops there.
        if (probe != end || !is_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string_view prefix(std::string_view s, std::size_t n) noexcept {
    std::size_t i = 0;
    while (n > 0 && i < s.size()) {
        decode(s, i);
        --n;
    }
    return s.substr(0, i);
}

std::string upper(std::string_view s, const Services& svc) {
    if (!is_ascii(s)) return svc.upper(s);
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string lower(std::string_view s, const Services& svc) {
    if (!is_ascii(s)) return svc.lower(s);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isdigit(std::string_view s, const Services& svc) {
    if (!is_ascii(s)) return svc.isdigit(s);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool reads_as_float(std::string_view s, const Services& svc) {
    // Trimmed here for every text: the host's float() leaves U+001C..U+001F in place.
    s = trim(s);
    // Tested after the trim: "12" framed by U+00A0 is ASCII by now and needs no host call.
    if (!is_ascii(s)) return svc.reads_as_float(s);
    return ascii_reads_as_float(s);
}

namespace {

// Folds only a, so lower_word must already be in lower case.
bool ieq(std::string_view a, std::string_view lower_word) noexcept {
    if (a.size() != lower_word.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        char c = a[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[k]) return false;
    }
    return true;
}

bool digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// digits with single underscores between them; advances i, false when there is no digit
bool digit_part(std::string_view s, std::size_t& i) noexcept {
    if (i >= s.size() || !digit(s[i])) return false;
    ++i;
    while (i < s.size()) {
        if (digit(s[i])) {
            ++i;
        } else if (s[i] == '_' && i + 1 < s.size() && digit(s[i + 1])) {
            // An underscore is consumed only with the digit after it: "1_0" is taken whole, while
            // "1__0" stops after the 1 and fails the caller's end check.
            i += 2;
        } else {
            break;
        }
    }
    return true;
}

}  // namespace

bool ascii_reads_as_float(std::string_view s) noexcept {
    s = trim(s);
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::string_view rest = s.substr(i);
    if (ieq(rest, "inf") || ieq(rest, "infinity") || ieq(rest, "nan")) return true;
    bool mantissa = digit_part(s, i);
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (digit_part(s, i)) mantissa = true;
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
    if (!mantissa) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit_part(s, i)) return false;
    }
    // Anything left over, as in "12abc", makes the text no number.
    return i == s.size();
}

}  // namespace qp::text
