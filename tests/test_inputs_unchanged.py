"""No entry point changes its inputs: every argument, deep-copied before the call, compares
equal to the copy afterwards, whether the call returns or fails."""

from __future__ import annotations

import copy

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
