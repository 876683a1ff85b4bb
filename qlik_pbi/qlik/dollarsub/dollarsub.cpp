#include "qlik/dollarsub/dollarsub.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"

namespace qp::dollarsub {
namespace {

// Byte classes of the scan. Every byte of a multi-byte character is plain, so the scan never
// splits one: all the characters it looks for are ASCII.
enum : unsigned char { kPlain = 0, kQuote, kBracket, kDollar, kStart };

constexpr std::array<unsigned char, 256> make_classes() {
    std::array<unsigned char, 256> t{};
    for (const char c : kIdentStart)
        t[static_cast<unsigned char>(c)] = kStart;
    t['\''] = kQuote;
    t['"'] = kQuote;
    t['['] = kBracket;
    t['$'] = kDollar;
    return t;
}

constexpr std::array<bool, 256> make_cont() {
    std::array<bool, 256> t{};
    for (const char c : kIdentCont)
        t[static_cast<unsigned char>(c)] = true;
    return t;
}

constexpr auto kClass = make_classes();
constexpr auto kCont = make_cont();

// What one name stands for; remembered for the rest of the call when the Env is stable.
struct Entry {
    Definition::Kind kind = Definition::Kind::Absent;
    bool field_known = false;
    bool field = false;
    std::string repl;  // "(definition)", or "" for a blank definition
    std::string type;  // Kind::NotText
};

// The replacement of a reference: a blank definition makes it disappear; any other is put in
// parentheses.
void replacement(std::string_view definition, std::string& out) {
    const std::string_view d = text::trim(definition);
    out.clear();
    if (d.empty()) return;
    out.reserve(d.size() + 2);
    out += '(';
    out.append(d);
    out += ')';
}

[[noreturn]] void not_text(std::string_view name, const std::string& type) {
    fail(ErrKind::Type, "expand_variables(): the definition of variable " + quoted(name) +
                            " must be a str, not " + type);
}

// Names seen during one call, in an open-addressing table (most names of an expression are
// short and repeat).
class NameTable {
  public:
    // The entry of `name`, or nullptr; `hash` must be hash(name).
    Entry* find(std::string_view name, std::uint64_t hash) noexcept {
        if (slots_.empty()) return nullptr;
        for (std::size_t k = hash & (slots_.size() - 1);; k = (k + 1) & (slots_.size() - 1)) {
            const Slot& s = slots_[k];
            if (s.entry == 0) return nullptr;
            if (s.hash == hash && key(s) == name) return &entries_[s.entry - 1];
        }
    }

    Entry& insert(std::string_view name, std::uint64_t hash, Entry e) {
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        entries_.push_back(std::move(e));
        Slot s{hash, keys_.size(), name.size(), entries_.size()};
        keys_.append(name);
        place(s);
        return entries_.back();
    }

    // SipHash-1-3 under a key drawn once per process: names come from the caller, and with a
    // fixed hash a crafted set of them would fall into one probe chain.
    static std::uint64_t hash(std::string_view name) noexcept { return ::qp::hash::seeded(name); }

  private:
    struct Slot {
        std::uint64_t hash = 0;
        std::size_t key_at = 0;
        std::size_t key_len = 0;
        std::size_t entry = 0;  // index + 1; 0 for an empty slot
    };

    std::string_view key(const Slot& s) const noexcept {
        return std::string_view(keys_).substr(s.key_at, s.key_len);
    }

    void place(const Slot& s) noexcept {
        std::size_t k = s.hash & (slots_.size() - 1);
        while (slots_[k].entry != 0)
            k = (k + 1) & (slots_.size() - 1);
        slots_[k] = s;
    }

    void grow() {
        std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& s : old)
            if (s.entry != 0) place(s);
    }

    std::vector<Slot> slots_;
    // A reference to an entry lasts until the next insert; callers use it before that.
    std::vector<Entry> entries_;
    std::string keys_;
};

// The longest name of a dollar-sign reference that is remembered (in bytes). Bare names are
// maximal runs that never overlap, so all of them are.
constexpr std::size_t kRememberedName = 64;

class Resolver {
  public:
    explicit Resolver(Env& env) : env_(env), stable_(env.stable()) {}

