// Sheets: the cells placed on a sheet object and its title, over the JSON view.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json/ops.hpp"
#include "qlik/panelread/readers.hpp"

namespace qp::panelread {

// One placed object: its name and position as stored; a span is the stored value when it is
// greater than 1, else nothing (the integer 1).
template <json::Value V>
struct Cell {
    V name;
    V col;
    V row;
    std::optional<V> colspan;
    std::optional<V> rowspan;
    std::int64_t pos;  // the element's position in "cells", for messages
};

template <json::Value V>
struct Sheet {
    std::vector<Cell<V>> cells;
    std::optional<V> title;  // nothing: the object's qid
};

namespace detail {

template <class O, json::Value V = json::ValueOf<O>>
std::optional<V> span(const O& cell, std::string_view key) {
    auto found = cell.find(key);
    if (!found) return std::nullopt;
    const PathStep at(key);
    try {
        if (json::greater(*found, 1)) return std::move(*found);
        return std::nullopt;
    }
    QP_ADD_STEP(at)
}

}  // namespace detail

// The object type read as a sheet, and whether objects of a type are (for passing over other
// objects unread).
inline constexpr std::string_view kSheetType = "sheet";
inline bool wants_sheet_type(std::string_view type) noexcept {
    return type == kSheetType;
}

// The sheet of a decoded definition, or nothing when its "qInfo"."qType" is not exactly
// "sheet". Cells are "cells" elements with a true-like "name", in order; the title is
// "qMetaDef"."title", else "title", whichever is first true-like.
template <json::Value V>
std::optional<Sheet<V>> read_sheet(const V& tree) {
    static constexpr json::KeySet<4> kProp{{"qInfo", "cells", "qMetaDef", "title"}};
    static constexpr json::KeySet<5> kCell{{"name", "col", "row", "colspan", "rowspan"}};
    const json::Picked<V, kProp.size()> prop(property(tree), kProp);
    {
        const V info = json::or_object(json::lookup(prop, kProp["qInfo"]));
        const PathStep at("qInfo");
        try {
            if (!json::text_is(json::lookup(info, "qType"), kSheetType)) return std::nullopt;
        }
        QP_ADD_STEP(at)
    }
    Sheet<V> sheet;
    const V cells = json::lookup(prop, kProp["cells"], Const::EmptyArray);
    {
        const PathStep at("cells");
        try {
            std::int64_t pos = 0;
            json::walk(cells, [&](const V& cell) {
                const std::int64_t here = pos++;
                const json::Picked<V, kCell.size()> c(cell, kCell);
                V name = json::lookup(c, kCell["name"]);
                if (!name.truthy()) return;
                V col = json::lookup(c, kCell["col"], Const::Zero);
                V row = json::lookup(c, kCell["row"], Const::Zero);
                auto colspan = detail::span(c, "colspan");
                auto rowspan = detail::span(c, "rowspan");
                sheet.cells.push_back({std::move(name), std::move(col), std::move(row),
                                       std::move(colspan), std::move(rowspan), here});
            });
        }
        QP_ADD_STEP(at)
    }
    const V meta = json::or_object(json::lookup(prop, kProp["qMetaDef"]));
    V title = [&] {
        const PathStep at("qMetaDef");
        try {
            return json::lookup(meta, "title");
        }
        QP_ADD_STEP(at)
    }();
    if (title.truthy()) {
        sheet.title = std::move(title);
    } else {
        V second = json::lookup(prop, kProp["title"]);
        if (second.truthy()) sheet.title = std::move(second);
    }
    return sheet;
}

}  // namespace qp::panelread
