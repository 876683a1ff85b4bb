// Chart decoding: one decoded object definition becomes the parts of one chart record.
//
// The decoder is written once over the JSON view (any json::Value V) and a caller H that owns
// everything about host records: the master-item lookups, the attributes of master records and
// the construction of measure, layer and chart records. Values read from the definition stay
// view values; values taken from a master record travel as H::Item (FieldOf holds either).
//
// The steps run in this order, and every record is made as soon as its values are known:
// property tree, type gate, hypercube (a map's first layer may bring its own), dimensions
// (inline, else from the master dimension, else dropped), the filter-pane fallback, measures
// (inline expression, else the master measure's; each measure record made in turn), the map's
// geographic layer, then the chart: H reads the object's id, the thirty presentation options
// are computed in record order, and H makes the chart record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json/ops.hpp"
#include "common/text.hpp"
#include "qlik/panelread/filterpane.hpp"
#include "qlik/panelread/masters.hpp"
#include "qlik/panelread/readers.hpp"

namespace qp::panelread {

// The object types that are read as charts.
inline constexpr std::array<std::string_view, 21> kChartQtypes = {
    "barchart",    "linechart",   "piechart",   "combochart", "scatterplot", "table",
    "pivot-table", "kpi",         "gauge",      "treemap",    "histogram",   "waterfallchart",
    "funnel",      "funnelchart", "filterpane", "map",        "boxplot",     "distributionplot",
    "mekkochart",  "bulletchart", "sankeychart"};

// Whether objects of this type are read as charts (for passing over other objects unread).
inline bool wants_chart_type(std::string_view type) noexcept {
    for (std::string_view q : kChartQtypes)
        if (type == q) return true;
    return false;
}

// `qtype in CHART_QTYPES`: only a text can be a member; a list or an object cannot be hashed
// and fails, as the host's set membership does.
template <json::Value V>
bool is_chart_qtype(const V& qtype) {
    switch (qtype.kind()) {
        case json::Kind::Text:
            return wants_chart_type(qtype.text().view());
        case json::Kind::Array:
        case json::Kind::Object:
            fail(ErrKind::Type, "unhashable type: '" + qtype.type_name() + "'");
        default:
            return false;
    }
}

// Attribute names of master measure records that the decoder asks H for.
enum class MeasureAttr { Expression, Label, Title };

// The caller of decode_chart. Item is H's owned handle of a host value.
//   master_field(key)        see MasterDimensions (masters.hpp)
//   master_measure(key)      the master measure stored under key, or nothing
//   attr(item, MeasureAttr)  an attribute of a master measure record
//   truthy(item)             the host's truth of a value
//   make_measure(parts)      a measure record (an Item) of MeasureParts
//   make_geo(parts)          a geographic layer record (an Item) of GeoParts
//   read_qid()               reads the object's id, just before the presentation options
//   make_chart(parts)        the chart record (H::Chart)
template <class H, class V>
concept ChartHost =
    MasterDimensions<H, V> && requires(H& h, const V& v, const typename H::Item& item) {
        typename H::Chart;
        { h.master_measure(v) } -> std::same_as<std::optional<typename H::Item>>;
        { h.attr(item, MeasureAttr::Expression) } -> std::same_as<typename H::Item>;
        { h.truthy(item) } -> std::same_as<bool>;
        h.read_qid();
    };

// The records the decoder makes, each declared once here: X(field, type, initial value), in
// record order, with types written in terms of V (the view), Item (H's handle of a host value)
// and Field (FieldOf<V, Item>). The host derives each record's keywords and its maker from
// these lists; the decoder fills the structs below.
//
// A measure record.
#define QP_MEASURE_RECORD(X) \
    X(expression, Field, {}) \
    X(label, Field, {})      \
    X(series_type, V, {})    \
    X(num_format, V, {})     \
    X(format_type, V, {})    \
    X(num_dec, V, {})        \
    X(num_thou, V, {})       \
    X(single_color, std::optional<V>, {})

// A map's geographic layer record.
#define QP_GEO_RECORD(X) \
    X(kind, V, {})       \
    X(geo_field, Field, {})

// A chart record after its first field, the object's id (which H reads itself).
#define QP_CHART_RECORD(X)                            \
    X(chart_type, V, {})                              \
    X(geo_layer, std::optional<Item>, {})             \
    X(dimensions, std::vector<Field>, {})             \
    X(measures, std::vector<Item>, {})                \
    X(dimension_titles, std::vector<V>, {})           \
    X(dimension_null_suppress, std::vector<bool>, {}) \
    X(orientation, V, {})                             \
    X(stacked, bool, {false})                         \
    X(stack_mode, V, {})                              \
    X(donut, bool, {false})                           \
    X(line_type, V, {})                               \
    X(stacked_area, bool, {false})                    \
    X(label_mode, V, {})                              \
    X(axis_min, std::optional<double>, {})            \
    X(axis_max, std::optional<double>, {})            \
    X(title, V, {})                                   \
    X(show_title, V, {})                              \
    X(show_labels, bool, {false})                     \
    X(color_mode, V, {})                              \
    X(color_hex, V, {})                               \
    X(dim_colors, std::vector<DimColor<V>>, {})       \
    X(color_expression, V, {})                        \
    X(legend_show, V, {})                             \
    X(legend_dock, V, {})                             \
    X(cat_axis_title, V, {})                          \
    X(cat_axis_show, bool, {true})                    \
    X(prefer_continuous_axis, bool, {false})          \
    X(val_axis_title, V, {})                          \
    X(val_axis_show, bool, {true})                    \
    X(bg_color, V, {})                                \
    X(border_color, V, {})                            \
    X(ref_lines, std::vector<RefLine<V>>, {})         \
    X(grid_lines_off, bool, {false})                  \
    X(subtitle, V, {})                                \
    X(footnote, V, {})                                \
    X(sort, std::vector<SortPair<V>>, {})

#define QP_RECORD_MEMBER(field, type, init) type field init;

// The values of a measure record.
template <json::Value V, class Item>
struct MeasureParts {
    using Field = FieldOf<V, Item>;
    QP_MEASURE_RECORD(QP_RECORD_MEMBER)
};

// The values of a geographic layer record.
template <json::Value V, class Item>
struct GeoParts {
    using Field = FieldOf<V, Item>;
    QP_GEO_RECORD(QP_RECORD_MEMBER)
};

// Everything of a chart record but its id, in record order.
template <json::Value V, class Item>
struct ChartParts {
    using Field = FieldOf<V, Item>;
    QP_CHART_RECORD(QP_RECORD_MEMBER)
};

#undef QP_RECORD_MEMBER

namespace detail {

// The steps of the hypercube in use: "qHyperCubeDef", or "layers[0].qHyperCubeDef".
struct HypercubePath {
    explicit HypercubePath(bool layer) noexcept : from_layer(layer) {}
    bool from_layer;
};

inline void add_outer(Error& e, const HypercubePath& at) {
    e.add_outer_step(PathStep("qHyperCubeDef"));
    if (at.from_layer) {
        e.add_outer_step(PathStep(std::int64_t{0}));
        e.add_outer_step(PathStep("layers"));
    }
}

// Walks the list `key` of the hypercube in use (an empty one when absent), with the
// hypercube's steps and the key on the path of a failure; f takes each element.
template <json::Value V, std::size_t N, class F>
void walk_hypercube(const json::Picked<V, N>& hc, json::KeySlot key, bool from_layer, F&& f) {
    const HypercubePath at_hc(from_layer);
    try {
        const V list = json::lookup(hc, key, json::Const::EmptyArray);
        const PathStep at_key(key.key);
        try {
            json::walk(list, f);
        }
        QP_ADD_STEP(at_key)
    }
    QP_ADD_STEP(at_hc)
}

// `sub.get(key)` with the path at `sub_key` (a sub-object of the property tree).
template <class O, json::Value V = json::ValueOf<O>>
V read_in(const O& sub, std::string_view sub_key, std::string_view key,
          json::Const dflt = json::Const::Null) {
    const PathStep at(sub_key);
    try {
        return json::lookup(sub, key, dflt);
    }
    QP_ADD_STEP(at)
}

// The value when it is a text, else "".
template <json::Value V>
V text_only(V v) {
    return v.kind() == json::Kind::Text ? std::move(v) : V::make(json::Const::EmptyText);
}

}  // namespace detail

// Decodes the tree of one object definition. Nothing when the object is not a chart; every
// failure is a qp::Error (or a failure of H) that reaches the caller.
template <json::Value V, ChartHost<V> H>
std::optional<typename H::Chart> decode_chart(const V& tree, H& h, const text::Services& svc) {
    using json::Const;
    using Item = typename H::Item;
    using Field = FieldOf<V, Item>;
    using Parts = ChartParts<V, Item>;

    auto truthy = [&](const Field& f) {
        return f.from_master ? h.truthy(f.item) : f.value.truthy();
    };

    static constexpr json::KeySet<23> kProp{{"qInfo",       "qHyperCubeDef", "layers",
                                             "measureAxis", "dimensionAxis", "color",
                                             "legend",      "dataPoint",     "orientation",
                                             "barGrouping", "stackMode",     "donut",
                                             "lineType",    "stackedArea",   "title",
                                             "showTitles",  "labels",        "preferContinuousAxis",
                                             "components",  "refLine",       "gridLine",
                                             "subtitle",    "footnote"}};
    static constexpr json::KeySet<3> kDim{{"qDef", "qLibraryId", "qNullSuppression"}};
    static constexpr json::KeySet<2> kDimDef{{"qFieldDefs", "qFieldLabels"}};
    static constexpr json::KeySet<3> kMeasure{{"qDef", "qLibraryId", "series"}};
    static constexpr json::KeySet<4> kMeasureDef{
        {"qDef", "qLabel", "conditionalColoring", "qNumFormat"}};
    static constexpr json::KeySet<4> kNumFormat{{"qFmt", "qType", "qDec", "qThou"}};

    const json::Picked<V, kProp.size()> prop(property(tree), kProp);
    Parts parts;

    // Type gate.
    {
        const V info = json::or_object(json::lookup(prop, kProp["qInfo"]));
        const PathStep at_info("qInfo");
        try {
            V qtype = json::lookup(info, "qType");
            const PathStep at_type("qType");
            try {
                if (!is_chart_qtype(qtype)) return std::nullopt;
                parts.chart_type = std::move(qtype);
            }
            QP_ADD_STEP(at_type)
        }
        QP_ADD_STEP(at_info)
    }
    const V& qtype = parts.chart_type;
    const bool is_map = json::text_is(qtype, "map");

    // Hypercube, and a map's first layer.
    V hc_value = json::or_object(json::lookup(prop, kProp["qHyperCubeDef"]));
    bool hc_from_layer = false;
    V layer_kind = V::make(Const::EmptyText);
    if (is_map) {
        const V layers = json::or_array(json::lookup(prop, kProp["layers"]));
        if (layers.truthy()) {
            const PathStep at_layers("layers");
            try {
                const V first = layers.item(0);
                const PathStep at_first(std::int64_t{0});
                try {
                    layer_kind = json::lookup(first, "type", Const::EmptyText);
                    V layer_hc = json::lookup(first, "qHyperCubeDef");
                    if (layer_hc.truthy()) {
                        hc_value = std::move(layer_hc);
                        hc_from_layer = true;
                    }
                }
                QP_ADD_STEP(at_first)
            }
            QP_ADD_STEP(at_layers)
        }
    }

    static constexpr json::KeySet<3> kHypercube{
        {"qDimensions", "qMeasures", "qInterColumnSortOrder"}};
    const json::Picked<V, kHypercube.size()> hc(std::move(hc_value), kHypercube);

    // Dimensions.
    detail::walk_hypercube(hc, kHypercube["qDimensions"], hc_from_layer, [&](const V& dim) {
        const json::Picked<V, kDim.size()> d(dim, kDim);
        const json::Picked<V, kDimDef.size()> qdef(json::or_object(json::lookup(d, kDim["qDef"])),
                                                   kDimDef);
        V field_defs, labels;
        {
            const PathStep at_qdef("qDef");
            try {
                field_defs = json::or_array(json::lookup(qdef, kDimDef["qFieldDefs"]));
                labels = json::or_array(json::lookup(qdef, kDimDef["qFieldLabels"]));
            }
            QP_ADD_STEP(at_qdef)
        }
        std::optional<Field> field;
        if (field_defs.truthy()) {
            const PathStep at_qdef("qDef");
            const PathStep at_defs("qFieldDefs");
            try {
                field = Field::of_value(field_defs.item(0));
            }
            QP_ADD_STEP(at_qdef, at_defs)
        } else {
            V lib = json::lookup(d, kDim["qLibraryId"]);
            const PathStep at_lib("qLibraryId");
            try {
                if (auto master = h.master_field(lib)) field = Field::of_item(std::move(*master));
            }
            QP_ADD_STEP(at_lib)
        }
        if (!field) return;  // a master dimension that is unknown or has no field
        V title = V::make(Const::EmptyText);
        if (labels.truthy()) {
            const PathStep at_qdef("qDef");
            const PathStep at_labels("qFieldLabels");
            try {
                title = labels.item(0);
            }
            QP_ADD_STEP(at_qdef, at_labels)
        }
        const bool suppress = json::lookup(d, kDim["qNullSuppression"], Const::False).truthy();
        parts.dimensions.push_back(std::move(*field));
        parts.dimension_titles.push_back(std::move(title));
        parts.dimension_null_suppress.push_back(suppress);
    });

    // A filter pane without hypercube dimensions lists the fields of its list boxes.
    if (json::text_is(qtype, "filterpane") && parts.dimensions.empty()) {
        for (auto& pair : filterpane_fields(tree, h)) {
            parts.dimensions.push_back(std::move(pair.field));
            parts.dimension_titles.push_back(std::move(pair.title));
            parts.dimension_null_suppress.push_back(false);
        }
    }

    // Measures.
    detail::walk_hypercube(hc, kHypercube["qMeasures"], hc_from_layer, [&](const V& measure) {
        const json::Picked<V, kMeasure.size()> m(measure, kMeasure);
        const json::Picked<V, kMeasureDef.size()> mdef(
            json::or_object(json::lookup(m, kMeasure["qDef"])), kMeasureDef);
        V expr_v, label_v;
        {
            const PathStep at_qdef("qDef");
            try {
                expr_v = json::lookup(mdef, kMeasureDef["qDef"]);
                label_v = json::lookup(mdef, kMeasureDef["qLabel"]);
            }
            QP_ADD_STEP(at_qdef)
        }
        Field expr = Field::of_value(expr_v);
        Field label = Field::of_value(label_v);
        if (!expr_v.truthy()) {
            V lib = json::lookup(m, kMeasure["qLibraryId"]);
            const PathStep at_lib("qLibraryId");
            try {
                if (auto master = h.master_measure(lib)) {
                    expr = Field::of_item(h.attr(*master, MeasureAttr::Expression));
                    if (!label_v.truthy()) {
                        Item l = h.attr(*master, MeasureAttr::Label);
                        if (h.truthy(l)) {
                            label = Field::of_item(std::move(l));
                        } else {
                            label = Field::of_item(h.attr(*master, MeasureAttr::Title));
                        }
                    }
                }
            }
            QP_ADD_STEP(at_lib)
        }
        if (!truthy(expr)) return;  // no expression: the measure is dropped

        // The single colour: an integer (a boolean counts) while conditional colouring
        // is off.
        std::optional<V> single_color;
        {
            const PathStep at_qdef("qDef");
            try {
                const V cc =
                    json::or_object(json::lookup(mdef, kMeasureDef["conditionalColoring"]));
                const PathStep at_cc("conditionalColoring");
                try {
                    V sc = json::lookup(cc, "singleColor");
                    if ((sc.kind() == json::Kind::Int || sc.kind() == json::Kind::Bool) &&
                        !json::lookup(cc, "useConditionalColoring").truthy())
                        single_color = std::move(sc);
                }
                QP_ADD_STEP(at_cc)
            }
            QP_ADD_STEP(at_qdef)
        }
        V series_type = detail::read_in(json::or_object(json::lookup(m, kMeasure["series"])),
                                        "series", "type", Const::EmptyText);
        V num_format, format_type, num_dec, num_thou;
        {
            const PathStep at_qdef("qDef");
            try {
                const json::Picked<V, kNumFormat.size()> fmt(
                    json::or_object(json::lookup(mdef, kMeasureDef["qNumFormat"])), kNumFormat);
                const PathStep at_fmt("qNumFormat");
                try {
                    num_format = json::lookup(fmt, kNumFormat["qFmt"], Const::EmptyText);
                    format_type = json::lookup(fmt, kNumFormat["qType"], Const::EmptyText);
                    num_dec = json::lookup(fmt, kNumFormat["qDec"], Const::EmptyText);
                    num_thou = json::lookup(fmt, kNumFormat["qThou"], Const::EmptyText);
                }
                QP_ADD_STEP(at_fmt)
            }
            QP_ADD_STEP(at_qdef)
        }
        MeasureParts<V, Item> record;
        // The label shown: the label when it is true-like, else the expression.
        record.label = truthy(label) ? std::move(label) : expr;
        record.expression = std::move(expr);
        record.series_type = std::move(series_type);
        record.num_format = std::move(num_format);
        record.format_type = std::move(format_type);
        record.num_dec = std::move(num_dec);
        record.num_thou = std::move(num_thou);
        record.single_color = std::move(single_color);
        parts.measures.push_back(h.make_measure(record));
    });

    // The geographic layer of a map: the last dimension for a point layer, else the first.
    if (is_map && layer_kind.truthy() && !parts.dimensions.empty()) {
        const Field& geo_field =
            json::text_is(layer_kind, "point") ? parts.dimensions.back() : parts.dimensions.front();
        GeoParts<V, Item> layer;
        layer.kind = layer_kind;
        layer.geo_field = geo_field;
        parts.geo_layer.emplace(h.make_geo(layer));
    }

    // The chart: its id first, then the presentation options in record order.
    h.read_qid();
    static constexpr json::KeySet<6> kAxis{{"autoMinMax", "minMax", "min", "max", "title", "show"}};
    static constexpr json::KeySet<5> kColor{
        {"auto", "mode", "paletteColor", "byDimDef", "colorExpression"}};
    static constexpr json::KeySet<2> kLegend{{"show", "dock"}};
    static constexpr json::KeySet<2> kDataPoint{{"labelMode", "showLabels"}};
    const json::Picked<V, kAxis.size()> measure_axis(
        json::or_object(json::lookup(prop, kProp["measureAxis"])), kAxis);
    const json::Picked<V, kAxis.size()> dimension_axis(
        json::or_object(json::lookup(prop, kProp["dimensionAxis"])), kAxis);
    const json::Picked<V, kColor.size()> color(json::or_object(json::lookup(prop, kProp["color"])),
                                               kColor);
    const json::Picked<V, kLegend.size()> legend(
        json::or_object(json::lookup(prop, kProp["legend"])), kLegend);
    const json::Picked<V, kDataPoint.size()> data_point(
        json::or_object(json::lookup(prop, kProp["dataPoint"])), kDataPoint);

    parts.orientation = json::lookup(prop, kProp["orientation"], Const::EmptyText);
    parts.stacked =
        json::text_is(detail::read_in(json::or_object(json::lookup(prop, kProp["barGrouping"])),
                                      "barGrouping", "grouping"),
                      "stacked");
    parts.stack_mode = json::lookup(prop, kProp["stackMode"], Const::EmptyText);
    parts.donut =
        detail::read_in(json::or_object(json::lookup(prop, kProp["donut"])), "donut", "showAsDonut")
            .truthy();
    parts.line_type = json::lookup(prop, kProp["lineType"], Const::EmptyText);
    parts.stacked_area = json::lookup(prop, kProp["stackedArea"]).truthy();
    parts.label_mode = detail::read_in(data_point, "dataPoint", "labelMode", Const::EmptyText);
    {
        const PathStep at("measureAxis");
        try {
            parts.axis_min = axis_bound(measure_axis, std::optional<std::string_view>("min"));
            parts.axis_max = axis_bound(measure_axis, std::optional<std::string_view>("max"));
        }
        QP_ADD_STEP(at)
    }
    parts.title = detail::text_only(json::lookup(prop, kProp["title"]));
    parts.show_title = json::lookup(prop, kProp["showTitles"], Const::True);
    if (json::text_is(qtype, "scatterplot")) {
        parts.show_labels =
            detail::read_in(json::or_object(json::lookup(prop, kProp["labels"])), "labels", "mode")
                .truthy();
    } else {
        parts.show_labels = detail::read_in(data_point, "dataPoint", "showLabels").truthy();
    }
    parts.color_mode = detail::read_in(color, "color", "mode", Const::EmptyText);
    {
        const PathStep at("color");
        try {
            parts.color_hex = single_color(color);
            parts.dim_colors = dim_colors(color);
        }
        QP_ADD_STEP(at)
    }
    parts.color_expression = detail::read_in(color, "color", "colorExpression", Const::EmptyText);
    parts.legend_show = detail::read_in(legend, "legend", "show", Const::True);
    parts.legend_dock = detail::read_in(legend, "legend", "dock", Const::EmptyText);
    {
        const PathStep at("dimensionAxis");
        try {
            parts.cat_axis_title = axis_title(dimension_axis);
            parts.cat_axis_show =
                !json::text_is(json::lookup(dimension_axis, kAxis["show"]), "none");
        }
        QP_ADD_STEP(at)
    }
    parts.prefer_continuous_axis = json::lookup(prop, kProp["preferContinuousAxis"]).truthy();
    {
        const PathStep at("measureAxis");
        try {
            parts.val_axis_title = axis_title(measure_axis);
            parts.val_axis_show = !json::text_is(json::lookup(measure_axis, kAxis["show"]), "none");
        }
        QP_ADD_STEP(at)
    }
    {
        const V gen = general_in(json::lookup(prop, kProp["components"]));
        const PathStep at("components[general]");
        try {
            {
                const V bg = json::lookup(gen, "bgColor", Const::EmptyObject);
                const PathStep at_bg("bgColor");
                try {
                    const V bg_color = json::lookup(bg, "color", Const::EmptyObject);
                    const PathStep at_color("color");
                    try {
                        parts.bg_color = hex(json::lookup(bg_color, "color"));
                    }
                    QP_ADD_STEP(at_color)
                }
                QP_ADD_STEP(at_bg)
            }
            const V border = json::lookup(gen, "borderColor", Const::EmptyObject);
            const PathStep at_border("borderColor");
            try {
                parts.border_color = hex(json::lookup(border, "color"));
            }
            QP_ADD_STEP(at_border)
        }
        QP_ADD_STEP(at)
    }
    parts.ref_lines = ref_lines_in(json::lookup(prop, kProp["refLine"]), svc);
    parts.grid_lines_off = grid_off_in(json::lookup(prop, kProp["gridLine"]));
    parts.subtitle = detail::text_only(json::lookup(prop, kProp["subtitle"]));
    parts.footnote = detail::text_only(json::lookup(prop, kProp["footnote"]));
    {
        const detail::HypercubePath at_hc(hc_from_layer);
        try {
            parts.sort = parse_sort(hc, static_cast<std::int64_t>(parts.dimensions.size()));
        }
        QP_ADD_STEP(at_hc)
    }
    return h.make_chart(parts);
}

}  // namespace qp::panelread
