// The fields of a filter pane: one (field, title) pair per list box among the pane's children.
//
// A list box that names a master dimension ("qLibraryId" on its list object definition, or on
// its field definition when the first is false-like) contributes the first field of that
// master dimension, or nothing when the id is unknown or the master has no fields; it never
// falls back to its own fields. Any other list box contributes the first entry of its own
// "qFieldDefs", unless that is a calculated field (a text starting with '=').
#pragma once

#include <vector>

#include "common/error.hpp"
#include "common/json/ops.hpp"
#include "qlik/panelread/masters.hpp"

namespace qp::panelread {

template <json::Value V, class Item>
struct FieldPair {
    FieldOf<V, Item> field;
    V title;  // a text: the list box's "title", or ""
};

// `tree` is the whole object definition (the one holding "qChildren"); `masters` answers the
// master-dimension lookups (see masters.hpp).
template <json::Value V, MasterDimensions<V> M>
auto filterpane_fields(const V& tree, M& masters) {
    using Item = typename M::Item;
    std::vector<FieldPair<V, Item>> out;
    const V children = json::lookup(tree, "qChildren", json::Const::EmptyArray);
    const PathScope at_children("qChildren");
    json::walk(children, [&](const V& child) {
        const V prop = json::or_object(json::lookup(child, "qProperty"));
        const PathScope at_prop("qProperty");
        const V lod = json::or_object(json::lookup(prop, "qListObjectDef"));
        const PathScope at_lod("qListObjectDef");
        const V qdef = json::or_object(json::lookup(lod, "qDef"));
        V lib = json::lookup(lod, "qLibraryId");
        if (!lib.truthy()) {
            const PathScope at_qdef("qDef");
            lib = json::lookup(qdef, "qLibraryId");
        }
        V title = json::lookup(prop, "title");
        if (title.kind() != json::Kind::Text) title = V::make(json::Const::EmptyText);
        if (lib.truthy()) {
            const PathScope at_lib("qLibraryId");
            if (auto field = masters.master_field(lib))
                out.push_back({FieldOf<V, Item>::of_item(std::move(*field)), std::move(title)});
            return;
        }
        const PathScope at_qdef("qDef");
        const V defs = json::or_array(json::lookup(qdef, "qFieldDefs"));
        if (!defs.truthy()) return;
        const PathScope at_defs("qFieldDefs");
        V first = defs.item(0);
        if (first.kind() != json::Kind::Text) {
            const PathScope at_first(std::int64_t{0});
            fail(ErrKind::Type, "a field definition must be a str, not " + first.type_name());
        }
        if (first.text_starts_with('=')) return;  // a calculated field
        out.push_back({FieldOf<V, Item>::of_value(std::move(first)), std::move(title)});
    });
    return out;
}

}  // namespace qp::panelread
