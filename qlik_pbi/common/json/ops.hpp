// The readers' vocabulary over any json::Value: lookups with and without default, "A or {}",
// text tests, comparisons with a number, indexing by a number read from the tree, walking with
// the key path. Everything here keeps the host's semantics and fails with a qp::Error whose
// message and kind match what the host would raise.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.hpp"
#include "common/json/keyset.hpp"
#include "common/json/view.hpp"
#include "common/text.hpp"

namespace qp::json {

// --- lookups --------------------------------------------------------------------------------

// The members of obj named in a key set. Where the view can, they are read in one pass over
// obj's members (of duplicate keys the last wins); otherwise, and always for a value that is not
// an object, each find() is obj.find(key) itself and fails as that does.
template <Value V, std::size_t N>
class Picked {
  public:
    Picked(V obj, const KeySet<N>& keys) : obj_(std::move(obj)), keys_(keys) {
        if constexpr (requires { obj_.pick(keys_, found_); }) whole_ = obj_.pick(keys_, found_);
    }

    std::optional<V> find(KeySlot s) const {
        return whole_ && keys_.holds(s) ? found_[s.i] : obj_.find(s.key);
    }
    // The same for a key given as text (one outside the set is looked up in obj).
    std::optional<V> find(std::string_view key) const {
        const std::size_t i = keys_.slot_of(key);
        return whole_ && i < N ? found_[i] : obj_.find(key);
    }

