// Host results of the readers' structs, for both views (instantiated in readers.cpp).
#pragma once

#include <optional>
#include <vector>

#include "common/json/native.hpp"
#include "host/panelread/convert.hpp"
#include "host/panelread/hostview.hpp"
#include "qlik/panelread/readers.hpp"

namespace qp::host::panelread {

// ((str(value), colour), ...)
template <class V>
Ref dim_colors_result(const std::vector<qp::panelread::DimColor<V>>& pairs);
// ((label, value, colour, "Y" | "X"), ...)
template <class V>
Ref ref_lines_result(const std::vector<qp::panelread::RefLine<V>>& lines);
// ((column, code), ...)
template <class V>
Ref sort_result(const std::vector<qp::panelread::SortPair<V>>& pairs);
// float or None
Ref bound_result(const std::optional<double>& bound);

extern template Ref dim_colors_result(const std::vector<qp::panelread::DimColor<HostValue>>&);
extern template Ref dim_colors_result(
    const std::vector<qp::panelread::DimColor<json::NativeValue>>&);
extern template Ref ref_lines_result(const std::vector<qp::panelread::RefLine<HostValue>>&);
extern template Ref ref_lines_result(const std::vector<qp::panelread::RefLine<json::NativeValue>>&);
extern template Ref sort_result(const std::vector<qp::panelread::SortPair<HostValue>>&);
extern template Ref sort_result(const std::vector<qp::panelread::SortPair<json::NativeValue>>&);

}  // namespace qp::host::panelread
