// orvane.tesset.qlik_pbi.qlik.dollarsub
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "host/base/pyhost.hpp"
#include "host/base/strtext.hpp"
#include "qlik/dollarsub/dollarsub.hpp"

namespace qp::host {
namespace {

using dollarsub::Definition;

// Names up to this many bytes are always looked up; a longer one only when some key of the
// variables dict has its size (so that a long run of nested "$(" stays linear).
constexpr std::size_t kShortName = 64;

bool exact_set_like(PyObject* o) {
    return PyDict_CheckExact(o) || Py_TYPE(o) == &PySet_Type || Py_TYPE(o) == &PyFrozenSet_Type;
}

// Keys of the built-in kinds that no str ever equals (their comparison with a str runs no
// code of the caller's).
bool never_equals_str(PyObject* k) {
    return k == Py_None || PyBool_Check(k) || PyLong_CheckExact(k) || PyFloat_CheckExact(k) ||
           PyComplex_CheckExact(k) || PyBytes_CheckExact(k) || PyTuple_CheckExact(k) ||
           PyFrozenSet_CheckExact(k);
}

// The caller's variables and fields. A dict of variables is read directly; any other object
// through its get(name, None). Fields are asked by membership ("name in fields").
class HostEnv final : public dollarsub::Env {
  public:
    HostEnv(PyObject* variables, PyObject* fields)
        : variables_(variables),
          fields_(fields),
          dict_(PyDict_CheckExact(variables)),
          stable_(dict_ && exact_set_like(fields)) {}

    Definition definition(std::string_view name) override {
        PyObject* k = key(name);
        Ref value;
        if (dict_) {
            value = Ref::borrow(PyDict_GetItemWithError(variables_, k));
            if (!value && PyErr_Occurred()) throw_py();
        } else {
            if (!get_) {
                get_ = Ref::steal(PyObject_GetAttrString(variables_, "get"));
                if (!get_) {
                    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py();
                    PyErr_Clear();
                    fail(ErrKind::Type,
                         "expand_variables(): variables must be a mapping with a get() method, "
                         "not " +
                             type_name(variables_));
                }
            }
            value = Ref::checked(PyObject_CallFunctionObjArgs(get_.get(), k, Py_None, nullptr));
        }
        Definition d;
        if (!value || value.get() == Py_None) return d;
        if (!PyUnicode_Check(value.get())) {
            d.kind = Definition::Kind::NotText;
            d.type = type_name(value.get());
            return d;
        }
        text_.emplace(value.get());
        d.kind = Definition::Kind::Text;
        d.text = text_->view();
        return d;
    }

    bool is_field(std::string_view name) override {
        const int r = PySequence_Contains(fields_, key(name));
        if (r < 0) throw_py();
        return r != 0;
    }

    bool stable() const override { return stable_; }

    bool may_define(std::string_view name) override {
        if (!stable_ || name.size() <= kShortName) return true;
        if (!long_keys_known_) {
            // The UTF-8 sizes of the long keys: a name can only equal a key of its own size.
            long_keys_known_ = true;
            Py_ssize_t pos = 0;
            PyObject* k = nullptr;
            PyObject* v = nullptr;
            while (PyDict_Next(variables_, &pos, &k, &v)) {
                if (!PyUnicode_CheckExact(k)) {
                    if (never_equals_str(k)) continue;
                    any_size_ = true;  // cannot tell what such a key equals
                    break;
                }
                const Py_ssize_t len = PyUnicode_GetLength(k);
                if (len < 0) throw_py();
                if (static_cast<std::size_t>(len) * 4 <= kShortName) continue;
                const std::size_t size = StrText(k).view().size();
                if (size > kShortName) long_key_sizes_.push_back(size);
            }
            std::sort(long_key_sizes_.begin(), long_key_sizes_.end());
        }
        return any_size_ ||
               std::binary_search(long_key_sizes_.begin(), long_key_sizes_.end(), name.size());
    }

  private:
    // The host str of a name, made once for consecutive questions about the same name.
    PyObject* key(std::string_view name) {
        if (!last_key_ || last_name_ != name) {
            last_key_ = new_str(name);
            last_name_.assign(name);
        }
        return last_key_.get();
    }