  private:
    V obj_;
    const KeySet<N>& keys_;
    std::array<std::optional<V>, N> found_{};
    bool whole_ = false;
};

// The view type of an object a reader takes: V itself, or the V of a Picked<V, N>.
template <class O>
struct ValueOfT {
    using type = O;
};
template <Value V, std::size_t N>
struct ValueOfT<Picked<V, N>> {
    using type = V;
};
template <class O>
using ValueOf = typename ValueOfT<O>::type;

// obj.get(key): the stored value (a stored null included), null when the key is absent. obj is
// a V or a Picked of one; key a text, or for a Picked a slot of its key set.
template <class O, class K>
ValueOf<O> lookup(const O& obj, const K& key) {
    auto found = obj.find(key);
    return found ? std::move(*found) : ValueOf<O>::make(Const::Null);
}

// obj.get(key, dflt): the default only when the key is absent.
template <class O, class K>
ValueOf<O> lookup(const O& obj, const K& key, Const dflt) {
    auto found = obj.find(key);
    return found ? std::move(*found) : ValueOf<O>::make(dflt);
}

// `key in obj` for an object; false for anything that is not an object.
template <Value V>
bool has(const V& obj, std::string_view key) {
    return obj.kind() == Kind::Object && obj.find(key).has_value();
}

// "v or {}", "v or []", "v or ''": the value when it is true-like, else a new empty one.
template <Value V>
V or_object(V v) {
    return v.truthy() ? std::move(v) : V::make(Const::EmptyObject);
}
template <Value V>
V or_array(V v) {
    return v.truthy() ? std::move(v) : V::make(Const::EmptyArray);
}
template <Value V>
V or_text(V v) {
    return v.truthy() ? std::move(v) : V::make(Const::EmptyText);
}

// The value when it is an object, else a new empty object.
template <Value V>
V object_or_empty(V v) {
    return v.kind() == Kind::Object ? std::move(v) : V::make(Const::EmptyObject);
}

// --- tests ----------------------------------------------------------------------------------

// v == "lit": a text with exactly these characters (never a number or anything else).
template <Value V>
bool text_is(const V& v, std::string_view lit) {
    return v.kind() == Kind::Text && v.text_equals(lit);
}

// A colour text: a text whose first character is '#'.
template <Value V>
bool is_colour_text(const V& v) {
    return v.kind() == Kind::Text && v.text_starts_with('#');
}

// `v is False`: exactly the boolean false.
template <Value V>
bool is_false(const V& v) {
    return v.kind() == Kind::Bool && v.number().i == 0;
}

// --- numbers --------------------------------------------------------------------------------

// Sign of (d - n) for a double against a 64-bit integer, exactly; false when d is NaN.
inline bool compare_exact(double d, std::int64_t n, int& out) noexcept {
    if (std::isnan(d)) return false;
    if (d < -9223372036854775808.0) {
        out = -1;
    } else if (d >= 9223372036854775808.0) {
        out = 1;
    } else {
        const auto t = static_cast<std::int64_t>(d);  // toward zero, |d - t| < 1
        if (t != n) {
            out = t < n ? -1 : 1;
        } else {
            const double frac = d - static_cast<double>(t);
            out = frac > 0 ? 1 : (frac < 0 ? -1 : 0);
        }
    }
    return true;
}

// Sign of (a - n), or false when a is NaN (every ordering is then false).
inline bool compare(const Num& a, std::int64_t n, int& out) noexcept {
    switch (a.t) {
        case Num::T::Int:
            out = a.i < n ? -1 : (a.i > n ? 1 : 0);
            return true;
        case Num::T::Big:
            out = a.sign;
            return true;
        case Num::T::Float:
            return compare_exact(a.d, n, out);
    }
    return false;
}

inline bool is_number_kind(Kind k) noexcept {
    return k == Kind::Bool || k == Kind::Int || k == Kind::Float;
}

template <Value V>
[[noreturn]] void fail_order(const V& v, const char* op) {
    fail(ErrKind::Type,
         std::string("'") + op + "' not supported between " + v.type_name() + " and int");
}

// v < n and v > n for a number read from the tree; a text, null, array or object fails.
template <Value V>
bool less(const V& v, std::int64_t n) {
    if (!is_number_kind(v.kind())) fail_order(v, "<");
    int c = 0;
    return compare(v.number(), n, c) && c < 0;
}
template <Value V>
bool greater(const V& v, std::int64_t n) {
    if (!is_number_kind(v.kind())) fail_order(v, ">");
    int c = 0;
    return compare(v.number(), n, c) && c > 0;
}

// v == n: only a number (or a boolean) can equal it; never fails.
template <Value V>
bool equals_int(const V& v, std::int64_t n) {
    if (!is_number_kind(v.kind())) return false;
    int c = 0;
    return compare(v.number(), n, c) && c == 0;
}

// float(v) succeeds: any number or boolean, a text of the host's float grammar. An integer
// beyond the double range fails with ErrKind::Overflow, as float() does.
template <Value V>
bool reads_as_number(const V& v, const text::Services& svc) {
    switch (v.kind()) {
        case Kind::Bool:
        case Kind::Float:
            return true;
        case Kind::Int:
            if (v.number().t == Num::T::Big) (void)v.to_double();
            return true;
        case Kind::Text: {
            const auto t = v.text();
            return text::reads_as_float(t.view(), svc);
        }
        default:
            return false;
    }
}

// --- indexing and walking -------------------------------------------------------------------

// The host's repr of a double for messages (shortest round trip).
inline std::string float_repr(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, res.ptr);
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

// seq[i] for a position that is a number read from the tree (an integer or a boolean; a float
// fails as the host's indexing does).
template <Value V>
V at(const V& seq, const Num& i) {
    const Kind k = seq.kind();
    switch (i.t) {
        case Num::T::Int:
            return seq.item(i.i);
        case Num::T::Big:
            if (k == Kind::Object) fail(ErrKind::Key, "an integer beyond 64 bits");
            if (k == Kind::Array || k == Kind::Text)
                fail(ErrKind::Index, "cannot fit 'int' into an index-sized integer");
            break;
        case Num::T::Float:
            if (k == Kind::Object) fail(ErrKind::Key, float_repr(i.d));
            if (k == Kind::Array)
                fail(ErrKind::Type, "list indices must be integers or slices, not float");
            if (k == Kind::Text) fail(ErrKind::Type, "string indices must be integers");
            break;
    }
    fail_not(seq.type_name(), "subscriptable");
}

// seq[idx] where idx is a value read from the tree.
template <Value V>
V at(const V& seq, const V& idx) {
    if (!is_number_kind(idx.kind())) {
        if (seq.kind() == Kind::Array)
            fail(ErrKind::Type, "list indices must be integers or slices, not " + idx.type_name());
        if (seq.kind() == Kind::Text) fail(ErrKind::Type, "string indices must be integers");
        if (seq.kind() == Kind::Object) {
            if (idx.kind() == Kind::Array || idx.kind() == Kind::Object)
                fail(ErrKind::Type, "unhashable type: '" + idx.type_name() + "'");
            fail(ErrKind::Key, "a key of type " + idx.type_name());
        }
        fail_not(seq.type_name(), "subscriptable");
    }
    return at(seq, idx.number());
}

// Walks v (see Value::each) with the element's position on the key path. f takes the element
// and returns nothing, or false to stop the walk.
template <Value V, class F>
void walk(const V& v, F&& f) {
    std::int64_t i = 0;
    v.each([&](const V& e) -> bool {
        const PathStep step(i++);
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&, const V&>>) {
                f(e);
                return true;
            } else {
                return f(e);
            }
        }
        QP_ADD_STEP(step)
    });
}

}  // namespace qp::json
