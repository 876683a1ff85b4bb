// From view values to host results.
//
// to_host() gives the host value of a view value exactly as the host's JSON reader would have
// made it: for a host value the object itself (no copy); for a native value a new object
// (dict with the last of duplicate keys at the first key's position, list, exact int, float,
// str, bool, None). Constants become new objects ({} and [] are always new).
#pragma once

#include "common/json/native.hpp"
#include "host/base/pyhost.hpp"
#include "host/panelread/hostview.hpp"

namespace qp::host {

Ref to_host(const json::NativeValue& v);
inline Ref to_host(const HostValue& v) {
    return v.ref();
}

// The text form of a value: the host's str() of it ("3.5", "2020", "True", ...).
template <class V>
Ref text_form(const V& v) {
    Ref obj = to_host(v);
    return Ref::checked(PyObject_Str(obj.get()));
}

// A new tuple that takes the given references.
Ref tuple_of(std::initializer_list<Ref> items);

// A new tuple of convert(item) for each of items, in order.
template <class Vec, class F>
Ref tuple_from(const Vec& items, F&& convert) {
    Ref t = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const auto& item : items) {
        Ref r = convert(item);
        PyTuple_SetItem(t.get(), i++, r.release());  // steals the reference
    }
    return t;
}

}  // namespace qp::host
