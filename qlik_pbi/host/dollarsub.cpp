// orvane.tesset.qlik_pbi.qlik.dollarsub
#include <algorithm>
#include <optional>
#include <vector>

#include "host/base/pyhost.hpp"
#include "host/base/strtext.hpp"
#include "qlik/dollarsub/dollarsub.hpp"

namespace qp::host {
namespace {

using dollarsub::Definition;

// Names up to this many bytes are always looked up. Longer ones are too, until they add up to
// kAskedPerKey bytes per variable; after that only those of the UTF-8 size of some key of the
// variables dict (so that a long run of nested "$(" stays linear).
constexpr std::size_t kShortName = 64;
constexpr std::size_t kAskedPerKey = 64;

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
            // Asking about a long name costs about its size, learning the sizes of the long
            // keys a walk over the dict: long names are asked about directly until they add
            // up to kAskedPerKey bytes per key, and only then are the sizes learnt.
            if (dict_size_ < 0) {
                dict_size_ = PyDict_Size(variables_);
                if (dict_size_ < 0) throw_py();
            }
            asked_ += name.size();
            if (asked_ <= kAskedPerKey * static_cast<std::size_t>(dict_size_)) return true;
            learn_long_keys();
        }
        return any_size_ ||
               std::binary_search(long_key_sizes_.begin(), long_key_sizes_.end(), name.size());
    }

  private:
    // The UTF-8 sizes of the keys that a long name may equal: a name can only equal a key of
    // its own size, and a name of more than kShortName bytes has more than kShortName / 4
    // characters.
    void learn_long_keys() {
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
    Py_ssize_t dict_size_ = -1;
    std::size_t asked_ = 0;  // bytes of long names asked about
    bool long_keys_known_ = false;
    bool any_size_ = false;
    std::vector<std::size_t> long_key_sizes_;
};

// The expression and the depth of one call.
class HostCall final : public dollarsub::Call {
  public:
    HostCall(PyObject* expr, PyObject* variables, PyObject* depth) noexcept
        : expr_(expr), variables_(variables), depth_(depth) {}

    bool has_variables() override { return truthy(variables_); }

    // A float as it is; anything else as an integer, through __index__.
    dollarsub::Depth depth() override {
        dollarsub::Depth d;
        PyObject* depth = depth_;
        if (PyFloat_Check(depth)) {
            d.kind = dollarsub::Depth::Kind::Floating;
            d.floating = PyFloat_AsDouble(depth);
            if (d.floating == -1.0 && PyErr_Occurred()) throw_py();
            return d;
        }
        Ref index;
        if (!PyLong_Check(depth)) {
            if (!PyIndex_Check(depth))
                fail(ErrKind::Type,
                     "expand_variables(): _depth must be an int, not " + type_name(depth));
            index = Ref::checked(PyNumber_Index(depth));
            depth = index.get();
        }
        d.integer = PyLong_AsLongLongAndOverflow(depth, &d.overflow);
        if (d.integer == -1 && d.overflow == 0 && PyErr_Occurred()) throw_py();
        return d;
    }

    bool expr_is_text() override { return PyUnicode_Check(expr_); }
    std::string_view expr() override {
        if (!text_) text_.emplace(expr_);
        return text_->view();
    }
    std::string expr_type() override { return type_name(expr_); }

  private:
    PyObject* expr_;
    PyObject* variables_;
    PyObject* depth_;
    std::optional<StrText> text_;
};

PyObject* expand_variables(const Call& call) {
    PyObject* expr = call.arg(0);
    HostCall args(expr, call.arg(1), call.arg(3));
    HostEnv env(call.arg(1), call.arg(2));
    const dollarsub::Expansion out = dollarsub::expand_variables(args, env);
    switch (out.kind) {
        case dollarsub::Expansion::Kind::Given:
            return Ref::borrow(expr).release();
        case dollarsub::Expansion::Kind::Unchanged:
            // a str equal to the expression: the expression itself unless it is of a subclass
            if (PyUnicode_CheckExact(expr)) return Ref::borrow(expr).release();
            return new_str(args.expr()).release();
        case dollarsub::Expansion::Kind::Expanded:
            break;
    }
    return new_str(out.text).release();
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

constexpr Function kFunctions[] = {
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

constexpr ModuleSpec kSpec{"orvane.tesset.qlik_pbi.qlik.dollarsub",
                           "Expansion of variable references in Qlik expressions.", kFunctions,
                           &exec};

}  // namespace
}  // namespace qp::host

QP_DEFINE_MODULE(dollarsub, qp::host::kSpec)
