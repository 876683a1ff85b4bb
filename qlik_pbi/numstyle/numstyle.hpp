// Qlik number, date and interval format patterns turned into Power BI format strings.
//
// Texts are UTF-8 (lone surrogates in their three-byte form); separators and positions are code
// points. The host layer decides what a host value means as a separator or a type code and
// hands plain texts and code points to these functions.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace qp::numstyle {

// The date and time tokens that the two pattern languages spell differently, in the order they
// are replaced.
struct TokenPair {
    std::string_view qlik;
    std::string_view pbi;
};
inline constexpr std::array<TokenPair, 5> kDateTokens{{
    {"YYYY", "yyyy"},
    {"YY", "yy"},
    {"DD", "dd"},
    {"D", "d"},
    {"hh", "HH"},
}};

// A separator as the pattern is written with it: one code point, or nothing when the value
// given for it matches no character.
using Sep = std::optional<char32_t>;

inline constexpr char32_t kDefaultDec = U'.';
inline constexpr char32_t kDefaultThou = U',';

// Whether a pattern written with these separators already uses "." and ",".
inline bool default_separators(Sep dec, Sep thou) noexcept {
    return dec == kDefaultDec && thou == kDefaultThou;
}

// The pattern with "." as its decimal and "," as its thousands separator. A character equal to
// `thou` becomes "," (this test comes first), else one equal to `dec` becomes "."; a NUL already
// in the pattern comes out as ",".
std::string normalize_format_separators(std::string_view fmt, Sep dec, Sep thou);

// Whether a pattern (already written with "." and ",") cannot be carried over: a comma outside
// double quotes not followed by "#" or "0", scientific notation, or a radix / Roman-numeral
// format such as "(HEX)" or "(r36)". `fmt` is trimmed here.
bool divergent_numeric_format(std::string_view fmt, const text::Services& svc);

// The Power BI form of a Qlik pattern: trimmed, date tokens renamed, every "/" not following a
// "\" escaped. Nothing for a blank pattern.
std::optional<std::string> qlik_format_to_pbi(std::string_view qlik_format);

// A type code as it is compared: trimmed and upper-cased.
std::string type_code(std::string_view code, const text::Services& svc);

}  // namespace qp::numstyle
