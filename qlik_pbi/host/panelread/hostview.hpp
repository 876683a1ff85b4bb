// The host view: json::Value over the host's own objects (dict, list, str, int, float, bool,
// None), for trees the host passes to the readers and for definitions that only the host's JSON
// reader accepts. A HostValue owns a reference to its object, so a value found in a tree is the
// very object of the tree (no copy) and constants from make() are new host objects.
//
// dict (and subclasses) is an object, list and tuple are arrays, str a text, bool/int/float
// numbers, None null; any other object is Kind::Other: it has the host's truth, can be walked
// and indexed as the host does, and fails every lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/view.hpp"
#include "host/base/pyhost.hpp"

namespace qp::host {

class HostValue {
  public:
    using Text = Utf8;

    HostValue() : HostValue(Ref::borrow(Py_None)) {}
    explicit HostValue(Ref obj);
    static HostValue borrow(PyObject* obj) { return HostValue(Ref::borrow(obj)); }
    static HostValue make(json::Const c);

    json::Kind kind() const noexcept { return kind_; }
    bool truthy() const;
    std::string type_name() const;

    std::optional<HostValue> find(std::string_view key) const;
    Utf8 text() const;
    bool text_equals(std::string_view lit) const;
    bool text_starts_with(char c) const;
    json::Num number() const;
    double to_double() const;
    std::size_t size() const;
    HostValue item(std::int64_t i) const;

    template <class F>
    void each(F&& f) const;

    PyObject* get() const noexcept { return obj_.get(); }
    const Ref& ref() const noexcept { return obj_; }

  private:
    Ref obj_;
    json::Kind kind_ = json::Kind::Null;
};

template <class F>
void HostValue::each(F&& f) const {
    switch (kind_) {
        case json::Kind::Null:
        case json::Kind::Bool:
        case json::Kind::Int:
        case json::Kind::Float:
            json::fail_not(type_name(), "iterable");
        default:
            break;
    }
    Ref it = Ref::checked(PyObject_GetIter(obj_.get()));
    while (true) {
        Ref next = Ref::steal(PyIter_Next(it.get()));
        if (!next) {
            if (PyErr_Occurred()) throw_py();
            return;
        }
        if (!f(HostValue(std::move(next)))) return;
    }
}

}  // namespace qp::host
