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
    const PathStep at_children("qChildren");
    try {
        json::walk(children, [&](const V& child) {
            const V prop = json::or_object(json::lookup(child, "qProperty"));
            const PathStep at_prop("qProperty");
            try {
                const V lod = json::or_object(json::lookup(prop, "qListObjectDef"));
                const PathStep at_lod("qListObjectDef");
                try {
                    const V qdef = json::or_object(json::lookup(lod, "qDef"));
                    V lib = json::lookup(lod, "qLibraryId");
                    if (!lib.truthy()) {
                        const PathStep at_qdef("qDef");
                        try {
                            lib = json::lookup(qdef, "qLibraryId");
                        }
                        QP_ADD_STEP(at_qdef)
                    }
                    V title = json::lookup(prop, "title");
                    if (title.kind() != json::Kind::Text) title = V::make(json::Const::EmptyText);
                    if (lib.truthy()) {
                        const PathStep at_lib("qLibraryId");
                        try {
                            if (auto field = masters.master_field(lib))
                                out.push_back({FieldOf<V, Item>::of_item(std::move(*field)),
                                               std::move(title)});
                            return;
                        }
                        QP_ADD_STEP(at_lib)
                    }
                    const PathStep at_qdef("qDef");
                    try {
                        const V defs = json::or_array(json::lookup(qdef, "qFieldDefs"));
                        if (!defs.truthy()) return;
                        const PathStep at_defs("qFieldDefs");
                        try {
                            V first = defs.item(0);
                            if (first.kind() != json::Kind::Text) {
                                const PathStep at_first(std::int64_t{0});
                                try {
                                    fail(ErrKind::Type, "a field definition must be a str, not " +
                                                            first.type_name());
                                }
                                QP_ADD_STEP(at_first)
                            }
                            if (first.text_starts_with('=')) return;  // a calculated field
                            out.push_back(
                                {FieldOf<V, Item>::of_value(std::move(first)), std::move(title)});
                        }
                        QP_ADD_STEP(at_defs)
                    }
                    QP_ADD_STEP(at_qdef)
                }
                QP_ADD_STEP(at_lod)
            }
            QP_ADD_STEP(at_prop)
        });
        return out;
    }
    QP_ADD_STEP(at_children)
}

}  // namespace qp::panelread
