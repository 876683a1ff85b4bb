// Expansion of variable references in Qlik expressions: dollar-sign expansions "$(name)" and
// bare variable names, pass after pass up to a depth limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qp::dollarsub {

// The characters a name starts with, and the characters it continues with.
inline constexpr std::string_view kIdentStart =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
inline constexpr std::string_view kIdentCont =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789.";
// Passes run at depths 0 to kMaxDepth.
inline constexpr int kMaxDepth = 16;

// What a variable lookup found.
struct Definition {
    enum class Kind { Absent, Text, NotText };
    Kind kind = Kind::Absent;
    std::string_view text;  // Kind::Text: valid until the next call on the Env
    std::string type;       // Kind::NotText: the type of the stored value, for the message
};

// The variables and fields of one call, as the host holds them.
class Env {
  public:
    virtual ~Env() = default;
    // The definition of variable `name` (absent when it has none or it is null).
    virtual Definition definition(std::string_view name) = 0;
    // Whether `name` is a field name.
    virtual bool is_field(std::string_view name) = 0;
    // True when the answers cannot change during the call and nothing else can be observed by
    // asking: they may then be cached per name and asked in any order.
    virtual bool stable() const = 0;
    // False only when `name` certainly has no definition (lets long names skip a lookup).
    virtual bool may_define(std::string_view name) {
        (void)name;
        return true;
    }
};

// The _depth of a call, as the host gives it.
struct Depth {
    enum class Kind { Integer, Floating };
    Kind kind = Kind::Integer;
    long long integer = 0;  // Integer: the value, when `overflow` is 0
    int overflow = 0;       // Integer: -1 or 1 when the value lies below or above long long
    double floating = 0;    // Floating
};

// How many passes a call at this depth runs: one at each depth from `depth` up to kMaxDepth,
// counting up by one (none beyond kMaxDepth). Fails with ErrKind::Value for a negative depth,
// which would let a self-referring variable grow the text for ever, and for NaN.
int passes_for(const Depth& depth);

// The rest of one call: the expression and the depth, read only when needed.
class Call {
  public:
    virtual ~Call() = default;
    virtual bool has_variables() = 0;  // the variables are true-like
    virtual Depth depth() = 0;
    virtual bool expr_is_text() = 0;
    virtual std::string_view expr() = 0;  // expr_is_text() only; valid for the call
    virtual std::string expr_type() = 0;  // for the message when it is no text
};

// What expand_variables gives back.
struct Expansion {
    enum class Kind {
        Given,      // the expression as it came, whatever it is (no variables, or beyond
                    // the depth limit)
        Unchanged,  // a text equal to the expression: no pass changed it
        Expanded,   // `text`
    };
    Kind kind = Kind::Given;
    std::string text;
};

// expand_variables(expr, variables, fields, _depth): without variables, or with no pass to
// run, the expression comes back as it is; otherwise it must be a text, and is expanded.
Expansion expand_variables(Call& call, Env& env);

// The longest text (in bytes) an expansion of an expression of `expr_size` bytes may produce:
// 16 times the expression, and at least 128 MiB. A definition that names itself more than once
// would otherwise multiply the text with every pass, up to the depth limit.
std::size_t expansion_limit(std::size_t expr_size) noexcept;

// Runs up to `passes` passes over `expr` (UTF-8), each scanning the whole text and replacing
// the variable references in it, and stops after a pass that changes nothing. Returns the
// expanded text, or nothing when the expression comes back unchanged. Fails with
// ErrKind::Value when a pass would produce more than expansion_limit() bytes.
std::optional<std::string> expand(std::string_view expr, Env& env, int passes);

}  // namespace qp::dollarsub
