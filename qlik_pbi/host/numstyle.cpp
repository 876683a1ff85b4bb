// orvane.tesset.qlik_pbi.numstyle
#include <string>

#include "host/base/pyhost.hpp"
#include "host/base/strtext.hpp"
#include "numstyle/numstyle.hpp"

namespace qp::host {
namespace {

constexpr int kIntervalFormat = 0;  // state slot: measurekit.interval_format, bound at load

// A pattern or type code has to be a text; a TypeError naming the parameter otherwise.
void require_str(PyObject* value, const char* fn, const char* param) {
    if (!PyUnicode_Check(value))
        fail(ErrKind::Type,
             std::string(fn) + "(): " + param + " must be a str, not " + type_name(value));
}

StrText text_arg(PyObject* value, const char* fn, const char* param) {
    require_str(value, fn, param);
    return StrText(value);
}

// A separator: a false-like value stands for the default; a one-character str is that
// character; anything else matches no character at all.
numstyle::Sep separator(PyObject* value, char32_t dflt) {
    if (!truthy(value)) return dflt;
    if (!PyUnicode_Check(value)) return std::nullopt;
    const Py_ssize_t n = PyUnicode_GetLength(value);
    if (n < 0) throw_py();
    if (n != 1) return std::nullopt;
    const Py_UCS4 cp = PyUnicode_ReadChar(value, 0);
    if (cp == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw_py();
    return static_cast<char32_t>(cp);
}

// The type code, trimmed and upper-cased; "" for a false-like one.
std::string type_code(PyObject* value, const char* fn) {
    if (!truthy(value)) return {};
    const StrText code = text_arg(value, fn, "format_type");
    return numstyle::type_code(code.view(), text_services());
}

Ref normalize(PyObject* fmt, PyObject* qdec, PyObject* qthou, const char* fn, const char* param) {
    if (!truthy(fmt)) return Ref::borrow(fmt);
    const numstyle::Sep dec = separator(qdec, numstyle::kDefaultDec);
    const numstyle::Sep thou = separator(qthou, numstyle::kDefaultThou);
    require_str(fmt, fn, param);
    if (numstyle::default_separators(dec, thou)) return Ref::borrow(fmt);
    const StrText text(fmt);
    return new_str(numstyle::normalize_format_separators(text.view(), dec, thou));
}

bool divergent(PyObject* fmt, const char* fn, const char* param) {
    if (!truthy(fmt)) return false;
    const StrText text = text_arg(fmt, fn, param);
    return numstyle::divergent_numeric_format(text.view(), text_services());
}

PyObject* to_pbi(PyObject* qlik_format, const char* fn, const char* param) {
    const StrText text = text_arg(qlik_format, fn, param);
    const auto out = numstyle::qlik_format_to_pbi(text.view());
    if (!out) Py_RETURN_NONE;
    return new_str(*out).release();
}

PyObject* measure_number_format(const Call& call) {
    static constexpr const char* fn = "measure_number_format";
    PyObject* num_format = call.arg(0);
    if (!truthy(num_format)) Py_RETURN_NONE;
    const std::string code = type_code(call.arg(1), fn);
    if (code == "U" || code == "IV") Py_RETURN_NONE;
    const Ref norm = normalize(num_format, call.arg(2), call.arg(3), fn, "num_format");
    if (divergent(norm.get(), fn, "num_format")) Py_RETURN_NONE;
    return to_pbi(norm.get(), fn, "num_format");
}

PyObject* normalize_format_separators(const Call& call) {
    return normalize(call.arg(0), call.arg(1), call.arg(2), "normalize_format_separators", "fmt")
        .release();
}

PyObject* divergent_numeric_format(const Call& call) {
    return PyBool_FromLong(divergent(call.arg(0), "divergent_numeric_format", "fmt"));
}

PyObject* qlik_format_to_pbi(const Call& call) {
    return to_pbi(call.arg(0), "qlik_format_to_pbi", "qlik_format");
}

PyObject* interval_format_dax(const Call& call) {
    static constexpr const char* fn = "interval_format_dax";
    if (type_code(call.arg(2), fn) != "IV") Py_RETURN_NONE;
    PyObject* qlik_format = call.arg(1);
    Ref pattern;
    if (truthy(qlik_format)) {
        const StrText text = text_arg(qlik_format, fn, "qlik_format");
        pattern = new_str(text::trim(text.view()));
    } else {
        pattern = new_str("");
    }
    PyObject* composer = call.st().slot[kIntervalFormat];
    if (!composer) {
        PyErr_SetString(PyExc_RuntimeError,
                        "interval_format_dax(): the module's interval_format is gone");
        throw_py();
    }
    return check(PyObject_CallFunctionObjArgs(composer, call.arg(0), pattern.get(), nullptr));
}

Ref date_tokens() {
    Ref table = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(numstyle::kDateTokens.size())));
    Py_ssize_t i = 0;
    for (const numstyle::TokenPair& t : numstyle::kDateTokens) {
        Ref qlik = new_str(t.qlik);
        Ref pbi = new_str(t.pbi);
        Ref pair = Ref::checked(PyTuple_Pack(2, qlik.get(), pbi.get()));
        if (PyTuple_SetItem(table.get(), i++, pair.release()) < 0) throw_py();
    }
    return table;
}

void load(PyObject* module) {
    state(module).slot[kIntervalFormat] =
        import_attr("orvane.tesset.qlik_pbi.measurekit", "interval_format").release();
    add_object(module, "_DATE_TOKENS", date_tokens());
}

constexpr Param kMeasureParams[] = {{"num_format"}, {"format_type"}, {"num_dec"}, {"num_thou"}};
constexpr Param kNormalizeParams[] = {{"fmt"}, {"qdec"}, {"qthou"}};
constexpr Param kDivergentParams[] = {{"fmt"}};
constexpr Param kPbiParams[] = {{"qlik_format"}};
constexpr Param kIntervalParams[] = {{"value_dax"}, {"qlik_format"}, {"format_type"}};

const Function kFunctions[] = {
    {"measure_number_format", &measure_number_format, kMeasureParams,
     "The Power BI format string for a Qlik measure's number format, or None.\n\n"
     "None when num_format is empty or None, when the type code (trimmed, any letter case) is\n"
     "'U' or 'IV', or when the pattern, rewritten to '.' and ',' separators, is divergent.\n"
     "Otherwise the rewritten pattern goes through qlik_format_to_pbi. A num_format or\n"
     "format_type that is not a str (and not empty) raises TypeError."},
    {"normalize_format_separators", &normalize_format_separators, kNormalizeParams,
     "The pattern rewritten to use '.' for decimals and ',' for thousands.\n\n"
     "qdec and qthou are the separators the pattern is written with; an empty or None one\n"
     "stands for '.' / ','. A separator matches a character only when it is that one\n"
     "character; any other value matches nothing. A thousands separator is tested first.\n"
     "With '.' and ',' (or an empty or None fmt) fmt is returned as it came."},
    {"divergent_numeric_format", &divergent_numeric_format, kDivergentParams,
     "Whether a pattern (written with '.' and ',') has no Power BI counterpart.\n\n"
     "True for a comma outside double quotes not followed by '#' or '0', for scientific\n"
     "notation ('e+' or 'e-' in any letter case), and for the radix and Roman-numeral formats\n"
     "'(hex)', '(bin)', '(oct)', '(dec)', '(rom)' and '(r<digits>)'. None gives False."},
    {"qlik_format_to_pbi", &qlik_format_to_pbi, kPbiParams,
     "A Qlik pattern as a Power BI format string, or None when it is blank.\n\n"
     "The pattern is trimmed, the tokens of _DATE_TOKENS are replaced in table order\n"
     "('YYYY', 'YY', 'DD', 'D', 'hh'), and every '/' not following a backslash is escaped as\n"
     "'\\/'. qlik_format must be a str."},
    {"interval_format_dax", &interval_format_dax, kIntervalParams,
     "The DAX expression rendering an interval-typed measure, or None.\n\n"
     "Only the type code 'IV' (trimmed, any letter case) is handled; any other gives None.\n"
     "Calls measurekit.interval_format(value_dax, pattern) with the trimmed pattern ('' for\n"
     "an empty or None one) and returns its result unchanged."},
};

const ModuleSpec kSpec{"orvane.tesset.qlik_pbi.numstyle",
                       "Qlik number, date and interval formats as Power BI format strings and "
                       "DAX.",
                       kFunctions, &load};

}  // namespace
}  // namespace qp::host

QP_DEFINE_MODULE(numstyle, qp::host::kSpec, 5)
