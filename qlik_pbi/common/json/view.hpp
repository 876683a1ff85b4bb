// The JSON view: one interface over a decoded JSON tree, whatever holds it.
//
// The readers are templates over a *value type* V that satisfies json::Value below. Two value
// types exist: json::NativeValue (a node of a simdjson document, common/json/native.hpp) and
// host::HostValue (an object of the host interpreter: dict, list, str, int, float, bool, None;
// host/panelread/hostview.hpp). Both give the host's own semantics exactly:
//
// - lookup: find(key) on an object gives its value, or nothing when the key is absent; of
//   duplicate keys the last one wins. find() on anything else fails (ErrKind::Type).
// - truth: null, false, numeric zero and an empty text, array or object are false-like.
// - walking: each(f) calls f(element) in order (f returns false to stop): an array yields its
//   elements, an object its keys (each key once, at its first position), a text its characters
//   (code points); null, booleans and numbers cannot be walked (ErrKind::Type).
// - indexing: item(i) with i counted from 0, a negative i counting from the end: an array gives
//   its element (ErrKind::Index out of range), a text its character, an object fails with
//   ErrKind::Key (its keys are texts), anything else with ErrKind::Type.
// - size(): elements of an array, keys of an object, code points of a text; others fail.
// - numbers: number() of a bool, int or float (a bool counts as 0 or 1); to_double() converts
//   like the host's float() (ErrKind::Overflow for an integer beyond the double range).
// - constants: V::make(Const) gives a new value that is not part of any tree (a new empty
//   object, the text "", ...).
//
// The free functions of common/json/ops.hpp build the readers' vocabulary (lookup with default,
// "A or {}", text tests, comparisons with a number, key paths) on top of these members.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qp::json {

enum class Kind : std::uint8_t {
    Null,
    Bool,
    Int,
    Float,
    Text,
    Array,
    Object,
    Other,  // a host object of another type (only a host value can be one)
};

// A number as the readers compare it. Integers beyond 64 bits (only a host value has them, and
// an unsigned 64-bit one of simdjson) are Big with their sign: every comparison with a 64-bit
// integer is decided by the sign alone.
struct Num {
    enum class T : std::uint8_t { Int, Big, Float };
    T t = T::Int;
    std::int64_t i = 0;  // T::Int (a boolean is 0 or 1)
    double d = 0.0;      // T::Float
    int sign = 0;        // T::Big: +1 or -1
};

// The values V::make() can give.
enum class Const : std::uint8_t {
    Null,
    True,
    False,
    Zero,         // the integer 0
    One,          // the integer 1
    EmptyText,    // ""
    EmptyObject,  // a new {}
    EmptyArray,   // a new []
};

// Fails with the host's TypeError "'<type>' object is not <what>".
[[noreturn]] inline void fail_not(const std::string& type, const char* what) {
    std::string msg = "'";
    msg += type;
    msg += "' object is not ";
    msg += what;
    fail(ErrKind::Type, std::move(msg));
}

// The member interface every value type provides. text() returns something with a view()
// member giving the UTF-8 bytes (lone surrogates in their three-byte form); it must be kept
// alive as long as the view is used.
template <class V>
concept Value =
    std::copy_constructible<V> && requires(const V v, std::string_view key, std::int64_t i) {
        { v.kind() } -> std::same_as<Kind>;
        { v.truthy() } -> std::same_as<bool>;
        { v.type_name() } -> std::convertible_to<std::string>;
        { v.find(key) } -> std::same_as<std::optional<V>>;
        { v.text().view() } -> std::convertible_to<std::string_view>;
        { v.text_equals(key) } -> std::same_as<bool>;
        { v.text_starts_with('#') } -> std::same_as<bool>;
        { v.number() } -> std::same_as<Num>;
        { v.to_double() } -> std::same_as<double>;
        { v.size() } -> std::same_as<std::size_t>;
        { v.item(i) } -> std::same_as<V>;
        { V::make(Const::Null) } -> std::same_as<V>;
        // and: template <class F> void each(F&& f) const;  f(const V&) -> bool
    };

}  // namespace qp::json
