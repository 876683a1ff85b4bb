// orvane.tesset.qlik_pbi.numstyle
#include <optional>
#include <string>

#include "host/base/pyhost.hpp"
#include "host/base/strtext.hpp"
#include "numstyle/numstyle.hpp"

namespace qp::host {
namespace {

// The module state, bound at load.
struct State {
    PyObject* interval_format = nullptr;  // measurekit.interval_format

    // Hands the held reference to f as an lvalue, so a visitor can clear the pointer as well as
    // read it. A PyObject field added to State has to be passed here too, or code that walks the
    // state through each() will miss it.
    template <class F>
    void each(F&& f) {
        f(interval_format);
    }
};

// A host value handed to the format rules; its text is read once, when first asked for.
class HostArg final : public numstyle::Arg {
  public:
    explicit HostArg(PyObject* value) noexcept : value_(value) {}
    bool truthy() const override { return host::truthy(value_); }
    // PyUnicode_Check also accepts instances of str subclasses; None, numbers and bytes fail it.
    bool is_text() const override { return PyUnicode_Check(value_); }
    std::string_view text() const override {
        // Fills the cache on the first call and reuses it afterwards. The view comes from text_,
        // so it must not be used once this HostArg is gone.
        if (!text_) text_.emplace(value_);
        return text_->view();
    }
    // Sets cp and returns true for a str of exactly one code point. The length counts code points,
    // so U+1F600 has length 1 and passes, while '' and '::' return false and leave cp untouched. A
    // value that is not a str makes PyUnicode_GetLength fail, and that error is thrown, so
    // is_text() has to be checked first.
    bool single_char(char32_t& cp) const override {
        const Py_ssize_t n = PyUnicode_GetLength(value_);
        if (n < 0) throw_py();
        if (n != 1) return false;
        const Py_UCS4 c = PyUnicode_ReadChar(value_, 0);
        // The error value lies above U+10FFFF and so cannot be a real character; PyErr_Occurred()
        // confirms the failure before it is thrown.
        if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw_py();
        cp = static_cast<char32_t>(c);
        return true;
    }
    std::string type_name() const override { return host::type_name(value_); }

  private:
    // Borrowed: no reference is taken, so the object has to outlive this wrapper.
    PyObject* value_;
    // Mutable because the const text() fills it when first called.
    mutable std::optional<StrText> text_;
};

PyObject* measure_number_format(const Call& call) {
    return str_or_none(numstyle::measure_number_format(HostArg(call.arg(0)), HostArg(call.arg(1)),
                                                       HostArg(call.arg(2)), HostArg(call.arg(3)),
                                                       text_services()));
}

PyObject* normalize_format_separators(const Call& call) {
    const numstyle::Normalized out =
        numstyle::normalize(HostArg(call.arg(0)), HostArg(call.arg(1)), HostArg(call.arg(2)),
                            "normalize_format_separators", "fmt");
    // A function returns a new reference, so the borrowed argument gets one of its own before
    // release() passes it on. Returning call.arg(0) directly would let the caller drop a reference
    // that was never taken.
    if (out.same) return Ref::borrow(call.arg(0)).release();
    return new_str(out.text).release();
}

PyObject* divergent_numeric_format(const Call& call) {
    return PyBool_FromLong(numstyle::divergent(HostArg(call.arg(0)), text_services(),
                                               "divergent_numeric_format", "fmt"));
}

PyObject* qlik_format_to_pbi(const Call& call) {
    return str_or_none(numstyle::to_pbi(HostArg(call.arg(0)), "qlik_format_to_pbi", "qlik_format"));
}

// The native rules decide from format_type and qlik_format whether there is anything to render;
// value_dax takes no part in that and goes to the Python composer as it came.
PyObject* interval_format_dax(const Call& call) {
    const auto pattern =
        numstyle::interval_pattern(HostArg(call.arg(1)), HostArg(call.arg(2)), text_services());
    // Tests whether there is a pattern, not whether it has text: an empty pattern is still a value
    // and goes on to the composer. Returning here, before the state is read, means a measure of
    // another type needs no composer at all.
    if (!pattern) Py_RETURN_NONE;
    const Ref text = new_str(*pattern);
    PyObject* composer = call.st<State>().interval_format;
    // The pointer is null once a visitor of the state has cleared it. Calling through null would
    // crash, so a Python error is raised instead.
    if (!composer) {
        PyErr_SetString(PyExc_RuntimeError,
                        "interval_format_dax(): the module's interval_format is gone");
        throw_py();
    }
    // The nullptr marks the end of the variadic argument list and is required. text keeps the
    // pattern alive during the call.
    return check(PyObject_CallFunctionObjArgs(composer, call.arg(0), text.get(), nullptr));
}

// Builds a tuple of (qlik, pbi) string pairs in the order of kDateTokens, which is also the order
// in which qlik_format_to_pbi applies them.
Ref date_tokens() {
    Ref table = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(numstyle::kDateTokens.size())));
    Py_ssize_t i = 0;
    for (const numstyle::TokenPair& t : numstyle::kDateTokens) {
        Ref qlik = new_str(t.qlik);
        Ref pbi = new_str(t.pbi);
        Ref pair = Ref::checked(PyTuple_Pack(2, qlik.get(), pbi.get()));
        // PyTuple_SetItem takes over the reference even when it fails, hence release(). It also
        // needs a tuple that nobody else holds yet, which is true of table until it is returned.
        // The two strings stay owned by their Refs, because PyTuple_Pack takes references of its
        // own.
        if (PyTuple_SetItem(table.get(), i++, pair.release()) < 0) throw_py();
    }
    return table;
}

void load(PyObject* module) {
    // The function is looked up once and kept, so rebinding measurekit.interval_format later does
    // not change what interval_format_dax calls. release() moves ownership to the raw pointer in
    // the state.
    state<State>(module).interval_format =
        import_attr("orvane.tesset.qlik_pbi.measurekit", "interval_format").release();
    add_object(module, "_DATE_TOKENS", date_tokens());
}

// The position of a name in these tables is the index its function passes to call.arg(), so the
// two must change together. In kIntervalParams, for example, format_type is third and is read as
// call.arg(2).
constexpr Param kMeasureParams[] = {{"num_format"}, {"format_type"}, {"num_dec"}, {"num_thou"}};
constexpr Param kNormalizeParams[] = {{"fmt"}, {"qdec"}, {"qthou"}};
constexpr Param kDivergentParams[] = {{"fmt"}};
constexpr Param kPbiParams[] = {{"qlik_format"}};
constexpr Param kIntervalParams[] = {{"value_dax"}, {"qlik_format"}, {"format_type"}};

constexpr Function kFunctions[] = {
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

constexpr ModuleSpec kSpec{"orvane.tesset.qlik_pbi.numstyle",
                           "Qlik number, date and interval formats as Power BI format strings and "
                           "DAX.",
                           kFunctions, &load, state_type<State>()};

}  // namespace
}  // namespace qp::host

// Used at global scope, so kSpec is named in full; the unnamed namespace around it does not hinder
// that lookup within this source file.
QP_DEFINE_MODULE(numstyle, qp::host::kSpec)
