// The native view: a JSON text parsed by simdjson (DOM, depth limit 256), read in place.
//
// NativeDoc parses one UTF-8 text with a parser leased from a per-thread pool (a nested parse on
// the same thread, e.g. from a host callback, leases a second parser, so values of the outer
// document stay valid). NativeValue is a cheap copyable handle: a node of the document, a text
// that is part of one (a character taken from a text), or one of the constants of json::Const.
// Values are valid as long as their NativeDoc lives.
//
// Lookups in an object with many fields go through a key index of the document (KeyIndex),
// built when that object is looked up again; smaller objects are scanned. The key index is kept
// with the parser it indexes (its storage is reused for the parser's next text, its tables are
// not).
//
// parse() accepts a subset of what the host's JSON reader accepts, with the same values: it
// turns down NaN/Infinity, integers beyond 64 bits, numbers beyond the double range, lone
// surrogate escapes, a byte order mark and nesting deeper than 256, all of which the caller
// must hand to the host's reader instead.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/keyset.hpp"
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

// The key indexes of the objects of one document that have many fields (smaller objects are
// scanned). The table of such an object holds its distinct keys, each with the value of its last
// occurrence (the one a lookup gives) and the position of its first occurrence (where walking
// yields it), found through an open-addressing hash table. Keys are hashed with SipHash-1-3 under
// a key drawn once per process (common/hash.hpp), so that no text can choose which of its keys
// share a probe chain. A table is built by one pass over the object at the object's second
// lookup (the first one scans the object: many objects are looked up only once), and lives
// until the document's parser reads another text or the document goes. A document is read by
// one thread at a time.
class KeyIndex {
  public:
    struct Entry {
        const char* key;
        std::uint32_t len;
        std::uint32_t first;           // position of the key's first occurrence
        simdjson::dom::element value;  // of the key's last occurrence
    };
    struct Table {
        std::size_t slots = 0;  // offset of the table's first slot in slots_
        std::size_t mask = 0;   // slot count - 1 (a power of two)
        std::size_t distinct = 0;
    };

    // Whether obj has enough fields for a table.
    static bool wants_table(const simdjson::dom::object& obj) noexcept;
    // The table of obj (for which wants_table holds), counting this lookup in obj; none while
    // obj is still to be scanned. With `now`, the table is built at once.
    std::optional<Table> table(const simdjson::dom::object& obj, bool now);
    // The entry of key, or null when the table's object has no such key.
    const Entry* find(const Table& t, std::string_view key) const noexcept;
    // How many slots find(t, key) visits: the length of the key's probe chain (for tests).
    std::size_t probes(const Table& t, std::string_view key) const noexcept;
    // Forgets every table.
    void clear() noexcept;

  private:
    // An object that has been looked up, by the address of its first key in the document's
    // string buffer, where every key of every object has a place of its own.
    struct Seen {
        const char* id = nullptr;  // null when the slot is empty
        std::uint32_t lookups = 0;
        std::uint32_t table = 0;  // index + 1 in tables_, 0 until it is built
    };
    Seen& seen(const char* id);
    Table build(const simdjson::dom::object& obj);
    // Walks key's probe chain in t, calling visit(slot) for each slot visited; the entry found
    // at its end, or null.
    template <class F>
    const Entry* chain(const Table& t, std::string_view key, F&& visit) const noexcept;

    // A slot is 0 when empty, else the entry's index + 1 in the low 32 bits and 32 bits of the
    // key's hash above them.
    std::vector<std::uint64_t> slots_;
    std::vector<Entry> entries_;
    std::vector<Table> tables_;
    std::vector<Seen> seen_;  // open addressing, a power of two in size, at most half full
    std::size_t seen_count_ = 0;
    const char* last_id_ = nullptr;  // the object whose table was asked for last
    Table last_{};
};

struct NativeReader;  // a parser and the key index of what it read (native.cpp)

class NativeValue {
  public:
    struct Text {
        std::string_view s;
        std::string_view view() const noexcept { return s; }
    };

    NativeValue() noexcept : src_(Src::Const), kind_(Kind::Null), c_(Const::Null) {}
    static NativeValue make(Const c) noexcept;
    static NativeValue text_part(std::string_view s) noexcept;  // a text inside a document

    Kind kind() const noexcept { return kind_; }
    bool truthy() const noexcept;
    std::string type_name() const;

    std::optional<NativeValue> find(std::string_view key) const;
    // The members named in `keys`, by one pass over an object node (of duplicate keys the last
    // wins); false for any other value, which is then looked up key by key.
    template <std::size_t N>
    bool pick(const KeySet<N>& keys, std::array<std::optional<NativeValue>, N>& out) const;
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
    friend class NativeDoc;
    enum class Src : std::uint8_t { Node, Part, Const };

    // A node of the document whose key indexes are `keys`.
    NativeValue(simdjson::dom::element el, KeyIndex* keys) noexcept;
    [[noreturn]] void fail_kind(const char* what) const;
    // The key index table of an object node, or none when the object is scanned instead.
    std::optional<KeyIndex::Table> table_of(const simdjson::dom::object& obj, bool now) const;
    // Whether key, the key of the field at pos, occurs there for the first time.
    bool first_key_at(const simdjson::dom::object& obj, std::size_t pos, std::string_view key,
                      const std::optional<KeyIndex::Table>& table) const;

    simdjson::dom::element el_{};
    std::string_view part_{};
    KeyIndex* keys_ = nullptr;  // of a node
    Src src_;
    Kind kind_;
    Const c_ = Const::Null;
};

// The bytes simdjson may read past the end of a text.
inline constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

class NativeDoc {
  public:
    NativeDoc();
    ~NativeDoc();
    NativeDoc(const NativeDoc&) = delete;
    NativeDoc& operator=(const NativeDoc&) = delete;

    // False when simdjson turns the text down (the host's reader decides then). With `padded`,
    // kPadding readable bytes follow the text and simdjson reads it where it is; otherwise it
    // copies the text first.
    bool parse(std::string_view utf8, bool padded = false);
    NativeValue root() const noexcept;

  private:
    NativeReader* reader_;
    simdjson::dom::element root_{};
};

template <std::size_t N>
bool NativeValue::pick(const KeySet<N>& keys,
                       std::array<std::optional<NativeValue>, N>& out) const {
    if (src_ != Src::Node || kind_ != Kind::Object) return false;
    for (auto field : as_object(el_)) {
        const std::size_t i = keys.slot_of(field.key);
        if (i < N) out[i] = NativeValue(field.value, keys_);
    }
    return true;
}

// --- walking --------------------------------------------------------------------------------

template <class F>
void NativeValue::each(F&& f) const {
    switch (kind()) {
        case Kind::Array:
            if (src_ != Src::Node) return;
            for (simdjson::dom::element e : as_array(el_)) {
                if (!f(NativeValue(e, keys_))) return;
            }
            return;
        case Kind::Object: {
            if (src_ != Src::Node) return;
            const simdjson::dom::object obj = as_object(el_);
            const std::optional<KeyIndex::Table> table = table_of(obj, true);
            std::size_t pos = 0;
            for (auto field : obj) {
                if (first_key_at(obj, pos, field.key, table)) {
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
