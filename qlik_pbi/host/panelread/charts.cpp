// parse_charts, parse_chart and _filterpane_fields: each definition decoded into a view (native
// or host) and read by the chart template of qlik/panelread/chart.hpp; this file answers the
// template's questions about master items and makes the records.
//
// Records are made as calls of the bound objdefs classes with keyword arguments only, in the
// order of their fields, which qlik/panelread/chart.hpp declares once (QP_CHART_RECORD and its
// kin): the keywords, their order and each record's maker below are derived from those lists.
// The keyword names are interned when the module is loaded, in a tuple kept in the module
// state; a dict of each record's keywords (all None) is kept next to it, and a call's keyword
// arguments are a copy of it with the values filled in, which keeps the keyword order and
// spares the dict its growth.
//
// A keyword call of a class whose __init__ is written in Python costs far more than the record
// itself: about 3.5 us for a chart's 37 keywords, nearly all of it in the host's keyword-call
// machinery (type_call, slot_tp_init, binding the keywords to parameters). The package's own
// record classes take a shortcut that makes the same instance without running that __init__
// (RecordPaths): objdefs's _fast_init gives each class an __init__ whose whole body is
// `self.__dict__.update({<its parameters, in order>})` and marks it with
// __record_init__ = (its code object, the field names). For such a class, untouched, the call
// is type_call running the class's tp_new with the call's arguments and then that body, and
// this file does just those two steps itself. Any other class (the host's own records, a
// patched or wrapped __init__, a subclass, a metaclass) is called. Each class is checked once
// per entry-point call, on its first record; a class touched during a call (by code the call
// runs, such as a mapping's __getitem__) is seen from the next call on.
#include "host/panelread/charts.hpp"

#include <iterator>
#include <optional>
#include <vector>

#include "host/panelread/convert.hpp"
#include "host/panelread/decode.hpp"
#include "host/panelread/hostview.hpp"
#include "host/panelread/objects.hpp"
#include "host/panelread/results.hpp"
#include "host/panelread/state.hpp"
#include "qlik/panelread/chart.hpp"
#include "qlik/panelread/filterpane.hpp"

namespace qp::host::panelread {
namespace {

namespace pr = qp::panelread;

// Keyword and attribute names, in this order: the chart keywords (the object's id, then the
// chart record's fields), the measure keywords, the layer keywords, then attribute names.
#define QP_NAME(field, type, init) #field,
#define QP_COUNT(field, type, init) +1
constexpr int kChartKw = 0;
constexpr int kChartCount = 1 QP_CHART_RECORD(QP_COUNT);
constexpr int kMeasureKw = kChartKw + kChartCount;
constexpr int kMeasureCount = 0 QP_MEASURE_RECORD(QP_COUNT);
constexpr int kGeoKw = kMeasureKw + kMeasureCount;
constexpr int kGeoCount = 0 QP_GEO_RECORD(QP_COUNT);
constexpr int kNameQid = kChartKw;

// X(constant, name): the attribute names read, and what the record check reads and the native
// path calls.
#define QP_ATTR_NAMES(X)                  \
    X(kNameExpression, "expression")      \
    X(kNameLabel, "label")                \
    X(kNameTitle, "title")                \
    X(kNameFieldDefs, "field_defs")       \
    X(kNameDefinition, "definition_json") \
    X(kNameNew, "__new__")                \
    X(kNameDict, "__dict__")              \
    X(kNameInit, "__init__")              \
    X(kNameRecordInit, "__record_init__") \
    X(kNameCode, "__code__")              \
    X(kNameUpdate, "update")
#define QP_ATTR_CONSTANT(constant, text) constant,
#define QP_ATTR_TEXT(constant, text) text,
enum : int { kFirstAttr = kGeoKw + kGeoCount - 1, QP_ATTR_NAMES(QP_ATTR_CONSTANT) kNameCount };

constexpr const char* kNames[] = {"qid", QP_CHART_RECORD(QP_NAME) QP_MEASURE_RECORD(QP_NAME)
                                             QP_GEO_RECORD(QP_NAME) QP_ATTR_NAMES(QP_ATTR_TEXT)};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == kNameCount);
#undef QP_ATTR_TEXT
#undef QP_ATTR_CONSTANT
#undef QP_NAME

PyObject* names(const Call& call) {
    return state_of(call).names;
}

PyObject* name(PyObject* table, int i) {
    return PyTuple_GetItem(table, i);
}  // borrowed

// index.get(key): the record under key, or nothing (a stored None counts as nothing). A dict
// is read without calling any of its methods; another mapping through its __getitem__, with
// KeyError meaning absent.
std::optional<Ref> index_get(PyObject* index, PyObject* key) {
    if (PyDict_Check(index)) {
        PyObject* v = PyDict_GetItemWithError(index, key);
        if (!v) {
            if (PyErr_Occurred()) throw_py();
            return std::nullopt;
        }
        if (v == Py_None) return std::nullopt;
        return Ref::borrow(v);
    }
    Ref v = Ref::steal(PyObject_GetItem(index, key));
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_py();
        PyErr_Clear();
        return std::nullopt;
    }
    if (v.get() == Py_None) return std::nullopt;
    return v;
}

