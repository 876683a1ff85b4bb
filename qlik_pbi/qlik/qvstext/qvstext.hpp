// The date format a load script declares with SET DateFormat=...;
#pragma once

#include <optional>
#include <string_view>

#include "common/text.hpp"

namespace qp::qvstext {

// The declared pattern as written (a part of `script`), or nothing when the script declares
// none or an empty one. The first DateFormat statement decides.
std::optional<std::string_view> script_date_format(std::string_view script,
                                                   const text::Services& svc);

}  // namespace qp::qvstext
