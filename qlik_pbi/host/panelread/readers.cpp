// The property readers called by the host with its own objects (the host view).
#include <limits>

#include "host/panelread/convert.hpp"
#include "host/panelread/entries.hpp"
#include "host/panelread/hostview.hpp"
#include "host/panelread/results.hpp"
#include "qlik/panelread/readers.hpp"

namespace qp::host::panelread {
namespace {

namespace pr = qp::panelread;

// The wrapper takes its own reference to the argument, so readers work on the caller's very
// object, without a copy.
HostValue arg(const Call& call, std::size_t i) {
    return HostValue::borrow(call.arg(i));
}

}  // namespace

// Builds a tuple of (text, colour) pairs in the order of the input; the value goes through
// text_form, the colour through to_host.
template <class V>
Ref dim_colors_result(const std::vector<pr::DimColor<V>>& pairs) {
    return tuple_from(pairs, [](const pr::DimColor<V>& p) {
        return tuple_of({text_form(p.value), to_host(p.colour)});
    });
}

template <class V>
Ref ref_lines_result(const std::vector<pr::RefLine<V>>& lines) {
    return tuple_from(lines, [](const pr::RefLine<V>& l) {
        // PyUnicode_FromString needs a terminated string, hence the added 0. It reads UTF-8, so
        // the axis must be an ASCII character to give a str of length one.
        const char axis[2] = {l.axis, 0};
        return tuple_of({to_host(l.label), to_host(l.value), to_host(l.colour),
                         Ref::checked(PyUnicode_FromString(axis))});
    });
}

template <class V>
Ref sort_result(const std::vector<pr::SortPair<V>>& pairs) {
    return tuple_from(pairs, [](const pr::SortPair<V>& p) {
        return tuple_of({to_host(p.column), Ref::checked(PyLong_FromLong(p.code))});
    });
}

// Only a missing bound becomes None; a bound of 0.0 is returned as the float 0.0.
Ref bound_result(const std::optional<double>& bound) {
    if (!bound) return Ref::borrow(Py_None);
    return Ref::checked(PyFloat_FromDouble(*bound));
}

// The templates are defined in this source file, so other sources can link only to the
// instantiations listed here. A further view type needs its own three lines.
template Ref dim_colors_result(const std::vector<pr::DimColor<HostValue>>&);
template Ref dim_colors_result(const std::vector<pr::DimColor<json::NativeValue>>&);
template Ref ref_lines_result(const std::vector<pr::RefLine<HostValue>>&);
template Ref ref_lines_result(const std::vector<pr::RefLine<json::NativeValue>>&);
template Ref sort_result(const std::vector<pr::SortPair<HostValue>>&);
template Ref sort_result(const std::vector<pr::SortPair<json::NativeValue>>&);

// release() hands the new reference to the caller; without it the temporary Ref would drop the
// reference on return. The other readers that return a Ref's object do the same.
PyObject* property(const Call& call) {
    return to_host(pr::property(arg(call, 0))).release();
}

PyObject* grid_off(const Call& call) {
    return PyBool_FromLong(pr::grid_off(arg(call, 0)) ? 1 : 0);
}

PyObject* general(const Call& call) {
    return to_host(pr::general(arg(call, 0))).release();
}

PyObject* axis_title(const Call& call) {
    return to_host(pr::axis_title(arg(call, 0))).release();
}

// A which that is not a str is no error here: the reader is called with an empty optional instead.
PyObject* axis_bound(const Call& call) {
    PyObject* which = call.arg(1);
    // Declared outside the if so that the text behind view lasts until axis_bound has returned.
    std::optional<Utf8> key;
    if (PyUnicode_Check(which)) key.emplace(which);
    std::optional<std::string_view> view;
    if (key) view = key->view();
    return bound_result(pr::axis_bound(arg(call, 0), view)).release();
}

PyObject* hex(const Call& call) {
    return to_host(pr::hex(arg(call, 0))).release();
}

PyObject* single_color(const Call& call) {
    return to_host(pr::single_color(arg(call, 0))).release();
}

PyObject* dim_colors(const Call& call) {
    return dim_colors_result(pr::dim_colors(arg(call, 0))).release();
}

PyObject* ref_lines(const Call& call) {
    return ref_lines_result(pr::ref_lines(arg(call, 0), text_services())).release();
}

PyObject* direction(const Call& call) {
    return PyLong_FromLong(pr::direction(arg(call, 0)));
}

// Checks the count before it touches the first argument. A bool passes as an int, so True counts
// as 1, while 2.0 is refused.
PyObject* parse_sort(const Call& call) {
    PyObject* count = call.arg(1);
    if (!PyLong_Check(count))
        fail(ErrKind::Type, "_parse_sort(): dim_count must be an int, not " + type_name(count));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(count, &overflow);
    // -1 can be a real count, an overflow or a failure; only a failure leaves an exception
    // pending.
    if (n == -1 && PyErr_Occurred()) throw_py();
    // A count beyond 64 bits compares with every column number as the nearest 64-bit one does.
    if (overflow > 0) n = std::numeric_limits<long long>::max();
    // For example, -2**70 becomes -2**63.
    if (overflow < 0) n = std::numeric_limits<long long>::min();
    return sort_result(pr::parse_sort(arg(call, 0), static_cast<std::int64_t>(n))).release();
}

}  // namespace qp::host::panelread
