"""No entry point changes its inputs: every argument, deep-copied before the call, compares
equal to the copy afterwards, whether the call returns or fails."""

from __future__ import annotations

import copy
import json
import sys

import pytest

from entry_cases import entry_params, function, outcome, same


def snapshot(v):
    # records are frozen dataclasses; dicts, lists and their contents are copied all the way
    return copy.deepcopy(v)


@pytest.mark.parametrize("entry,calls", entry_params())
def test_inputs_are_never_changed(entry, calls):
    fn = function(entry)
    for args, kwargs in calls:
        before_args, before_kwargs = snapshot(args), snapshot(kwargs)
        outcome(fn, args, kwargs)
        assert same(args, before_args) and same(kwargs, before_kwargs), (entry, args)
        # the same holds for every container reached from the arguments, in key order too
        assert repr(args) == repr(before_args) and repr(kwargs) == repr(before_kwargs)


def test_general_returns_its_component_without_copying_or_changing_it():
    from entry_cases import PROP_BAR, function as fn

    try:
        general = fn("panelread._general")
    except ImportError:
        pytest.skip("panelread is not built")
    prop = copy.deepcopy(PROP_BAR)
    before = copy.deepcopy(prop)
    got = general(prop)
    assert got is prop["components"][1]
    assert prop == before


# A str's UTF-8 form, once made, stays on the str for its whole life: reading a definition must
# not leave one behind (sys.getsizeof counts it). An ASCII str is its own UTF-8 and is read in
# place; the others are copied for the call. Texts of every kind of storage: ASCII, Latin-1,
# BMP, astral, and a lone surrogate (which has no strict UTF-8 and goes to json.loads).
TEXT_KINDS = {
    "ascii": "a",
    "latin1": "\u00e9",
    "bmp": "\u20ac",
    "astral": "\U0001f600",
    "latin1+bmp": "\u00e9x\u20ac",
    "lone-surrogate": "\ud800",
    "surrogate-late": "\u00e9" * 40 + "\udfff",
}


def kind_objects(text, wrap=list):
    from orvane.tesset.qlik_pbi.qlik import objdefs

    kinds = ["barchart", "sheet", "listbox"]
    # several objects each; one over the size at which several are read together, and enough
    # text for the read-ahead to release the lock
    defs = [json.dumps({"qInfo": {"qType": kinds[i % 3]}, "title": text * (10 + 50_000 * (i == 4)),
                        "qMetaDef": {"title": text * 3}}, ensure_ascii=False) for i in range(6)]
    defs = [d.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass") for d in defs]
    return defs, wrap(objdefs.QlikObject(qid=str(i), definition_json=d) for i, d in enumerate(defs))


@pytest.mark.parametrize("text", TEXT_KINDS.values(), ids=TEXT_KINDS.keys())
@pytest.mark.parametrize("call", ["parse_charts", "parse_chart", "parse_sheets",
                                  "parse_charts-iter", "parse_sheets-tuple"])
def test_definition_strs_keep_their_size(text, call):
    from orvane.tesset.qlik_pbi.qlik import panelread as pr

    name, _, how = call.partition("-")
    wrap = {"": list, "iter": list, "tuple": tuple}[how]
    defs, objects = kind_objects(text, wrap)
    sizes = [sys.getsizeof(d) for d in defs]
    for _ in range(2):
        if name == "parse_chart":
            for o in objects:
                pr.parse_chart(o)
        elif how == "iter":
            getattr(pr, name)(iter(objects))
        else:
            getattr(pr, name)(objects)
    assert [sys.getsizeof(d) for d in defs] == sizes
