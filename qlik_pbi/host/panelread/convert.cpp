/*
 * Builds Python objects from parsed JSON values. to_host picks the route for a view value: a
 * simdjson node is converted recursively with its whole subtree, a text part is decoded directly,
 * and what remains is treated as a constant. tuple_of packs finished references into a tuple. The
 * calling thread must hold the GIL, since these paths use the Python C API.
 */
#include "host/panelread/convert.hpp"

namespace qp::host {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The null error mode means strict decoding, so malformed UTF-8 fails instead of being replaced.
// The explicit length keeps embedded NULs.
Ref str_of(std::string_view s) {
    return Ref::checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

Ref node_to_host(const element& e) {
    switch (e.type()) {
        case element_type::ARRAY: {
            const auto arr = json::as_array(e);
            Ref list = Ref::checked(PyList_New(0));
            for (element child : arr) {
                Ref item = node_to_host(child);
                // PyList_Append takes its own reference, unlike PyTuple_SetItem, so item must not
                // be released here.
                if (PyList_Append(list.get(), item.get()) < 0) throw_py();
            }
            return list;
        }
        case element_type::OBJECT: {
            Ref dict = Ref::checked(PyDict_New());
            for (auto field : json::as_object(e)) {
                Ref key = str_of(field.key);
                Ref value = node_to_host(field.value);
                // A later duplicate replaces the value and keeps the first key's position.
                if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_py();
            }
            return dict;
        }
        case element_type::INT64:
            return Ref::checked(PyLong_FromLongLong(e.get_int64().value_unsafe()));
        // simdjson reports this type only for integers above the signed range, such as
        // 9223372036854775808.
        case element_type::UINT64:
            return Ref::checked(PyLong_FromUnsignedLongLong(e.get_uint64().value_unsafe()));
        case element_type::DOUBLE:
            return Ref::checked(PyFloat_FromDouble(e.get_double().value_unsafe()));
        case element_type::STRING:
            return str_of(e.get_string().value_unsafe());
        case element_type::BOOL:
            return Ref::borrow(e.get_bool().value_unsafe() ? Py_True : Py_False);
        case element_type::NULL_VALUE:
            break;
    }
    return Ref::borrow(Py_None);
}

}  // namespace

Ref to_host(const json::NativeValue& v) {
    if (v.is_node()) return node_to_host(v.node());
    if (v.is_text_part()) return str_of(v.part());
    return HostValue::make(v.constant()).ref();
}

Ref tuple_of(std::initializer_list<Ref> items) {
    Ref t = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Ref& r : items) {
        // Elements of an initializer_list are const, so a copy is needed to have a reference to
        // give away.
        Ref owned = r;
        PyTuple_SetItem(t.get(), i++, owned.release());  // steals
    }
    return t;
}

}  // namespace qp::host