// The key of an index lookup: the host value of what the definition holds. A list or an
// object cannot serve as a key.
template <class V>
Ref index_key(const V& v) {
    if (v.kind() == json::Kind::Array || v.kind() == json::Kind::Object)
        fail(ErrKind::Type, "unhashable type: '" + v.type_name() + "'");
    return to_host(v);
}

// md.field_defs[0] of the master dimension that `key` names in the index md (null: none is
// known), or nothing when there is no such record or its field_defs is false-like.
template <class V>
std::optional<Ref> master_first_field(PyObject* names, PyObject* md, const V& key) {
    Ref k = index_key(key);
    if (!md) return std::nullopt;
    auto rec = index_get(md, k.get());
    if (!rec) return std::nullopt;
    Ref defs = Ref::checked(PyObject_GetAttr(rec->get(), name(names, kNameFieldDefs)));
    if (!host::truthy(defs.get())) return std::nullopt;
    Ref zero = Ref::checked(PyLong_FromLong(0));
    return Ref::checked(PyObject_GetItem(defs.get(), zero.get()));
}

Ref bool_ref(bool b) {
    return Ref::borrow(b ? Py_True : Py_False);
}

template <class V>
Ref host_of(const pr::FieldOf<V, Ref>& f) {
    return f.from_master ? f.item : to_host(f.value);
}

// The three output records: the class and its keyword dict in the state, its keywords
// (`count` of them from `first`) and its place in RecordPaths.
struct RecordKind {
    StateField cls;
    StateField keywords;
    int first;
    int count;
    int index;
};
constexpr RecordKind kChartRecord{&State::qlik_chart, &State::chart_keywords, kChartKw, kChartCount,
                                  0};
constexpr RecordKind kMeasureRecord{&State::qlik_chart_measure, &State::measure_keywords,
                                    kMeasureKw, kMeasureCount, 1};
constexpr RecordKind kGeoRecord{&State::qlik_geo_layer, &State::geo_keywords, kGeoKw, kGeoCount, 2};
constexpr const RecordKind* kRecordKinds[] = {&kChartRecord, &kMeasureRecord, &kGeoRecord};

// The keyword dict of a record class: its keywords, each None.
PyObject* keyword_template(const Call& call, const RecordKind& kind) {
    return state_of(call).*kind.keywords;
}

PyObject* function_type(const Call& call) {
    return state_of(call).function_type;
}

// The result of a lookup (getattr or o[key]), or none when it failed with `absent` (cleared).
Ref lookup_or_none(PyObject* found, PyObject* absent) {
    if (!found) {
        if (!PyErr_ExceptionMatches(absent)) throw_py();
        PyErr_Clear();
    }
    return Ref::steal(found);
}

