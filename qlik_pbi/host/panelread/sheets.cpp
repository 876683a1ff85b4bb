// parse_sheets and parse_sheet_cells: each definition decoded into a view (native or host)
// and read by the sheet template.
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "host/panelread/convert.hpp"
#include "host/panelread/decode.hpp"
#include "host/panelread/entries.hpp"
#include "host/panelread/objects.hpp"
#include "host/panelread/state.hpp"
#include "qlik/panelread/sheets.hpp"

namespace qp::host::panelread {
namespace {

namespace pr = qp::panelread;

// One cell entry kept for parse_sheet_cells.
struct CellEntry {
    Ref name;
    Ref placement;        // (col, row, colspan, rowspan)
    std::int64_t pos;     // in the sheet's "cells"
    std::int64_t object;  // the sheet's position among the objects
    Ref qid;              // of the sheet, as read for its record
};

Ref span_of(const std::optional<json::NativeValue>& v) {
    return v ? to_host(*v) : Ref::checked(PyLong_FromLong(1));
}
Ref span_of(const std::optional<HostValue>& v) {
    return v ? to_host(*v) : Ref::checked(PyLong_FromLong(1));
}

// A sheet decoded with the interpreter lock released, while its chunk was read ahead
// (ObjectStream): what read_sheet gave, or the failure that ended it.
struct PreparedSheet final : Prepared {
    std::optional<pr::Sheet<json::NativeValue>> sheet;
    std::optional<Error> error;
};

class SheetPreparer final : public Preparer {
  public:
    std::unique_ptr<Prepared> prepare(const json::NativeValue& root) override {
        auto out = std::make_unique<PreparedSheet>();
        try {
            out->sheet = pr::read_sheet(root);
        } catch (Error& e) {
            out->error.emplace(std::move(e));
        }
        return out;
    }
};

// The sheets of `objects` as a tuple; with `cells`, every cell entry too.
Ref read_sheets(const Call& call, PyObject* objects, std::vector<CellEntry>* cells) {
    Ref out = Ref::checked(PyList_New(0));
    SheetPreparer preparer;
    ObjectStream stream(call, objects, pr::wants_sheet_type, &preparer);
    while (PyObject* next = stream.next()) {
        Ref obj = Ref::borrow(next);
        const std::size_t first_cell = cells ? cells->size() : 0;
        Ref sheet_cells;
        Ref title;
        bool is_sheet = false;
        // The host values of a sheet read by read_sheet.
        const auto take = [&](const auto& sheet) {
            is_sheet = true;
            sheet_cells = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(sheet.cells.size())));
            Py_ssize_t i = 0;
            for (const auto& c : sheet.cells) {
                Ref name = to_host(c.name);
                Ref col = to_host(c.col);
                Ref row = to_host(c.row);
                Ref colspan = span_of(c.colspan);
                Ref rowspan = span_of(c.rowspan);
                if (cells) {
                    cells->push_back({name, tuple_of({col, row, colspan, rowspan}), c.pos,
                                      stream.position(), Ref()});
                }
                Ref entry = tuple_of({name, col, row, colspan, rowspan});
                PyTuple_SetItem(sheet_cells.get(), i++, entry.release());
            }
            if (sheet.title) title = to_host(*sheet.title);
        };
        // Failures name the object by its place: its qid is read later.
        const auto in_context = [&](auto&& read) {
            try {
                read();
            } catch (Error& e) {
                add_object_context(e, nullptr, stream.position());
                throw;
            }
        };
        const bool decoded = stream.decode(
            [&](const auto& root) {
                in_context([&] {
                    if (auto sheet = pr::read_sheet(root)) take(*sheet);
                });
            },
            [&](Prepared& p) {
                auto& prepared = static_cast<PreparedSheet&>(p);
                in_context([&] {
                    if (prepared.error) throw Error(*prepared.error);
                    if (prepared.sheet) take(*prepared.sheet);
                });
                return true;
            });
        if (!decoded || !is_sheet) continue;
        Ref qid = Ref::checked(PyObject_GetAttrString(obj.get(), "qid"));
        if (cells)
            for (std::size_t i = first_cell; i < cells->size(); ++i)
                (*cells)[i].qid = qid;
        if (!title) title = qid;
        PyObject* const values[] = {qid.get(), title.get(), sheet_cells.get()};
        static_assert(std::size(values) == std::size(kSheetFields));
        Ref kwargs = Ref::checked(PyDict_New());
        for (std::size_t i = 0; i < std::size(values); ++i)
            if (PyDict_SetItemString(kwargs.get(), kSheetFields[i], values[i]) < 0) throw_py();
        Ref empty = Ref::checked(PyTuple_New(0));
        Ref record = Ref::checked(call_host(state_of(call).qlik_sheet, empty.get(), kwargs.get()));
        if (PyList_Append(out.get(), record.get()) < 0) throw_py();
    }
    return Ref::checked(PyList_AsTuple(out.get()));
}

}  // namespace

PyObject* parse_sheets(const Call& call) {
    return read_sheets(call, call.arg(0), nullptr).release();
}

PyObject* parse_sheet_cells(const Call& call) {
    std::vector<CellEntry> cells;
    read_sheets(call, call.arg(0), &cells);
    Ref out = Ref::checked(PyDict_New());
    for (const CellEntry& c : cells) {
        const auto k = HostValue(c.name).kind();
        if (k == json::Kind::Array || k == json::Kind::Object) {
            Error e(ErrKind::Type, "unhashable type: '" + type_name(c.name.get()) + "'");
            add_outer_steps(e, PathStep("cells"), PathStep(c.pos), PathStep("name"));
            add_object_context(e, c.qid.get(), c.object);
            throw e;
        }
        if (PyDict_SetItem(out.get(), c.name.get(), c.placement.get()) < 0) throw_py();
    }
    return out.release();
}

}  // namespace qp::host::panelread
