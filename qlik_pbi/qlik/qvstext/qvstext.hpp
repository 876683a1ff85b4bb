// The date format a load script declares with SET DateFormat=...;
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace qp::qvstext {

// The date format a script declares: the first DateFormat statement decides. A script is
// read a piece at a time: each piece holds the part of the text not yet decided on, and
// scan_lines looks at the complete lines at its start.
struct Scan {
    bool decided = false;              // a DateFormat statement was found
    std::optional<std::string> value;  // decided: its pattern, nothing for an empty one
    std::size_t consumed = 0;          // not decided: the length of the lines done
};

// Scans the lines of `text` that a line break ends and, when `last` (the text runs to the end
// of the script), the final one too. Not decided means that none of them is a DateFormat
// statement; the next piece must then start at `consumed`, the start of the line not yet
// complete. `text` is UTF-8, or code points.
Scan scan_lines(std::string_view text, bool last, const text::Services& svc);
Scan scan_lines(std::u32string_view text, bool last, const text::Services& svc);

}  // namespace qp::qvstext