// The tp_new of `cls` when it is one of objdefs's generated record classes as _fast_init left
// it, taking exactly the keywords of `kind` in order; null otherwise. What each test rules out:
// - type(cls) is type: a metaclass could make the call do anything. Being a heap type (a class
//   statement's) is implied; PyType_GetSlot needs it on 3.9.
// - cls.__new__ is object.__new__: tp_new makes a new plain instance of cls (type_call runs
//   __init__ only on an instance of cls), running no Python code.
// - cls.__dict__["__init__"], which slot_tp_init finds first on the MRO, is a plain function
//   (no staticmethod, bound method or other wrapper) and its __record_init__ holds its current
//   code object (a copy of the mark, as functools.wraps makes, or replaced code fails) and
//   exactly our keywords in order. A subclass has no __init__ of its own and fails too.
newfunc generated_new(const Call& call, PyObject* cls, const RecordKind& kind) {
    if (Py_TYPE(cls) != &PyType_Type) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!(PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE)) return nullptr;
    PyObject* table = names(call);
    Ref cls_new = Ref::checked(PyObject_GetAttr(cls, name(table, kNameNew)));
    Ref object_new = Ref::checked(
        PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), name(table, kNameNew)));
    if (cls_new.get() != object_new.get()) return nullptr;
    Ref ns = Ref::checked(PyObject_GetAttr(cls, name(table, kNameDict)));
    Ref init = lookup_or_none(PyObject_GetItem(ns.get(), name(table, kNameInit)), PyExc_KeyError);
    if (!init || Py_TYPE(init.get()) != reinterpret_cast<PyTypeObject*>(function_type(call)))
        return nullptr;
    Ref mark = lookup_or_none(PyObject_GetAttr(init.get(), name(table, kNameRecordInit)),
                              PyExc_AttributeError);
    if (!mark || !PyTuple_Check(mark.get()) || PyTuple_Size(mark.get()) != 2) return nullptr;
    Ref code = Ref::checked(PyObject_GetAttr(init.get(), name(table, kNameCode)));
    PyObject* fields = PyTuple_GetItem(mark.get(), 1);
    if (PyTuple_GetItem(mark.get(), 0) != code.get() || !PyTuple_Check(fields) ||
        PyTuple_Size(fields) != kind.count)
        return nullptr;
    for (int i = 0; i < kind.count; ++i) {
        PyObject* field = PyTuple_GetItem(fields, i);
        PyObject* ours = name(table, kind.first + i);
        if (field != ours && !(PyUnicode_CheckExact(field) && PyUnicode_Compare(field, ours) == 0))
            return nullptr;
    }
    auto tp_new = reinterpret_cast<newfunc>(PyType_GetSlot(type, Py_tp_new));
    if (!tp_new && PyErr_Occurred()) throw_py();
    return tp_new;
}

// How the records of one entry-point call are made: each class is checked on its first record
// (generated_new) and then either made natively or called.
class RecordPaths {
  public:
    explicit RecordPaths(const Call& call) : call_(call) {}

    // cls(**kwargs) for the class of `kind`; kwargs is a fresh dict of its keywords in order.
    Ref make(const RecordKind& kind, PyObject* kwargs) {
        PyObject* cls = bound(call_, kind.cls);
        if (!checked_[kind.index]) {
            new_[kind.index] = generated_new(call_, cls, kind);
            checked_[kind.index] = true;
        }
        Ref empty = Ref::checked(PyTuple_New(0));
        newfunc tp_new = new_[kind.index];
        if (!tp_new) return Ref::checked(call_host(cls, empty.get(), kwargs));
        // The call's two steps: type_call's tp_new with the call's own arguments, then the
        // body of the generated __init__, self.__dict__.update(<the keywords, in order>).
        Ref self = Ref::checked(tp_new(reinterpret_cast<PyTypeObject*>(cls), empty.get(), kwargs));
        Ref dict = Ref::checked(PyObject_GetAttr(self.get(), name(names(call_), kNameDict)));
        if (PyDict_CheckExact(dict.get())) {
            if (PyDict_Update(dict.get(), kwargs) < 0) throw_py();
        } else {  // a __dict__ that is no dict (a class can define one): its own update
            Ref r = Ref::checked(PyObject_CallMethodObjArgs(
                dict.get(), name(names(call_), kNameUpdate), kwargs, nullptr));
        }
        return self;
    }

  private:
    const Call& call_;
    bool checked_[std::size(kRecordKinds)] = {};
    newfunc new_[std::size(kRecordKinds)] = {};
};

// Keyword arguments filled in order, then one record made.
class Kwargs {
  public:
    Kwargs(RecordPaths& paths, PyObject* table, const RecordKind& kind, const Call& call)
        : paths_(paths), kind_(kind), table_(table), next_(kind.first) {
        dict_ = Ref::checked(PyDict_Copy(keyword_template(call, kind)));
    }
    void add(const Ref& value) {
        if (PyDict_SetItem(dict_.get(), name(table_, next_++), value.get()) < 0) throw_py();
    }
    Ref make() const { return paths_.make(kind_, dict_.get()); }

  private:
    RecordPaths& paths_;
    const RecordKind& kind_;
    PyObject* table_;
    int next_;
    Ref dict_;
};

