// The native view: a JSON text parsed by simdjson (DOM, depth limit 256), read in place.
//
// NativeDoc parses one UTF-8 text with a parser leased from a per-thread pool (a nested parse on
// the same thread, e.g. from a host callback, leases a second parser, so values of the outer
// document stay valid). NativeValue is a cheap copyable handle: a node of the document, a text
// that is part of one (a character taken from a text), or one of the constants of json::Const.
// Values are valid as long as their NativeDoc lives.
//
// parse() accepts a subset of what the host's JSON reader accepts, with the same values: it
// turns down NaN/Infinity, integers beyond 64 bits, numbers beyond the double range, lone
// surrogate escapes, a byte order mark and nesting deeper than 256, all of which the caller
// must hand to the host's reader instead.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/view.hpp"

namespace qp::json {

// The array or object of an element of that type (by value: the result wrappers of simdjson
// must not outlive the expression).
inline simdjson::dom::array as_array(const simdjson::dom::element& e) noexcept {
    simdjson::dom::array a;
    const auto err = e.get_array().get(a);
    (void)err;
    return a;
}
inline simdjson::dom::object as_object(const simdjson::dom::element& e) noexcept {
    simdjson::dom::object o;
    const auto err = e.get_object().get(o);
    (void)err;
    return o;
}

class NativeValue {
  public:
    struct Text {
        std::string_view s;
        std::string_view view() const noexcept { return s; }
    };

    NativeValue() noexcept : src_(Src::Const), c_(Const::Null) {}
    explicit NativeValue(simdjson::dom::element el) noexcept : el_(el), src_(Src::Node) {}
    static NativeValue make(Const c) noexcept;
    static NativeValue text_part(std::string_view s) noexcept;  // a text inside a document

    Kind kind() const noexcept;
    bool truthy() const noexcept;
    std::string type_name() const;

    std::optional<NativeValue> find(std::string_view key) const;
    Text text() const;
    bool text_equals(std::string_view lit) const;
    bool text_starts_with(char c) const;
    Num number() const;
    double to_double() const;
    std::size_t size() const;
    NativeValue item(std::int64_t i) const;

    template <class F>
    void each(F&& f) const;

    // For conversion to host values.
    bool is_node() const noexcept { return src_ == Src::Node; }
    const simdjson::dom::element& node() const noexcept { return el_; }
    Const constant() const noexcept { return c_; }  // when neither a node nor a text part
    bool is_text_part() const noexcept { return src_ == Src::Part; }
    std::string_view part() const noexcept { return part_; }

  private:
    enum class Src : std::uint8_t { Node, Part, Const };
    [[noreturn]] void fail_kind(const char* what) const;
    bool unique_key_at(const simdjson::dom::object& obj, std::size_t pos,
                       std::string_view key) const;

    simdjson::dom::element el_{};
    std::string_view part_{};
    Src src_;
    Const c_ = Const::Null;
};

class NativeDoc {
  public:
    NativeDoc();
    ~NativeDoc();
    NativeDoc(const NativeDoc&) = delete;
    NativeDoc& operator=(const NativeDoc&) = delete;

    // False when simdjson turns the text down (the host's reader decides then).
    bool parse(std::string_view utf8);
    NativeValue root() const noexcept { return NativeValue(root_); }

  private:
    simdjson::dom::parser* parser_;
    simdjson::dom::element root_{};
};

// --- walking --------------------------------------------------------------------------------

template <class F>
void NativeValue::each(F&& f) const {
    switch (kind()) {
        case Kind::Array:
            if (src_ != Src::Node) return;
            for (simdjson::dom::element e : as_array(el_)) {
                if (!f(NativeValue(e))) return;
            }
            return;
        case Kind::Object: {
            if (src_ != Src::Node) return;
            const simdjson::dom::object obj = as_object(el_);
            std::size_t pos = 0;
            for (auto field : obj) {
                if (unique_key_at(obj, pos, field.key)) {
                    if (!f(text_part(field.key))) return;
                }
                ++pos;
            }
            return;
        }
        case Kind::Text: {
            const std::string_view s = text().view();
            std::size_t i = 0;
            while (i < s.size()) {
                const std::size_t start = i;
                const auto c = static_cast<unsigned char>(s[i]);
                i += c < 0x80 ? 1 : (c < 0xE0 ? 2 : (c < 0xF0 ? 3 : 4));
                if (i > s.size()) i = s.size();
                if (!f(text_part(s.substr(start, i - start)))) return;
            }
            return;
        }
        default:
            fail_kind("iterable");
    }
}

}  // namespace qp::json