    // The replacement of "$(name)", or nothing when the variable has no definition.
    const std::string* dollar(std::string_view name) {
        if (!env_.may_define(name)) return nullptr;
        // A run of nested "$(" gives one name per "$(", each the rest of the run: long ones
        // are asked each time instead of being remembered, so that the table stays as small
        // as the text.
        if (stable_ && name.size() <= kRememberedName) return use(name, entry(name));
        return use(name, env_.definition(name));
    }

    // The same for a bare name that is not a call; a field name is never replaced.
    const std::string* bare(std::string_view name) {
        if (!stable_) {
            if (env_.is_field(name)) return nullptr;
            return use(name, env_.definition(name));
        }
        // Stable answers may be asked in any order: most names are no variables, so the
        // variable is looked up first and the fields only for a variable's name.
        Entry& e = entry(name);
        if (e.kind == Definition::Kind::Absent) return nullptr;
        if (!e.field_known) {
            e.field = env_.is_field(name);
            e.field_known = true;
        }
        if (e.field) return nullptr;
        return use(name, e);
    }

  private:
    Entry& entry(std::string_view name) {
        const std::uint64_t h = NameTable::hash(name);
        if (Entry* e = table_.find(name, h)) return *e;
        const Definition d = env_.definition(name);
        Entry e;
        e.kind = d.kind;
        if (d.kind == Definition::Kind::Text) replacement(d.text, e.repl);
        if (d.kind == Definition::Kind::NotText) e.type = d.type;
        return table_.insert(name, h, std::move(e));
    }

    static const std::string* use(std::string_view name, const Entry& e) {
        switch (e.kind) {
            case Definition::Kind::Absent:
                return nullptr;
            case Definition::Kind::NotText:
                not_text(name, e.type);
            case Definition::Kind::Text:
                break;
        }
        return &e.repl;
    }

    const std::string* use(std::string_view name, const Definition& d) {
        switch (d.kind) {
            case Definition::Kind::Absent:
                return nullptr;
            case Definition::Kind::NotText:
                not_text(name, d.type);
            case Definition::Kind::Text:
                break;
        }
        replacement(d.text, scratch_);
        return &scratch_;
    }

