"""Small apps and a command-line runner shared by the command-line tests."""

from __future__ import annotations

import io
import json

from orvane.tesset.qlik_pbi.cli import run


def cli(*args, stderr=None):
    """(exit status, standard output, standard error) of `qlik-pbi args...`; `stderr` is the
    error stream to give it (a fresh StringIO by default)."""
    out, err = io.StringIO(), (stderr if stderr is not None else io.StringIO())
    rc = run([str(a) for a in args], stdout=out, stderr=err)
    return rc, out.getvalue(), err.getvalue()


def definition(qid, qtype, **props):
    return json.dumps({"qInfo": {"qId": qid, "qType": qtype}, **props})


def bar(qid, title="Sales", field="Region", expr="Sum(Sales)", **props):
    return definition(qid, "barchart", title=title, qHyperCubeDef={
        "qDimensions": [{"qDef": {"qFieldDefs": [field]}}],
        "qMeasures": [{"qDef": {"qDef": expr, "qLabel": "Sales"}}]}, **props)


def sheet(qid, title, cells, **props):
    return definition(qid, "sheet", qMetaDef={"title": title}, cells=[
        {"name": n, "col": c, "row": r, "colspan": cs, "rowspan": rs} for n, c, r, cs, rs in cells], **props)


def write_bundle(path, objects, **extra):
    data = {"name": "t", "objects": [{"qid": q, "definition_json": d} for q, d in objects], **extra}
    path.write_text(json.dumps(data), encoding="utf-8")
    return path