// The host value of a record field, by the field's type.
template <json::Value V>
Ref field_value(const V& v) {
    return to_host(v);
}
template <json::Value V>
Ref field_value(const pr::FieldOf<V, Ref>& f) {
    return host_of(f);
}
Ref field_value(bool b) {
    return bool_ref(b);
}
Ref field_value(const Ref& item) {
    return item;
}
Ref field_value(const std::optional<Ref>& item) {
    return item ? *item : Ref::borrow(Py_None);
}
template <json::Value V>
Ref field_value(const std::optional<V>& v) {
    return v ? to_host(*v) : Ref::borrow(Py_None);
}
Ref field_value(const std::optional<double>& bound) {
    return bound_result(bound);
}
Ref field_value(const std::vector<bool>& flags) {
    return tuple_from(flags, [](bool b) { return bool_ref(b); });
}
template <class T>
Ref field_value(const std::vector<T>& items) {
    return tuple_from(items, [](const T& item) { return field_value(item); });
}
template <json::Value V>
Ref field_value(const std::vector<pr::DimColor<V>>& pairs) {
    return dim_colors_result(pairs);
}
template <json::Value V>
Ref field_value(const std::vector<pr::RefLine<V>>& lines) {
    return ref_lines_result(lines);
}
template <json::Value V>
Ref field_value(const std::vector<pr::SortPair<V>>& pairs) {
    return sort_result(pairs);
}

// One keyword argument of a record maker: the field of the parts `p`.
#define QP_ADD_FIELD(field, type, init) kw.add(field_value(p.field));

// The chart template's caller for one object.
class ChartMaker {
  public:
    using Item = Ref;
    using Chart = Ref;

    // mm and md: the master indexes, or null when there is none (no lookups at all).
    ChartMaker(const Call& call, RecordPaths& paths, PyObject* obj, PyObject* mm, PyObject* md)
        : call_(call), paths_(paths), names_(names(call)), obj_(obj), mm_(mm), md_(md) {}

    template <class V>
    std::optional<Ref> master_field(const V& key) {
        return master_first_field(names_, md_, key);
    }

    template <class V>
    std::optional<Ref> master_measure(const V& key) {
        Ref k = index_key(key);
        if (!mm_) return std::nullopt;
        return index_get(mm_, k.get());
    }

    Ref attr(const Ref& record, pr::MeasureAttr a) {
        const int n = a == pr::MeasureAttr::Expression ? kNameExpression
                      : a == pr::MeasureAttr::Label    ? kNameLabel
                                                       : kNameTitle;
        return Ref::checked(PyObject_GetAttr(record.get(), name(names_, n)));
    }

    bool truthy(const Ref& item) { return host::truthy(item.get()); }

    template <class V>
    Ref make_measure(const pr::MeasureParts<V, Ref>& p) {
        Kwargs kw(paths_, names_, kMeasureRecord, call_);
        QP_MEASURE_RECORD(QP_ADD_FIELD)
        return kw.make();
    }

    template <class V>
    Ref make_geo(const pr::GeoParts<V, Ref>& p) {
        Kwargs kw(paths_, names_, kGeoRecord, call_);
        QP_GEO_RECORD(QP_ADD_FIELD)
        return kw.make();
    }

    void read_qid() { qid_ = Ref::checked(PyObject_GetAttr(obj_, name(names_, kNameQid))); }
    // The object's qid once read_qid has read it, else null.
    PyObject* qid() const noexcept { return qid_.get(); }

    template <class V>
    Ref make_chart(const pr::ChartParts<V, Ref>& p) {
        Kwargs kw(paths_, names_, kChartRecord, call_);
        kw.add(qid_);
        QP_CHART_RECORD(QP_ADD_FIELD)
        return kw.make();
    }

  private:
    const Call& call_;
    RecordPaths& paths_;
    PyObject* names_;
    PyObject* obj_;
    PyObject* mm_;
    PyObject* md_;
    Ref qid_;
};

// Only the master-dimension lookups, for _filterpane_fields called by the host.
class DimensionLookup {
  public:
    using Item = Ref;
    DimensionLookup(const Call& call, PyObject* md) : names_(names(call)), md_(md) {}

    template <class V>
    std::optional<Ref> master_field(const V& key) {
        return master_first_field(names_, md_, key);
    }

  private:
    PyObject* names_;
    PyObject* md_;
};

