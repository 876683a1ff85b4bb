#include "common/json/native.hpp"

#include <limits>
#include <memory>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"

namespace qp::json {
namespace {

using simdjson::dom::element_type;

constexpr std::size_t kMaxDepth = 256;
constexpr std::size_t kInitialCapacity = 16 * 1024;
// Idle parsers kept per thread (a chunk of definitions parsed together takes one each), and the
// largest capacity kept: a parser that has grown for a huge definition is let go.
constexpr std::size_t kPoolKeep = 32;
constexpr std::size_t kKeepCapacity = 1 << 20;

// Idle parsers of this thread. A lease takes one (or makes one) and gives it back.
struct Pool {
    std::vector<std::unique_ptr<simdjson::dom::parser>> idle;
};
thread_local Pool pool;

simdjson::dom::parser* lease_parser() {
    if (!pool.idle.empty()) {
        simdjson::dom::parser* p = pool.idle.back().release();
        pool.idle.pop_back();
        return p;
    }
    auto p = std::make_unique<simdjson::dom::parser>();
    if (p->allocate(kInitialCapacity, kMaxDepth) != simdjson::SUCCESS) throw std::bad_alloc();
    return p.release();
}

void return_parser(simdjson::dom::parser* p) noexcept {
    std::unique_ptr<simdjson::dom::parser> owned(p);
    if (pool.idle.size() >= kPoolKeep || p->capacity() > kKeepCapacity) return;
    try {
        pool.idle.push_back(std::move(owned));
    } catch (...) {
    }
}

std::size_t utf8_step(unsigned char c) noexcept {
    return c < 0x80 ? 1 : (c < 0xE0 ? 2 : (c < 0xF0 ? 3 : 4));
}

// The code point at position i (counted from 0) of a UTF-8 text with n code points.
std::string_view code_point_at(std::string_view s, std::size_t i) noexcept {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < i && pos < s.size(); ++k)
        pos += utf8_step(static_cast<unsigned char>(s[pos]));
    if (pos >= s.size()) return {};
    std::size_t len = utf8_step(static_cast<unsigned char>(s[pos]));
    if (pos + len > s.size()) len = s.size() - pos;
    return s.substr(pos, len);
}

std::size_t array_size(const simdjson::dom::array& arr) noexcept {
    std::size_t n = arr.size();
    if (n < 0xFFFFFF) return n;
    n = 0;
    for (auto it = arr.begin(); it != arr.end(); ++it)
        ++n;
    return n;
}

}  // namespace

// --- NativeDoc ------------------------------------------------------------------------------

NativeDoc::NativeDoc() : parser_(lease_parser()) {}
NativeDoc::~NativeDoc() {
    return_parser(parser_);
}

bool NativeDoc::parse(std::string_view utf8) {
    auto result = parser_->parse(utf8.data(), utf8.size(), true);
    if (result.error() != simdjson::SUCCESS) return false;
    root_ = result.value_unsafe();
    return true;
}

// --- NativeValue ----------------------------------------------------------------------------

NativeValue NativeValue::make(Const c) noexcept {
    NativeValue v;
    v.src_ = Src::Const;
    v.c_ = c;
    return v;
}

NativeValue NativeValue::text_part(std::string_view s) noexcept {
    NativeValue v;
    v.src_ = Src::Part;
    v.part_ = s;
    return v;
}

Kind NativeValue::kind() const noexcept {
    switch (src_) {
        case Src::Part:
            return Kind::Text;
        case Src::Const:
            switch (c_) {
                case Const::Null:
                    return Kind::Null;
                case Const::True:
                case Const::False:
                    return Kind::Bool;
                case Const::Zero:
                case Const::One:
                    return Kind::Int;
                case Const::EmptyText:
                    return Kind::Text;
                case Const::EmptyObject:
                    return Kind::Object;
                case Const::EmptyArray:
                    return Kind::Array;
            }
            return Kind::Null;
        case Src::Node:
            break;
    }
    switch (el_.type()) {
        case element_type::ARRAY:
            return Kind::Array;
        case element_type::OBJECT:
            return Kind::Object;
        case element_type::INT64:
        case element_type::UINT64:
            return Kind::Int;
        case element_type::DOUBLE:
            return Kind::Float;
        case element_type::STRING:
            return Kind::Text;
        case element_type::BOOL:
            return Kind::Bool;
        case element_type::NULL_VALUE:
            return Kind::Null;
    }
    return Kind::Null;
}

std::string NativeValue::type_name() const {
    switch (kind()) {
        case Kind::Null:
            return "NoneType";
        case Kind::Bool:
            return "bool";
        case Kind::Int:
            return "int";
        case Kind::Float:
            return "float";
        case Kind::Text:
            return "str";
        case Kind::Array:
            return "list";
        case Kind::Object:
            return "dict";
        case Kind::Other:
            break;
    }
    return "object";
}

