#include "numstyle/numstyle.hpp"

#include "common/error.hpp"

namespace qp::numstyle {

std::string normalize_format_separators(std::string_view fmt, Sep dec, Sep thou) {
    std::string out;
    out.reserve(fmt.size());
    std::size_t i = 0;
    while (i < fmt.size()) {
        const std::size_t start = i;
        const char32_t cp = text::decode(fmt, i);
        if (thou && cp == *thou) {
            out += ',';  // by way of the NUL placeholder, which ends up as "," anyway
        } else if (dec && cp == *dec) {
            out += '.';
        } else if (cp == 0) {
            out += ',';  // a NUL of the pattern itself is taken for the placeholder
        } else {
            out.append(fmt.substr(start, i - start));
        }
    }
    return out;
}

bool divergent_numeric_format(std::string_view fmt, const text::Services& svc) {
    const std::string_view f = text::trim(fmt);
    // Commas outside double quotes must be followed by a digit placeholder. Both marks and
    // the placeholders are ASCII, so a byte walk sees exactly the characters.
    bool in_q = false;
    for (std::size_t i = 0; i < f.size(); ++i) {
        const char c = f[i];
        if (c == '"') {
            in_q = !in_q;
        } else if (c == ',' && !in_q) {
            const char nxt = i + 1 < f.size() ? f[i + 1] : '\0';
            if (nxt != '#' && nxt != '0') return true;
        }
    }
    // Only ASCII letters are lowered. Of all other characters only U+0130 and U+212A lower to
    // ASCII letters at all ('i' with a combining dot, and 'k'), and neither spelling can
    // complete a keyword below, so the tests come out as on the fully lowered text.
    std::string low(f);
    for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string_view lv(low);
    if (lv.find("e+") != std::string_view::npos || lv.find("e-") != std::string_view::npos)
        return true;
    if (lv.empty() || lv.front() != '(') return false;
    std::string_view tok = lv.substr(1);
    if (const std::size_t close = tok.find(')'); close != std::string_view::npos)
        tok = tok.substr(0, close);
    if (tok == "hex" || tok == "bin" || tok == "oct" || tok == "dec" || tok == "rom") return true;
    return tok.size() > 1 && tok.front() == 'r' && text::isdigit(tok.substr(1), svc);
}

std::optional<std::string> qlik_format_to_pbi(std::string_view qlik_format) {
    const std::string_view p = text::trim(qlik_format);
    if (p.empty()) return std::nullopt;
    // One walk does what replacing the tokens of kDateTokens pass after pass, left to right,
    // does: in a run of "Y" the groups of four from its start become "yyyy" and then one pair
    // of the rest "yy"; every "D" becomes "d" (by "DD", then "D"); in a run of "h" the pairs
    // from its start become "HH". No replacement makes or removes a backslash, so the "/"
    // test reads the pattern as it came.
    static_assert(kDateTokens.size() == 5 && kDateTokens[0].qlik == "YYYY" &&
                  kDateTokens[1].qlik == "YY" && kDateTokens[2].qlik == "DD" &&
                  kDateTokens[3].qlik == "D" && kDateTokens[4].qlik == "hh");
    std::string out;
    out.reserve(p.size() + p.size() / 8 + 1);
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        if (c == 'Y' || c == 'h') {
            std::size_t run = 1;
            while (i + run < p.size() && p[i + run] == c)
                ++run;
            const std::size_t renamed =
                c == 'Y' ? 4 * (run / 4) + 2 * ((run % 4) / 2) : 2 * (run / 2);
            out.append(renamed, c == 'Y' ? 'y' : 'H');
            out.append(run - renamed, c);
            i += run;
            continue;
        }
        if (c == 'D') {
            out += 'd';
        } else {
            if (c == '/' && (i == 0 || p[i - 1] != '\\')) out += '\\';
            out += c;
        }
        ++i;
    }
    return out;
}

namespace {

// A pattern or type code has to be a text; a TypeError naming the parameter otherwise.
void require_text(const Arg& value, const char* fn, const char* param) {
    if (!value.is_text())
        fail(ErrKind::Type,
             std::string(fn) + "(): " + param + " must be a str, not " + value.type_name());
}

}  // namespace

bool TextArg::single_char(char32_t& cp) const {
    if (text_.empty()) return false;
    std::size_t i = 0;
    cp = text::decode(text_, i);
    return i == text_.size();
}

std::string type_code(const Arg& code, const text::Services& svc, const char* fn) {
    if (!code.truthy()) return {};
    require_text(code, fn, "format_type");
    return text::upper(text::trim(code.text()), svc);
}

Normalized normalize(const Arg& fmt, const Arg& qdec, const Arg& qthou, const char* fn,
                     const char* param) {
    Normalized out;
    out.same = true;
    if (!fmt.truthy()) return out;
    const Sep dec = separator(qdec, kDefaultDec);
    const Sep thou = separator(qthou, kDefaultThou);
    require_text(fmt, fn, param);
    if (default_separators(dec, thou)) return out;
    out.same = false;
    out.text = normalize_format_separators(fmt.text(), dec, thou);
    return out;
}

bool divergent(const Arg& fmt, const text::Services& svc, const char* fn, const char* param) {
    if (!fmt.truthy()) return false;
    require_text(fmt, fn, param);
    return divergent_numeric_format(fmt.text(), svc);
}

std::optional<std::string> to_pbi(const Arg& qlik_format, const char* fn, const char* param) {
    require_text(qlik_format, fn, param);
    return qlik_format_to_pbi(qlik_format.text());
}

std::optional<std::string> measure_number_format(const Arg& num_format, const Arg& format_type,
                                                 const Arg& num_dec, const Arg& num_thou,
                                                 const text::Services& svc) {
    static constexpr const char* fn = "measure_number_format";
    if (!num_format.truthy()) return std::nullopt;
    const std::string code = type_code(format_type, svc, fn);
    if (code == "U" || code == "IV") return std::nullopt;
    const Normalized norm = normalize(num_format, num_dec, num_thou, fn, "num_format");
    const TextArg rewritten(norm.text);
    const Arg& pattern = norm.same ? num_format : rewritten;
    if (divergent(pattern, svc, fn, "num_format")) return std::nullopt;
    return to_pbi(pattern, fn, "num_format");
}

std::optional<std::string> interval_pattern(const Arg& qlik_format, const Arg& format_type,
                                            const text::Services& svc) {
    static constexpr const char* fn = "interval_format_dax";
    if (type_code(format_type, svc, fn) != "IV") return std::nullopt;
    if (!qlik_format.truthy()) return std::string();
    require_text(qlik_format, fn, "qlik_format");
    return std::string(text::trim(qlik_format.text()));
}

}  // namespace qp::numstyle
