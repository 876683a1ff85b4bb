// orvane.tesset.qlik_pbi.qlik.qvstext
#include "host/base/pyhost.hpp"
#include "qlik/qvstext/qvstext.hpp"

namespace qp::host {
namespace {

PyObject* script_date_format(const Call& call) {
    PyObject* script = call.arg(0);
    if (!truthy(script)) Py_RETURN_NONE;
    if (!PyUnicode_Check(script))
        fail(ErrKind::Type,
             "script_date_format(): qvstext must be a str, not " + type_name(script));
    const Utf8 text(script);
    const auto found = qvstext::script_date_format(text.view(), text_services());
    if (!found) Py_RETURN_NONE;
    return new_str(*found).release();
}

constexpr Param kScriptParams[] = {{"qvstext"}};

const Function kFunctions[] = {
    {"script_date_format", &script_date_format, kScriptParams,
     "The date format that a load script declares with SET DateFormat=...;\n\n"
     "Returns the pattern as written (one pair of enclosing single quotes removed), or None\n"
     "when the script declares none or an empty one. The first DateFormat statement decides."},
};

const ModuleSpec kSpec{"orvane.tesset.qlik_pbi.qlik.qvstext",
                       "The date format a Qlik load script declares.", kFunctions, nullptr};

}  // namespace
}  // namespace qp::host

QP_DEFINE_MODULE(qvstext, qp::host::kSpec, 1)
