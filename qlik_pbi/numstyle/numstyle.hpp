// Qlik number, date and interval format patterns turned into Power BI format strings.
//
// Texts are UTF-8 (lone surrogates in their three-byte form); separators and positions are code
// points. The entry points take the host's values through the small Arg seam and decide here
// what each one means: a false-like value, a text, or anything else.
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

// --- the entry points, over the host's values ----------------------------------------------

// A value the host passes in.
class Arg {
  public:
    virtual ~Arg() = default;
    virtual bool truthy() const = 0;  // the host's truth test
    virtual bool is_text() const = 0;
    // is_text() only: the text as UTF-8, valid while the Arg lives.
    virtual std::string_view text() const = 0;
    // is_text() only: whether the text is one character long, and then that character.
    virtual bool single_char(char32_t& cp) const = 0;
    virtual std::string type_name() const = 0;  // "int", "list", ... (for messages)
};

// A text of the logic's own as an Arg.
class TextArg final : public Arg {
  public:
    explicit TextArg(std::string_view text) noexcept : text_(text) {}
    bool truthy() const override { return !text_.empty(); }
    bool is_text() const override { return true; }
    std::string_view text() const override { return text_; }
    bool single_char(char32_t& cp) const override;
    std::string type_name() const override { return "str"; }

  private:
    std::string_view text_;
};

// A separator: a false-like value stands for the default; a one-character text is that
// character; anything else matches no character at all. (Inline: returned from another unit,
// the optional goes through memory in a way that stalls the load reading it back.)
inline Sep separator(const Arg& value, char32_t dflt) {
    if (!value.truthy()) return dflt;
    char32_t cp = 0;
    if (!value.is_text() || !value.single_char(cp)) return std::nullopt;
    return cp;
}

// The type code, trimmed and upper-cased; "" for a false-like one. `fn` names the entry point
// in the TypeError for a true-like code that is not a text.
std::string type_code(const Arg& code, const text::Services& svc, const char* fn);

// normalize_format_separators(fmt, qdec, qthou): `fmt` itself when it is false-like or the
// separators are "." and ",", else the rewritten pattern.
struct Normalized {
    bool same = false;  // the result is `fmt` as it came
    std::string text;   // otherwise
};
Normalized normalize(const Arg& fmt, const Arg& qdec, const Arg& qthou, const char* fn,
                     const char* param);

// divergent_numeric_format(fmt): false for a false-like pattern.
bool divergent(const Arg& fmt, const text::Services& svc, const char* fn, const char* param);

// qlik_format_to_pbi(qlik_format).
std::optional<std::string> to_pbi(const Arg& qlik_format, const char* fn, const char* param);

// measure_number_format(num_format, format_type, num_dec, num_thou): nothing when num_format
// is false-like, when the type code is "U" or "IV", or when the pattern, rewritten to "." and
// ",", is divergent; otherwise that pattern through qlik_format_to_pbi.
std::optional<std::string> measure_number_format(const Arg& num_format, const Arg& format_type,
                                                 const Arg& num_dec, const Arg& num_thou,
                                                 const text::Services& svc);

// The pattern interval_format_dax hands to the DAX composer (trimmed, "" for a false-like one),
// or nothing when the type code is not "IV".
std::optional<std::string> interval_pattern(const Arg& qlik_format, const Arg& format_type,
                                            const text::Services& svc);

}  // namespace qp::numstyle