    PyObject* variables_;
    PyObject* fields_;
    bool dict_;
    bool stable_;
    Ref get_;
    Ref last_key_;
    std::string last_name_;
    std::optional<StrText> text_;  // the last definition read
    bool long_keys_known_ = false;
    bool any_size_ = false;
    std::vector<std::size_t> long_key_sizes_;
};

// How many passes a call at depth `depth` runs: one at each depth from `depth` up to
// _MAX_DEPTH, counting up by one. A negative depth would let a self-referring variable grow
// the text for ever, so it is refused.
int passes_for(PyObject* depth) {
    if (PyFloat_Check(depth)) {
        double d = PyFloat_AsDouble(depth);
        if (d == -1.0 && PyErr_Occurred()) throw_py();
        if (std::isnan(d)) fail(ErrKind::Value, "expand_variables(): _depth must not be NaN");
        if (d < 0) fail(ErrKind::Value, "expand_variables(): _depth must not be negative");
        int count = 0;
        while (d <= dollarsub::kMaxDepth) {
            ++count;
            d += 1.0;
        }
        return count;
    }
    Ref index;
    if (!PyLong_Check(depth)) {
        if (!PyIndex_Check(depth))
            fail(ErrKind::Type,
                 "expand_variables(): _depth must be an int, not " + type_name(depth));
        index = Ref::checked(PyNumber_Index(depth));
        depth = index.get();
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(depth, &overflow);
    if (v == -1 && overflow == 0 && PyErr_Occurred()) throw_py();
    if (overflow < 0 || (overflow == 0 && v < 0))
        fail(ErrKind::Value, "expand_variables(): _depth must not be negative");
    if (overflow > 0 || v > dollarsub::kMaxDepth) return 0;
    return dollarsub::kMaxDepth + 1 - static_cast<int>(v);
}

PyObject* expand_variables(const Call& call) {
    PyObject* expr = call.arg(0);
    PyObject* variables = call.arg(1);
    PyObject* fields = call.arg(2);
    // Without variables, or beyond the depth limit, the expression comes back as it is.
    if (!truthy(variables)) return Ref::borrow(expr).release();
    const int passes = passes_for(call.arg(3));
    if (passes == 0) return Ref::borrow(expr).release();
    if (!PyUnicode_Check(expr))
        fail(ErrKind::Type, "expand_variables(): expr must be a str, not " + type_name(expr));
    std::optional<std::string> result;
    {
        const StrText text(expr);
        HostEnv env(variables, fields);
        result = dollarsub::expand(text.view(), env, passes);
        if (!result) {
            if (PyUnicode_CheckExact(expr)) return Ref::borrow(expr).release();
            return new_str(text.view()).release();
        }
    }
    return new_str(*result).release();
}

Ref char_set(std::string_view chars) {
    Ref items = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(chars.size())));
    for (std::size_t k = 0; k < chars.size(); ++k) {
        PyObject* ch = check(PyUnicode_FromStringAndSize(&chars[k], 1));
        if (PyTuple_SetItem(items.get(), static_cast<Py_ssize_t>(k), ch) < 0) throw_py();
    }
    return Ref::checked(PyFrozenSet_New(items.get()));
}

void exec(PyObject* module) {
    add_object(module, "_IDENT_START", char_set(dollarsub::kIdentStart));
    add_object(module, "_IDENT_CONT", char_set(dollarsub::kIdentCont));
    add_object(module, "_MAX_DEPTH", Ref::checked(PyLong_FromLong(dollarsub::kMaxDepth)));
}

constexpr Param kExpandParams[] = {{"expr"}, {"variables"}, {"fields"}, {"_depth", Default::Zero}};

const Function kFunctions[] = {
    {"expand_variables", &expand_variables, kExpandParams,
     "Expand the variable references in a Qlik expression.\n\n"
     "Each $(name) and each bare variable name is replaced by the variable's definition\n"
     "(trimmed) in parentheses; a blank definition removes the reference. Quoted text and\n"
     "[bracketed] names are copied untouched, and a bare name is left alone when it is\n"
     "called (followed by '(') or is in fields. The result is scanned again, pass after\n"
     "pass, until a pass changes nothing or the pass at depth _MAX_DEPTH has run.\n\n"
     "variables is a dict or any object with get(name, None); fields is asked only by\n"
     "membership. Without variables (None or empty) expr is returned as it is.\n\n"
     "Raises ValueError for a negative _depth, and when the expanded text would outgrow\n"
     "16 times expr (at least 128 MiB), as a definition naming itself twice makes it do."},
};

const ModuleSpec kSpec{"orvane.tesset.qlik_pbi.qlik.dollarsub",
                       "Expansion of variable references in Qlik expressions.", kFunctions, &exec};

}  // namespace
}  // namespace qp::host

QP_DEFINE_MODULE(dollarsub, qp::host::kSpec, 1)
