// Unicode text as the logic sees it.
//
// Texts are UTF-8 byte strings; a lone surrogate of a host text travels as its three-byte form
// (the host encodes with "surrogatepass"), so every host text survives the round trip. Positions
// and lengths count code points. Trimming uses the whitespace list below, exactly.
//
// Case mapping, digit classes and the float test must agree with the host interpreter's own
// tables, which differ between interpreter versions. ASCII text is answered here; any other
// text is handed to a Services object that the host layer implements with the interpreter's own
// str methods.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qp::text {

// Code point starting at byte i; advances i past it. Malformed bytes decode as themselves.
char32_t decode(std::string_view s, std::size_t& i) noexcept;
// Writes the UTF-8 form of cp (1 to 4 bytes; a lone surrogate in its three-byte form) at out;
// returns the position after it.
inline char* put_utf8(char* out, char32_t cp) noexcept {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}
void append(std::string& out, char32_t cp);
void append(std::string& out, std::u32string_view cps);
std::size_t length(std::string_view s) noexcept;
bool is_ascii(std::string_view s) noexcept;

// Whitespace: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp) noexcept;
std::string_view trim(std::string_view s) noexcept;

// The first n code points of s (all of s when it is shorter).
std::string_view prefix(std::string_view s, std::size_t n) noexcept;

// Answers that only the host interpreter can give exactly for non-ASCII text.
class Services {
  public:
    virtual ~Services() = default;
    virtual std::string upper(std::string_view s) const = 0;    // str.upper()
    virtual std::string lower(std::string_view s) const = 0;    // str.lower()
    virtual bool isdigit(std::string_view s) const = 0;         // str.isdigit()
    virtual bool reads_as_float(std::string_view s) const = 0;  // float(s) succeeds
};

// ASCII in place, the rest through the services.
std::string upper(std::string_view s, const Services& svc);
std::string lower(std::string_view s, const Services& svc);
bool isdigit(std::string_view s, const Services& svc);
bool reads_as_float(std::string_view s, const Services& svc);

// The float grammar for ASCII text: optional surrounding whitespace, a sign, digits with single
// underscores between them, an optional fraction and exponent, or inf / infinity / nan in any
// letter case.
bool ascii_reads_as_float(std::string_view s) noexcept;

}  // namespace qp::text
