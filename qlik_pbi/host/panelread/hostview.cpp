/*
 * Wraps a Python object and sorts it once into a JSON kind, and the reading methods then branch on
 * that stored kind rather than testing the type again. Values taken out of a container are wrapped
 * the same way, so a walk down a tree goes from one wrapper to the next, each holding its own
 * reference. A failed Python call leaves through throw_py with the exception still pending, while
 * a kind that does not suit the request is reported through fail or json::fail_not.
 */
#include "host/panelread/hostview.hpp"

#include "common/error.hpp"

namespace qp::host {
namespace {

using json::Kind;

// The order matters in one place: bool is a subclass of int in Python, so True also passes
// PyLong_Check and would become an Int if that test came first. The checks accept subclasses too.
Kind classify(PyObject* o) noexcept {
    if (o == Py_None) return Kind::Null;
    if (PyBool_Check(o)) return Kind::Bool;
    if (PyLong_Check(o)) return Kind::Int;
    if (PyFloat_Check(o)) return Kind::Float;
    if (PyUnicode_Check(o)) return Kind::Text;
    if (PyDict_Check(o)) return Kind::Object;
    if (PyList_Check(o) || PyTuple_Check(o)) return Kind::Array;
    return Kind::Other;
}

// A negative length means that a Python exception is pending; cast unchecked it would become a
// huge size.
std::size_t length_of(PyObject* o) {
    const Py_ssize_t n = PyObject_Length(o);
    if (n < 0) throw_py();
    return static_cast<std::size_t>(n);
}

}  // namespace

// obj_ is declared before kind_, so it is already filled when classify reads it. The Ref must not
// be empty, since classify looks at the object's type.
HostValue::HostValue(Ref obj) : obj_(std::move(obj)), kind_(classify(obj_.get())) {}

// None, True and False are shared singletons and only borrowed. The dict and the list are created
// on each call, so a caller that changes one does not affect another.
HostValue HostValue::make(json::Const c) {
    switch (c) {
        case json::Const::Null:
            return borrow(Py_None);
        case json::Const::True:
            return borrow(Py_True);
        case json::Const::False:
            return borrow(Py_False);
        case json::Const::Zero:
            return HostValue(Ref::checked(PyLong_FromLong(0)));
        case json::Const::One:
            return HostValue(Ref::checked(PyLong_FromLong(1)));
        case json::Const::EmptyText:
            return HostValue(Ref::checked(PyUnicode_FromStringAndSize("", 0)));
        case json::Const::EmptyObject:
            return HostValue(Ref::checked(PyDict_New()));
        case json::Const::EmptyArray:
            return HostValue(Ref::checked(PyList_New(0)));
    }
    return borrow(Py_None);
}

bool HostValue::truthy() const {
    switch (kind_) {
        case Kind::Null:
            return false;
        case Kind::Bool:
            return obj_.get() == Py_True;
        // Read from the stored double, so a __bool__ defined by a float subclass is not run; -0.0
        // counts as false.
        case Kind::Float:
            return PyFloat_AsDouble(obj_.get()) != 0.0;  // NaN is true-like
        default:
            return host::truthy(obj_.get());
    }
}

// The fixed names are for exact types only. A subclass, and a tuple among the arrays, gets its
// name from the object itself.
std::string HostValue::type_name() const {
    switch (kind_) {
        case Kind::Null:
            return "NoneType";
        case Kind::Bool:
            return "bool";
        case Kind::Int:
            return PyLong_CheckExact(obj_.get()) ? "int" : host::type_name(obj_.get());
        case Kind::Float:
            return PyFloat_CheckExact(obj_.get()) ? "float" : host::type_name(obj_.get());
        case Kind::Text:
            return PyUnicode_CheckExact(obj_.get()) ? "str" : host::type_name(obj_.get());
        case Kind::Array:
            return PyList_CheckExact(obj_.get()) ? "list" : host::type_name(obj_.get());
        case Kind::Object:
            return PyDict_CheckExact(obj_.get()) ? "dict" : host::type_name(obj_.get());
        case Kind::Other:
            break;
    }
    return host::type_name(obj_.get());
}

// An absent key gives nullopt, while a key that holds None gives a value of kind Null. Looking
// into anything but a dict is an error, not an absence.
std::optional<HostValue> HostValue::find(std::string_view key) const {
    if (kind_ != Kind::Object)
        fail(ErrKind::Type,
             "cannot look up " + quoted(key) + " in a " + type_name() + " (not an object)");
    Ref k = new_str(key);
    PyObject* v = PyDict_GetItemWithError(obj_.get(), k.get());
    if (!v) {
        // A null result means either an absent key or a failed lookup; only the pending exception
        // tells them apart.
        if (PyErr_Occurred()) throw_py();
        return std::nullopt;
    }
    return HostValue(Ref::borrow(v));
}

Utf8 HostValue::text() const {
    if (kind_ != Kind::Text) fail(ErrKind::Type, "expected a str, not " + type_name());
    return Utf8(obj_.get());
}

bool HostValue::text_equals(std::string_view lit) const {
    if (kind_ != Kind::Text) return false;
    const Utf8 t(obj_.get());
    return t.view() == lit;
}

bool HostValue::text_starts_with(char c) const {
    if (kind_ != Kind::Text) return false;
    // An empty str has no character 0, and reading it would raise IndexError.
    if (PyUnicode_GetLength(obj_.get()) < 1) return false;
    const Py_UCS4 first = PyUnicode_ReadChar(obj_.get(), 0);
    if (first == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw_py();
    // Going through unsigned char avoids sign extension: where char is signed, byte 0xE9 would
    // otherwise become 0xFFFFFFE9 and never match code point 0xE9.
    return first == static_cast<Py_UCS4>(static_cast<unsigned char>(c));
}

json::Num HostValue::number() const {
    json::Num n;
    switch (kind_) {
        case Kind::Bool:
            n.i = obj_.get() == Py_True ? 1 : 0;
            return n;
        case Kind::Int: {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(obj_.get(), &overflow);
            if (v == -1 && !overflow && PyErr_Occurred()) throw_py();
            // An int outside 64 bits keeps only its sign: 2**70 gives Big with sign 1, -2**70
            // gives Big with sign -1.
            if (overflow) {
                n.t = json::Num::T::Big;
                n.sign = overflow;
            } else {
                n.i = v;
            }
            return n;
        }
        case Kind::Float:
            n.t = json::Num::T::Float;
            n.d = PyFloat_AsDouble(obj_.get());
            if (n.d == -1.0 && PyErr_Occurred()) throw_py();
            return n;
        default:
            break;
    }
    fail(ErrKind::Type, "expected a number, not " + type_name());
}

double HostValue::to_double() const {
    // Ints are converted directly, because number() drops the magnitude of a big one: 2**70 is
    // still a finite double here, and only an int beyond the double range, such as 2**1024, fails.
    if (kind_ == Kind::Int) {
        const double d = PyLong_AsDouble(obj_.get());
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_py();
            // The Python exception is cleared before the error is raised anew as an Overflow, so
            // that it does not stay pending beside it.
            PyErr_Clear();
            fail(ErrKind::Overflow, "int too large to convert to float");
        }
        return d;
    }
    // Int has been dealt with, so n cannot be Big here; True gives 1.0.
    const json::Num n = number();
    return n.t == json::Num::T::Float ? n.d : static_cast<double>(n.i);
}

// A text is counted in code points, not in UTF-8 bytes.
std::size_t HostValue::size() const {
    switch (kind_) {
        case Kind::Text:
        case Kind::Array:
        case Kind::Object:
        case Kind::Other:
            return length_of(obj_.get());
        default:
            break;
    }
    fail(ErrKind::Type, "object of type '" + type_name() + "' has no len()");
}

HostValue HostValue::item(std::int64_t i) const {
    switch (kind_) {
        case Kind::Object: {
            // A dict is looked up with i as an int key, not by position, so a dict with only str
            // keys, as JSON gives, ends in the Key error.
            Ref key = Ref::checked(PyLong_FromLongLong(i));
            PyObject* v = PyDict_GetItemWithError(obj_.get(), key.get());
            if (v) return HostValue(Ref::borrow(v));
            if (PyErr_Occurred()) throw_py();
            fail(ErrKind::Key, std::to_string(i));
        }
        case Kind::Array:
        case Kind::Text: {
            const auto n = static_cast<std::int64_t>(length_of(obj_.get()));
            // Negative positions count from the end: with 3 items, -1 becomes 2, while -4 becomes
            // -1 and is out of range.
            const std::int64_t pos = i < 0 ? i + n : i;
            if (pos < 0 || pos >= n)
                fail(ErrKind::Index,
                     kind_ == Kind::Text ? "string index out of range" : "list index out of range");
            return HostValue(
                Ref::checked(PySequence_GetItem(obj_.get(), static_cast<Py_ssize_t>(pos))));
        }
        case Kind::Other: {
            // The index is passed on as it is, so a negative one is left for the object to
            // interpret.
            Ref key = Ref::checked(PyLong_FromLongLong(i));
            return HostValue(Ref::checked(PyObject_GetItem(obj_.get(), key.get())));
        }
        default:
            break;
    }
    json::fail_not(type_name(), "subscriptable");
}

}  // namespace qp::host