bool NativeValue::truthy() const noexcept {
    switch (src_) {
        case Src::Part:
            return !part_.empty();
        case Src::Const:
            return c_ == Const::True || c_ == Const::One;
        case Src::Node:
            break;
    }
    switch (el_.type()) {
        case element_type::ARRAY: {
            const auto arr = as_array(el_);
            return arr.begin() != arr.end();
        }
        case element_type::OBJECT: {
            const auto obj = as_object(el_);
            return obj.begin() != obj.end();
        }
        case element_type::INT64:
            return el_.get_int64().value_unsafe() != 0;
        case element_type::UINT64:
            return el_.get_uint64().value_unsafe() != 0;
        case element_type::DOUBLE:
            return el_.get_double().value_unsafe() != 0.0;
        case element_type::STRING:
            return !el_.get_string().value_unsafe().empty();
        case element_type::BOOL:
            return el_.get_bool().value_unsafe();
        case element_type::NULL_VALUE:
            return false;
    }
    return false;
}

void NativeValue::fail_kind(const char* what) const {
    fail_not(type_name(), what);
}

std::optional<NativeValue> NativeValue::find(std::string_view key) const {
    if (kind() != Kind::Object)
        fail(ErrKind::Type,
             "cannot look up " + quoted(key) + " in a " + type_name() + " (not an object)");
    if (src_ != Src::Node) return std::nullopt;
    std::optional<NativeValue> found;
    for (auto field : as_object(el_)) {
        if (field.key == key) found = NativeValue(field.value);  // the last one wins
    }
    return found;
}

bool NativeValue::unique_key_at(const simdjson::dom::object& obj, std::size_t pos,
                                std::string_view key) const {
    std::size_t k = 0;
    for (auto field : obj) {
        if (k == pos) return true;
        if (field.key == key) return false;
        ++k;
    }
    return true;
}

NativeValue::Text NativeValue::text() const {
    switch (src_) {
        case Src::Part:
            return Text{part_};
        case Src::Const:
            if (c_ == Const::EmptyText) return Text{std::string_view()};
            break;
        case Src::Node:
            if (el_.type() == element_type::STRING) return Text{el_.get_string().value_unsafe()};
            break;
    }
    fail(ErrKind::Type, "expected a str, not " + type_name());
}

bool NativeValue::text_equals(std::string_view lit) const {
    return kind() == Kind::Text && text().view() == lit;
}

bool NativeValue::text_starts_with(char c) const {
    if (kind() != Kind::Text) return false;
    const std::string_view s = text().view();
    return !s.empty() && s.front() == c;
}

Num NativeValue::number() const {
    Num n;
    if (src_ == Src::Const) {
        if (c_ == Const::True || c_ == Const::One) n.i = 1;
        if (c_ == Const::True || c_ == Const::False || c_ == Const::Zero || c_ == Const::One)
            return n;
    } else if (src_ == Src::Node) {
        switch (el_.type()) {
            case element_type::BOOL:
                n.i = el_.get_bool().value_unsafe() ? 1 : 0;
                return n;
            case element_type::INT64:
                n.i = el_.get_int64().value_unsafe();
                return n;
            case element_type::UINT64: {
                const std::uint64_t u = el_.get_uint64().value_unsafe();
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    n.i = static_cast<std::int64_t>(u);
                } else {
                    n.t = Num::T::Big;
                    n.sign = 1;
                }
                return n;
            }
            case element_type::DOUBLE:
                n.t = Num::T::Float;
                n.d = el_.get_double().value_unsafe();
                return n;
            default:
                break;
        }
    }
    fail(ErrKind::Type, "expected a number, not " + type_name());
}

double NativeValue::to_double() const {
    if (src_ == Src::Node && el_.type() == element_type::UINT64)
        return static_cast<double>(el_.get_uint64().value_unsafe());
    const Num n = number();
    return n.t == Num::T::Float ? n.d : static_cast<double>(n.i);
}

std::size_t NativeValue::size() const {
    switch (kind()) {
        case Kind::Text:
            return text::length(text().view());
        case Kind::Array:
            return src_ == Src::Node ? array_size(as_array(el_)) : 0;
        case Kind::Object: {
            if (src_ != Src::Node) return 0;
            const auto obj = as_object(el_);
            std::size_t n = 0;
            std::unordered_set<std::string_view> seen;
            for (auto field : obj) {
                if (seen.insert(field.key).second) ++n;
            }
            return n;
        }
        default:
            break;
    }
    fail(ErrKind::Type, "object of type '" + type_name() + "' has no len()");
}

NativeValue NativeValue::item(std::int64_t i) const {
    const Kind k = kind();
    if (k == Kind::Object) fail(ErrKind::Key, std::to_string(i));
    if (k != Kind::Array && k != Kind::Text) fail_kind("subscriptable");
    const auto n = static_cast<std::int64_t>(size());
    const std::int64_t pos = i < 0 ? i + n : i;
    if (pos < 0 || pos >= n)
        fail(ErrKind::Index,
             k == Kind::Array ? "list index out of range" : "string index out of range");
    if (k == Kind::Text)
        return text_part(code_point_at(text().view(), static_cast<std::size_t>(pos)));
    std::int64_t at = 0;
    for (simdjson::dom::element e : as_array(el_)) {
        if (at++ == pos) return NativeValue(e);
    }
    fail(ErrKind::Index, "list index out of range");
}

}  // namespace qp::json
