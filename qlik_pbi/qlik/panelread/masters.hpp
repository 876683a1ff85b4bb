// What the chart readers ask of their caller about master items.
//
// Master dimensions and measures are the host's records; the readers never look inside them
// themselves. A value that came from a master record travels as an opaque Item of the caller,
// next to the values read from the definition: FieldOf holds either.
#pragma once

#include <concepts>
#include <optional>
#include <utility>

#include "common/json/view.hpp"

namespace qp::panelread {

// A value read from the definition, or an Item taken from a master record.
template <class V, class Item>
struct FieldOf {
    static FieldOf of_value(V v) {
        FieldOf f;
        f.value = std::move(v);
        return f;
    }
    static FieldOf of_item(Item i) {
        FieldOf f;
        f.item = std::move(i);
        f.from_master = true;
        return f;
    }
    V value{};
    Item item{};
    bool from_master = false;
};

// master_field(key): the first entry of the `field_defs` of the master dimension stored under
// `key` (a value read from the definition), or nothing when there is no such record or its
// `field_defs` is false-like. A key that cannot serve as an index key fails.
template <class M, class V>
concept MasterDimensions = json::Value<V> && requires(M& m, const V& key) {
    typename M::Item;
    { m.master_field(key) } -> std::same_as<std::optional<typename M::Item>>;
};

}  // namespace qp::panelread
