// orvane.tesset.qlik_pbi.qlik.qvstext
#include "host/base/pyhost.hpp"
#include "host/base/strtext.hpp"
#include "qlik/qvstext/qvstext.hpp"

#include <optional>
#include <string>

namespace qp::host {
namespace {

// A long non-ASCII script is read this many code points first, then in longer pieces only as
// far as the first DateFormat statement: scripts declare their formats near the top.
constexpr std::size_t kFirstPiece = 1024;

// Three routes lead to the same scan, chosen by length and then by whether the script is ASCII;
// only the last reads it in pieces.
PyObject* script_date_format(const Call& call) {
    PyObject* script = call.arg(0);
    // The truth test comes before the type check, so 0 or an empty list gives None, while a
    // non-empty list raises the TypeError.
    if (!truthy(script)) Py_RETURN_NONE;
    if (!PyUnicode_Check(script))
        fail(ErrKind::Type,
             "script_date_format(): qvstext must be a str, not " + type_name(script));
    // A negative length must be caught before the cast below, which would turn -1 into a huge
    // size.
    const Py_ssize_t n = PyUnicode_GetLength(script);
    if (n < 0) throw_py();
    if (static_cast<std::size_t>(n) <= StrText::kInline) {
        const StrText text(script);
        return str_or_none(qvstext::scan_lines(text.view(), true, text_services()).value);
    }
    if (const auto ascii = ascii_in_place(script))
        return str_or_none(qvstext::scan_lines(*ascii, true, text_services()).value);
    StrCodePoints text(script, kFirstPiece);
    for (;;) {
        // The second argument is true only once no text is left, so a statement cut off by the
        // piece's end is not taken for complete.
        const qvstext::Scan scan = qvstext::scan_lines(text.view(), !text.more(), text_services());
        // Without a decision the loop still ends at the last piece, whose value is then the
        // answer.
        if (scan.decided || !text.more()) return str_or_none(scan.value);
        text.next(scan.consumed);
    }
}

constexpr Param kScriptParams[] = {{"qvstext"}};

constexpr Function kFunctions[] = {
    {"script_date_format", &script_date_format, kScriptParams,
     "The date format that a load script declares with SET DateFormat=...;\n\n"
     "Returns the pattern as written (one pair of enclosing single quotes removed), or None\n"
     "when the script declares none or an empty one. The first DateFormat statement decides."},
};

constexpr ModuleSpec kSpec{"orvane.tesset.qlik_pbi.qlik.qvstext",
                           "The date format a Qlik load script declares.", kFunctions, nullptr};

}  // namespace
}  // namespace qp::host

QP_DEFINE_MODULE(qvstext, qp::host::kSpec)
