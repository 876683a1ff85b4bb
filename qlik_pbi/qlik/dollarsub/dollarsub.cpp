#include "qlik/dollarsub/dollarsub.hpp"

#include <array>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "common/error.hpp"
#include "common/text.hpp"

namespace qp::dollarsub {
namespace {

// Byte classes of the scan. Every byte of a multi-byte character is plain, so the scan never
// splits one: all the characters it looks for are ASCII.
enum : unsigned char { kPlain = 0, kQuote, kBracket, kDollar, kStart };

constexpr std::array<unsigned char, 256> make_classes() {
    std::array<unsigned char, 256> t{};
    for (const char c : kIdentStart) t[static_cast<unsigned char>(c)] = kStart;
    t['\''] = kQuote;
    t['"'] = kQuote;
    t['['] = kBracket;
    t['$'] = kDollar;
    return t;
}

constexpr std::array<bool, 256> make_cont() {
    std::array<bool, 256> t{};
    for (const char c : kIdentCont) t[static_cast<unsigned char>(c)] = true;
    return t;
}

constexpr auto kClass = make_classes();
constexpr auto kCont = make_cont();

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

// What one name stands for; remembered for the rest of the call when the Env is stable.
struct Entry {
    Definition::Kind kind = Definition::Kind::Absent;
    bool field_known = false;
    bool field = false;
    std::string repl;  // "(definition)", or "" for a blank definition
    std::string type;  // Kind::NotText
};

// A blank definition makes the reference disappear; any other is put in parentheses.
std::string replacement(std::string_view definition) {
    const std::string_view d = text::trim(definition);
    std::string r;
    if (d.empty()) return r;
    r.reserve(d.size() + 2);
    r += '(';
    r.append(d);
    r += ')';
    return r;
}

[[noreturn]] void not_text(std::string_view name, const std::string& type) {
    fail(ErrKind::Type, "expand_variables(): the definition of variable " + quoted(name) +
                            " must be a str, not " + type);
}

class Resolver {
public:
    explicit Resolver(Env& env) : env_(env), stable_(env.stable()) {}

    // Appends the replacement of "$(name)" and returns true, or returns false when the
    // variable has no definition.
    bool dollar(std::string_view name, std::string& out) {
        if (!env_.may_define(name)) return false;
        if (stable_) return use(name, entry(name), out);
        return use(name, env_.definition(name), out);
    }

    // The same for a bare name that is not a call; a field name is never replaced.
    bool bare(std::string_view name, std::string& out) {
        if (!stable_) {
            if (env_.is_field(name)) return false;
            return use(name, env_.definition(name), out);
        }
        // Stable answers may be asked in any order: most names are no variables, so the
        // variable is looked up first and the fields only for a variable's name.
        Entry& e = entry(name);
        if (e.kind == Definition::Kind::Absent) return false;
        if (!e.field_known) {
            e.field = env_.is_field(name);
            e.field_known = true;
        }
        if (e.field) return false;
        return use(name, e, out);
    }

private:
    Entry& entry(std::string_view name) {
        if (const auto it = cache_.find(name); it != cache_.end()) return it->second;
        const Definition d = env_.definition(name);
        Entry e;
        e.kind = d.kind;
        if (d.kind == Definition::Kind::Text) e.repl = replacement(d.text);
        if (d.kind == Definition::Kind::NotText) e.type = d.type;
        return cache_.emplace(std::string(name), std::move(e)).first->second;
    }

    static bool use(std::string_view name, const Entry& e, std::string& out) {
        switch (e.kind) {
            case Definition::Kind::Absent: return false;
            case Definition::Kind::NotText: not_text(name, e.type);
            case Definition::Kind::Text: break;
        }
        out.append(e.repl);
        return true;
    }

