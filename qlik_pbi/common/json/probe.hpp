// A quick look at the object type of a definition text, without parsing it.
//
// Reading a whole app, most objects are of no interest to a given reader (parse_sheets wants
// the sheets, parse_charts the charts), yet each would be parsed completely only to learn its
// type. can_pass_over() walks the text's top levels instead and skips every other value by
// bracket counting, several times faster than a parse.
//
// The answer holds on one assumption: that the text is well-formed JSON. The walk does not
// check that, so a reader may act on the answer only where an ill-formed text would lead to
// the same outcome, which is the case for "not of interest": an ill-formed definition is
// rejected and an object of another type is passed over alike. An object that may be of
// interest is decoded in full, and so is every text the probe is unsure of.
//
// can_pass_over() answers true only when, were the text well-formed, its property tree (its
// "qProperty", else the "qProperty" of its "qPropEntry", else the tree itself; of duplicate
// keys the last) would be an object whose "qInfo" is absent, null, false or an object, and
// whose "qInfo"."qType" would be absent, a text that `wanted` turns down, or a value that is
// not a text, array or object. A reader then comes to the same end without decoding: nothing
// on the way to the type can fail, and the type is not one it reads.
//
// It answers false for everything else: every shape on which a reader fails (a root or
// property tree that is not an object, a "qInfo" of another kind), escapes in the keys on the
// way and in the type, a type `wanted` accepts (the walk stops there), and texts the host's
// JSON reader might fail on other than by rejecting them: nesting deeper than kProbeMaxDepth,
// and runs of kProbeDigitRun digits or more (an integer that long can exceed the host's limit
// on integer digits).
#pragma once

#include <cstddef>
#include <string_view>

namespace qp::json {

inline constexpr std::size_t kProbeMaxDepth = 64;
// A run of this many digits fills at least one 64-byte block of the scan.
inline constexpr std::size_t kProbeDigitRun = 127;

// Whether a reader wants objects of the type `type` (a text without escapes).
using WantedType = bool (*)(std::string_view type) noexcept;

bool can_pass_over(std::string_view utf8, WantedType wanted) noexcept;

}  // namespace qp::json