    Env& env_;
    bool stable_;
    NameTable table_;
    std::string scratch_;
};

[[noreturn]] void too_long(std::size_t limit) {
    fail(ErrKind::Value, "expand_variables(): the expanded expression would be longer than " +
                             std::to_string(limit) +
                             " bytes (a definition that names itself more than once grows the "
                             "text with every pass)");
}

// One pass over s. When it replaces at least one reference, writes the new text to out and
// returns true; otherwise returns false and leaves out alone (the text is unchanged). Text is
// copied in spans, only up to each replacement.
bool pass(std::string_view s, Resolver& resolver, std::string& out, std::size_t limit) {
    const std::size_t n = s.size();
    const char* const p = s.data();
    bool changed = false;
    std::size_t copied = 0;  // s[0, copied) is in out
    auto replace = [&](std::size_t from, std::size_t to, const std::string& repl) {
        if (!changed) {
            out.clear();
            out.reserve(n + n / 8 + 16);
            changed = true;
        }
        if (out.size() + (from - copied) + repl.size() + (n - to) > limit) too_long(limit);
        out.append(p + copied, from - copied);
        out.append(repl);
        copied = to;
    };

    // The first ")" at or after the last searched position, shared by every "$(" before it,
    // so that a run of "$(" without a ")" is not searched again and again.
    bool no_close = false;
    bool close_known = false;
    std::size_t close = 0;      // position of that ")"
    std::size_t close_end = 0;  // end of the text before it, trailing whitespace removed

    std::size_t i = 0;
    while (i < n) {
        while (i < n && kClass[static_cast<unsigned char>(p[i])] == kPlain)
            ++i;
        if (i >= n) break;
        const auto ch = static_cast<unsigned char>(p[i]);
        switch (kClass[ch]) {
            case kQuote: {
                // A quoted run, both quote characters included; unterminated: to the end.
                const void* q = std::memchr(p + i + 1, ch, n - i - 1);
                i = q ? static_cast<std::size_t>(static_cast<const char*>(q) - p) + 1 : n;
                break;
            }
            case kBracket: {
                // A bracketed name ends at its first "]"; unterminated: to the end.
                const void* q = std::memchr(p + i + 1, ']', n - i - 1);
                i = q ? static_cast<std::size_t>(static_cast<const char*>(q) - p) + 1 : n;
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
                        const std::string_view name = close_end > a
                                                          ? text::trim(s.substr(a, close_end - a))
                                                          : std::string_view{};
                        if (const std::string* repl = resolver.dollar(name)) {
                            replace(i, close + 1, *repl);
                            i = close + 1;
                            break;
                        }
                    }
                }
                ++i;  // not a reference: the "$" is an ordinary character
                break;
            }
            case kStart: {
                std::size_t e = i + 1;
                while (e < n && kCont[static_cast<unsigned char>(p[e])])
                    ++e;
                std::size_t k = e;
                while (k < n && p[k] == ' ')
                    ++k;
                const bool call = k < n && p[k] == '(';
                if (!call) {
                    if (const std::string* repl = resolver.bare(std::string_view(p + i, e - i)))
                        replace(i, e, *repl);
                }
                i = e;  // the spaces after a name are scanned as ordinary characters
                break;
            }
            default:
                ++i;
                break;  // not reached: plain bytes are skipped above
        }
    }
    if (changed) out.append(p + copied, n - copied);
    return changed;
}

}  // namespace

std::size_t expansion_limit(std::size_t expr_size) noexcept {
    constexpr std::size_t kFloor = std::size_t{128} << 20;
    constexpr std::size_t kGrowth = 16;
    return expr_size > kFloor / kGrowth ? expr_size * kGrowth : kFloor;
}

std::optional<std::string> expand(std::string_view expr, Env& env, int passes) {
    if (passes <= 0) return std::nullopt;
    const std::size_t limit = expansion_limit(expr.size());
    Resolver resolver(env);
    std::string cur;
    if (!pass(expr, resolver, cur, limit)) return std::nullopt;
    std::string next;
    for (int k = 1; k < passes; ++k) {
        if (!pass(cur, resolver, next, limit)) break;  // an unchanged pass gives back its input
        cur.swap(next);
    }
    return cur;
}

int passes_for(const Depth& depth) {
    if (depth.kind == Depth::Kind::Floating) {
        double d = depth.floating;
        if (std::isnan(d)) fail(ErrKind::Value, "expand_variables(): _depth must not be NaN");
        if (d < 0) fail(ErrKind::Value, "expand_variables(): _depth must not be negative");
        int count = 0;
        while (d <= kMaxDepth) {
            ++count;
            d += 1.0;
        }
        return count;
    }
    if (depth.overflow < 0 || (depth.overflow == 0 && depth.integer < 0))
        fail(ErrKind::Value, "expand_variables(): _depth must not be negative");
    if (depth.overflow > 0 || depth.integer > kMaxDepth) return 0;
    return kMaxDepth + 1 - static_cast<int>(depth.integer);
}

Expansion expand_variables(Call& call, Env& env) {
    Expansion out;
    if (!call.has_variables()) return out;
    const int passes = passes_for(call.depth());
    if (passes == 0) return out;
    if (!call.expr_is_text())
        fail(ErrKind::Type, "expand_variables(): expr must be a str, not " + call.expr_type());
    std::optional<std::string> expanded = expand(call.expr(), env, passes);
    if (!expanded) {
        out.kind = Expansion::Kind::Unchanged;
    } else {
        out.kind = Expansion::Kind::Expanded;
        out.text = std::move(*expanded);
    }
    return out;
}

}  // namespace qp::dollarsub