    static bool use(std::string_view name, const Definition& d, std::string& out) {
        switch (d.kind) {
            case Definition::Kind::Absent: return false;
            case Definition::Kind::NotText: not_text(name, d.type);
            case Definition::Kind::Text: break;
        }
        const std::string_view t = text::trim(d.text);
        if (!t.empty()) {
            out += '(';
            out.append(t);
            out += ')';
        }
        return true;
    }

    Env& env_;
    bool stable_;
    std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> cache_;
};

// One pass over s into out; true when it replaced at least one reference.
bool pass(std::string_view s, Resolver& resolver, std::string& out) {
    const std::size_t n = s.size();
    const char* const p = s.data();
    out.clear();
    out.reserve(n + n / 8 + 16);
    bool changed = false;

    // The first ")" at or after the last searched position, shared by every "$(" before it,
    // so that a run of "$(" without a ")" is not searched again and again.
    bool no_close = false;
    std::size_t close = 0;      // position of that ")" (valid once searched)
    std::size_t close_end = 0;  // end of the text before it with trailing whitespace removed
    bool close_known = false;

    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i;
        while (j < n && kClass[static_cast<unsigned char>(p[j])] == kPlain) ++j;
        if (j > i) {
            out.append(p + i, j - i);
            i = j;
            if (i >= n) break;
        }
        const auto ch = static_cast<unsigned char>(p[i]);
        switch (kClass[ch]) {
            case kQuote: {
                // A quoted run, both quote characters included; unterminated: to the end.
                const void* q = std::memchr(p + i + 1, ch, n - i - 1);
                const std::size_t end = q ? static_cast<std::size_t>(static_cast<const char*>(q) - p) + 1 : n;
                out.append(p + i, end - i);
                i = end;
                break;
            }
            case kBracket: {
                // A bracketed name ends at its first "]"; unterminated: to the end.
                const void* q = std::memchr(p + i + 1, ']', n - i - 1);
                const std::size_t end = q ? static_cast<std::size_t>(static_cast<const char*>(q) - p) + 1 : n;
                out.append(p + i, end - i);
                i = end;
                break;
            }
            case kDollar: {
                if (i + 1 < n && p[i + 1] == '(') {
                    if (!no_close && (!close_known || close < i + 2)) {
                        const std::size_t k = s.find(')', i + 2);
                        if (k == std::string_view::npos) {
                            no_close = true;
                        } else {
                            close = k;
                            close_known = true;
                            const std::string_view t = text::trim(s.substr(i + 2, k - i - 2));
                            close_end = static_cast<std::size_t>(t.data() - p) + t.size();
                        }
                    }
                    if (!no_close) {
                        const std::size_t a = i + 2;
                        const std::string_view name =
                            close_end > a ? text::trim(s.substr(a, close_end - a)) : std::string_view{};
                        if (resolver.dollar(name, out)) {
                            changed = true;
                            i = close + 1;
                            break;
                        }
                    }
                }
                // Not a reference: the "$" is an ordinary character.
                out += '$';
                ++i;
                break;
            }
            case kStart: {
                std::size_t e = i + 1;
                while (e < n && kCont[static_cast<unsigned char>(p[e])]) ++e;
                const std::string_view name(p + i, e - i);
                std::size_t k = e;
                while (k < n && p[k] == ' ') ++k;
                const bool call = k < n && p[k] == '(';
                if (!call && resolver.bare(name, out))
                    changed = true;
                else
                    out.append(name);
                i = e;  // the spaces after a name are scanned as ordinary characters
                break;
            }
            default: break;  // kPlain was consumed above
        }
    }
    return changed;
}

}  // namespace

std::optional<std::string> expand(std::string_view expr, Env& env, int passes) {
    if (passes <= 0) return std::nullopt;
    Resolver resolver(env);
    std::string cur;
    if (!pass(expr, resolver, cur)) return std::nullopt;
    std::string next;
    for (int k = 1; k < passes; ++k) {
        if (!pass(cur, resolver, next)) break;  // an unchanged pass gives back its input
        cur.swap(next);
    }
    return cur;
}

}  // namespace qp::dollarsub