// One object: its chart record, or None. mm and md are the indexes or null; decode(body)
// decodes the object's definition; paths are those of the entry-point call.
// pos: the object's position among the call's objects, or -1.
template <class Decode>
Ref chart_of(const Call& call, RecordPaths& paths, PyObject* obj, PyObject* mm, PyObject* md,
             std::int64_t pos, Decode&& decode) {
    Ref chart;
    decode([&](const auto& root) {
        ChartMaker maker(call, paths, obj, mm, md);
        try {
            if (auto c = pr::decode_chart(root, maker, text_services())) chart = std::move(*c);
        } catch (Error& e) {
            add_object_context(e, maker.qid(), pos);
            throw;
        }
    });
    return chart ? chart : Ref::borrow(Py_None);
}

// `index or {}`: null for a false-like index (then nothing is ever found).
PyObject* index_or_none(PyObject* index) {
    return truthy(index) ? index : nullptr;
}

// {record.qid: record} over an iterable of records, the last with a qid winning.
Ref index_by_qid(const Call& call, PyObject* records) {
    Ref index = Ref::checked(PyDict_New());
    Ref it = Ref::checked(PyObject_GetIter(records));
    PyObject* qid_name = name(names(call), kNameQid);
    while (Ref rec = Ref::steal(PyIter_Next(it.get()))) {
        if (PyErr_CheckSignals() < 0) throw_py();
        Ref qid = Ref::checked(PyObject_GetAttr(rec.get(), qid_name));
        if (PyDict_SetItem(index.get(), qid.get(), rec.get()) < 0) throw_py();
    }
    if (PyErr_Occurred()) throw_py();
    return index;
}

}  // namespace

void bind_chart_state(State& st) {
    Ref table = Ref::checked(PyTuple_New(kNameCount));
    for (int i = 0; i < kNameCount; ++i) {
        PyObject* s = PyUnicode_InternFromString(kNames[i]);
        if (!s) throw_py();
        PyTuple_SetItem(table.get(), i, s);  // steals
    }
    for (const RecordKind* kind : kRecordKinds) {
        Ref d = Ref::checked(PyDict_New());
        for (int i = kind->first; i < kind->first + kind->count; ++i)
            if (PyDict_SetItem(d.get(), name(table.get(), i), Py_None) < 0) throw_py();
        bind(st.*kind->keywords, std::move(d));
    }
    bind(st.names, std::move(table));
    bind(st.function_type, import_attr("types", "FunctionType"));
}

PyObject* parse_charts(const Call& call) {
    Ref mm = index_by_qid(call, call.arg(1));
    Ref md = index_by_qid(call, call.arg(2));
    PyObject* mm_index = PyDict_Size(mm.get()) ? mm.get() : nullptr;
    PyObject* md_index = PyDict_Size(md.get()) ? md.get() : nullptr;
    Ref out = Ref::checked(PyList_New(0));
    RecordPaths paths(call);
    ObjectStream objects(call, call.arg(0), pr::wants_chart_type);
    while (PyObject* obj = objects.next()) {
        Ref chart = chart_of(call, paths, obj, mm_index, md_index, objects.position(),
                             [&](auto&& body) { return objects.decode(body); });
        if (chart.get() != Py_None && PyList_Append(out.get(), chart.get()) < 0) throw_py();
    }
    return PyList_AsTuple(out.get());
}

PyObject* parse_chart(const Call& call) {
    PyObject* mm = index_or_none(call.arg(1));
    PyObject* md = index_or_none(call.arg(2));
    PyObject* obj = call.arg(0);
    RecordPaths paths(call);
    return chart_of(call, paths, obj, mm, md, -1,
                    [&](auto&& body) {
                        Ref definition =
                            Ref::checked(PyObject_GetAttr(obj, name(names(call), kNameDefinition)));
                        return decode_definition(call, definition.get(), body,
                                                 pr::wants_chart_type);
                    })
        .release();
}

PyObject* filterpane_fields(const Call& call) {
    const HostValue tree = HostValue::borrow(call.arg(0));
    DimensionLookup lookup(call, call.arg(1));
    const auto pairs = pr::filterpane_fields(tree, lookup);
    return tuple_from(pairs,
                      [](const auto& p) {
                          return tuple_of({host_of<HostValue>(p.field), to_host(p.title)});
                      })
        .release();
}

#undef QP_ADD_FIELD
#undef QP_COUNT

}  // namespace qp::host::panelread
