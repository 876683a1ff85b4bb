#include "host/panelread/decode.hpp"

#include "host/panelread/state.hpp"

namespace qp::host::panelread {

Ref host_loads(const Call& call, PyObject* text) {
    Ref args = Ref::checked(PyTuple_Pack(1, text));
    Ref tree = Ref::steal(call_host(bound(call, kJsonLoads), args.get(), nullptr));
    if (tree) return tree;
    if (PyErr_ExceptionMatches(bound(call, kJsonDecodeError))) {
        PyErr_Clear();
        return Ref();
    }
    throw_py();
}

namespace {

// A chunk read ahead: at most this many objects, and it ends after the definition that makes
// its text at least this long.
constexpr std::size_t kAheadObjects = 32;
constexpr std::size_t kAheadBytes = 1 << 20;

}  // namespace

ObjectStream::ObjectStream(const Call& call, PyObject* objects, json::WantedType wanted)
    : call_(call),
      wanted_(wanted),
      definition_name_(Ref::checked(PyUnicode_InternFromString("definition_json"))) {
    if (PyList_CheckExact(objects) || PyTuple_CheckExact(objects)) {
        seq_ = objects;
    } else {
        iter_ = Ref::checked(PyObject_GetIter(objects));
    }
}

PyObject* ObjectStream::next() {
    // A long call can be interrupted (Ctrl-C) between objects, as the host's own loop would be.
    if (PyErr_CheckSignals() < 0) throw_py();
    if (!seq_) {
        current_ = Ref::steal(PyIter_Next(iter_.get()));
        if (!current_ && PyErr_Occurred()) throw_py();
        current_ahead_ = false;
        return current_.get();
    }
    if (at_ < ahead_.size()) {
        current_ = ahead_[at_].obj;
        ++at_;
        current_ahead_ = true;
        return current_.get();
    }
    // Lengths are read anew each time, as a list iterator would.
    const Py_ssize_t n = PyList_CheckExact(seq_) ? PyList_Size(seq_) : PyTuple_Size(seq_);
    if (pos_ >= n) {
        current_ = Ref();
        return nullptr;
    }
    read_ahead();
    if (!ahead_.empty()) return next();
    PyObject* item =
        PyList_CheckExact(seq_) ? PyList_GetItem(seq_, pos_) : PyTuple_GetItem(seq_, pos_);
    if (!item) throw_py();
    ++pos_;
    current_ = Ref::borrow(item);
    current_ahead_ = false;
    return current_.get();
}

void ObjectStream::read_ahead() {
    ahead_.clear();
    at_ = 0;
    PyObject* record_class = bound(call_, kQlikObject);
    const bool is_list = PyList_CheckExact(seq_);
    const Py_ssize_t n = is_list ? PyList_Size(seq_) : PyTuple_Size(seq_);
    std::size_t bytes = 0;
    Py_ssize_t p = pos_;
    while (p < n && ahead_.size() < kAheadObjects && bytes < kAheadBytes) {
        PyObject* item = is_list ? PyList_GetItem(seq_, p) : PyTuple_GetItem(seq_, p);
        if (!item) throw_py();
        if (reinterpret_cast<PyObject*>(Py_TYPE(item)) != record_class) break;
        Ahead a;
        a.obj = Ref::borrow(item);
        a.definition = Ref::steal(PyObject_GetAttr(item, definition_name_.get()));
        if (!a.definition) {
            // read again, and fail there, when the object is reached
            PyErr_Clear();
            break;
        }
        if (PyUnicode_Check(a.definition.get())) {
            a.has_utf8 = strict_utf8(a.definition.get(), a.bytes, a.utf8);
            bytes += a.utf8.size();
        }
        ahead_.push_back(std::move(a));
        ++p;
    }
    {
        const ReleaseGil unlocked(bytes >= 4096);
        for (Ahead& a : ahead_) {
            if (!a.has_utf8) continue;
            if (wanted_ && json::can_pass_over(a.utf8, wanted_)) {
                a.passed_over = true;
                continue;
            }
            a.doc = std::make_unique<json::NativeDoc>();
            a.parsed = a.doc->parse(a.utf8);
        }
    }
    pos_ = p;
}

}  // namespace qp::host::panelread
