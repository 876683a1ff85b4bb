#include "numstyle/numstyle.hpp"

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
    const std::string low = text::lower(f, svc);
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
    const std::string_view trimmed = text::trim(qlik_format);
    if (trimmed.empty()) return std::nullopt;
    // Every token is ASCII and is replaced by one of the same length, so each pass rewrites
    // bytes in place, left to right without overlaps, on the result of the pass before.
    std::string p(trimmed);
    for (const TokenPair& t : kDateTokens) {
        std::size_t pos = 0;
        while ((pos = p.find(t.qlik, pos)) != std::string::npos) {
            p.replace(pos, t.qlik.size(), t.pbi);
            pos += t.qlik.size();
        }
    }
    std::string out;
    out.reserve(p.size() + p.size() / 8);
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '/' && (i == 0 || p[i - 1] != '\\')) out += '\\';
        out += p[i];
    }
    return out;
}

std::string type_code(std::string_view code, const text::Services& svc) {
    return text::upper(text::trim(code), svc);
}

}  // namespace qp::numstyle
