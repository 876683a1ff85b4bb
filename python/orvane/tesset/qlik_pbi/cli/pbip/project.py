"""Writing a Power BI project (PBIP) of one app: the report, the semantic model and MIGRATION.md.

The project is written into a fresh temporary folder inside the destination and moved into
place when it is complete, so that an interrupted run leaves no half project. File
and folder names come from :mod:`.names` only; no text of the app becomes a path.

Layout, in the destination folder DIR::

    <App>.pbip
    <App>.Report/        definition.pbir, .platform, definition/ (version, report, pages)
    <App>.SemanticModel/ written by the semantic model (definition.pbism, definition/*.tmdl)
    MIGRATION.md         what could not be carried over, object by object
"""

from __future__ import annotations

import json
import os
import re
import shutil
import tempfile
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Tuple

from ..appinput import AppInput, InputError
from .model import build_semantic_model, write_semantic_model
from .names import clean_text, display_text, safe_name
from .pbir import ReportPages, build_pages, schema_url

__all__ = ["ProjectResult", "write_project", "md_escape", "render_migration"]

_SURROGATE = re.compile("[\ud800-\udfff]")
_MD_SPECIAL = re.compile(r"([\\`*_{}\[\]()#+!|<>~&$])")
_UUID_NS = uuid.UUID("5b0e4d6c-2f8a-4c5e-9a51-7d2a5f0c1e33")


@dataclass
class ProjectResult:
    """What write_project wrote: the folder, the project's names and counts."""

    folder: Path
    name: str  # the <App> part of the file names
    display_name: str
    pbip: Path
    pages: int = 0
    visuals: int = 0
    charts: int = 0
    slicers: int = 0
    text_boxes: int = 0
    todo: int = 0
    files: List[str] = field(default_factory=list)  # relative paths, "/"-separated


def md_escape(value: Any) -> str:
    """App text for one line of Markdown: line breaks as spaces, every markup character escaped."""
    text = " ".join(clean_text(value).split())
    return _MD_SPECIAL.sub(r"\\\1", text)


def _json_text(data: Any) -> str:
    return _SURROGATE.sub("\ufffd", json.dumps(data, indent=2, ensure_ascii=False)) + "\n"


class _Writer:
    def __init__(self, root: Path) -> None:
        self.root = root
        self.files: List[str] = []

    def text(self, rel: str, text: str) -> None:
        path = self.root.joinpath(*rel.split("/"))
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(_SURROGATE.sub("\ufffd", text))
        self.files.append(rel)

    def json(self, rel: str, data: Any) -> None:
        self.text(rel, _json_text(data))


def _logical_id(kind: str, name: str) -> str:
    return str(uuid.uuid5(_UUID_NS, f"{kind}/{name}"))


def _write_report(w: _Writer, name: str, display: str, pages: ReportPages) -> None:
    base = f"{name}.Report"
    w.json(f"{base}/definition.pbir", {
        "$schema": schema_url("item/report/definitionProperties"),
        "version": "4.0",
        "datasetReference": {"byPath": {"path": f"../{name}.SemanticModel"}},
    })
    w.json(f"{base}/.platform", {
        "$schema": schema_url("gitIntegration/platformProperties"),
        "metadata": {"type": "Report", "displayName": display},
        "config": {"version": "2.0", "logicalId": _logical_id("Report", name)},
    })
    w.json(f"{base}/definition/version.json", {
        "$schema": schema_url("item/report/definition/versionMetadata"), "version": "2.0.0"})
    w.json(f"{base}/definition/report.json", {
        "$schema": schema_url("item/report/definition/report"), "themeCollection": {}})
    w.json(f"{base}/definition/pages/pages.json", {
        "$schema": schema_url("item/report/definition/pagesMetadata"),
        "pageOrder": [p.name for p in pages.pages],
        "activePageName": pages.pages[0].name,
    })
    for p in pages.pages:
        w.json(f"{base}/definition/pages/{p.name}/page.json", p.content)
        for v in p.visuals:
            w.json(f"{base}/definition/pages/{p.name}/visuals/{v.name}/visual.json", v.content)


def render_migration(display: str, report: Dict[str, Any], model: Any, pages: ReportPages) -> str:
    """MIGRATION.md: the to-do list of one project, object by object."""
    lines = [f"# Migration to-do: {md_escape(display)}", ""]
    lines.append(
        f"The report has {len(pages.pages)} page(s) with {pages.visuals} visual(s): {pages.charts} chart(s), "
        f"{pages.slicers} slicer(s) and {pages.text_boxes} text box(es) that hold the place of objects "
        f"Power BI has no visual for. The model has {len(model.measures)} measure(s): {model.translated} "
        f"translated, {model.untranslated} not. Work down the list below; tick an item when it is done.")
    lines.append("")

    by_page: Dict[str, List[Tuple[Any, str, List[str]]]] = {}
    where_of: Dict[str, str] = {}
    for t in pages.todo:
        where_of.setdefault(t.page, t.where)
        group = by_page.setdefault(t.page, [])
        for q, title, items in group:
            if q == t.qid and title == t.title:
                items.append(t.what)
                break
        else:
            group.append((t.qid, t.title, [t.what]))

    def obj_line(qid: Any, title: str) -> str:
        head = f"**{md_escape(title)}** " if title else ""
        return f"- {head}(Qlik id {md_escape(qid)})"

    lines += ["## Report", ""]
    if not pages.todo:
        lines += ["Nothing left to do in the report.", ""]
    for page in sorted(by_page, key=lambda k: k == ""):  # pages in order, then no page
        where = where_of[page]
        lines.append(f"### Sheet {md_escape(where)}" if page else "### Objects on no sheet")
        lines.append("")
        for qid, title, items in by_page[page]:
            lines.append(obj_line(qid, title))
            lines += [f"  - [ ] {md_escape(w)}" for w in items]
        lines.append("")

    lines += ["## Semantic model", ""]
    todo = list(getattr(model, "todo", []) or [])
    if not todo:
        lines += ["Nothing left to do in the model.", ""]
    for item in todo:
        detail = f": {md_escape(item.detail)}" if item.detail else ""
        lines.append(f"- [ ] **{md_escape(item.where)}**, {md_escape(item.what)}{detail}")
    if todo:
        lines.append("")

    problems = report.get("problems") or []
    failed = [n for n in report.get("not_carried_over") or [] if n.get("reason") in ("failed", "undecodable")]
    lines += ["## Read from the app with problems", ""]
    if not problems and not failed:
        lines += ["No problems.", ""]
    for p in problems:
        kind = f" ({md_escape(p['kind'])})" if p.get("kind") else ""
        where = f"Qlik id {md_escape(p.get('qid'))}" if p.get("qid") is not None else "the app"
        lines.append(f"- [ ] {where}, {md_escape(p.get('what'))}{kind}: {md_escape(p.get('message'))}")
    for n in failed:
        lines.append(f"- [ ] Qlik id {md_escape(n.get('qid'))} ({md_escape(n.get('type'))}): "
                     f"{'could not be read' if n.get('reason') == 'undecodable' else 'failed to decode'}: "
                     f"{md_escape(n.get('message'))}")
    return "\n".join(lines).rstrip("\n") + "\n"


def _remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    else:
        path.unlink()


def _place(tmp: Path, dest: Path, entries: List[str]) -> None:
    """Moves the finished entries of `tmp` into `dest`, replacing entries of the same names."""
    trash = Path(tempfile.mkdtemp(prefix=".qlik-pbi-old-", dir=dest))
    moved: List[str] = []
    placed: List[str] = []
    try:
        for e in entries:
            if os.path.lexists(dest / e):
                os.rename(dest / e, trash / e)
                moved.append(e)
            os.rename(tmp / e, dest / e)
            placed.append(e)
    except OSError:
        for e in placed:  # put back what was there before
            try:
                _remove(dest / e)
            except OSError:
                pass
        for e in moved:
            try:
                os.rename(trash / e, dest / e)
            except OSError:
                pass
        raise
    finally:
        shutil.rmtree(trash, ignore_errors=True)
    tmp.rmdir()


def write_project(app: AppInput, report: Dict[str, Any], dest: Path, force: bool) -> ProjectResult:
    """Writes the Power BI project of `app` (whose report is `report`) into the folder `dest`.

    `dest` may be missing (it is created) or empty; a folder that holds anything is refused
    with :class:`InputError` unless `force`, which replaces the project's own entries
    (`<App>.pbip`, `<App>.Report`, `<App>.SemanticModel`, `MIGRATION.md`) and leaves every
    other file alone.
    """
    dest = Path(dest)
    display = display_text(app.name, "app")
    name = safe_name(app.name, "app")
    if os.path.lexists(dest) and not dest.is_dir():
        raise InputError(f"{dest}: exists and is not a folder")
    if dest.is_dir() and not force:
        try:
            with os.scandir(dest) as it:
                busy = any(True for _ in it)
        except OSError as e:
            raise InputError(f"{dest}: cannot read the folder: {e.strerror or e}") from None
        if busy:
            raise InputError(f"{dest}: the folder is not empty (--force replaces the project in it)")

    model = build_semantic_model(app, report)
    pages = build_pages(report, model)
    entries = [f"{name}.pbip", f"{name}.Report", f"{name}.SemanticModel", "MIGRATION.md"]

    created = not dest.exists()
    try:
        dest.mkdir(parents=True, exist_ok=True)
        tmp = Path(tempfile.mkdtemp(prefix=".qlik-pbi-", dir=dest))
    except OSError as e:
        raise InputError(f"{dest}: cannot write: {e.strerror or e}") from None
    ok = False
    try:
        w = _Writer(tmp)
        w.json(entries[0], {
            "$schema": schema_url("pbip/pbipProperties"),
            "version": "1.0",
            "artifacts": [{"report": {"path": f"{name}.Report"}}],
            "settings": {"enableAutoRecovery": True},
        })
        _write_report(w, name, display, pages)
        model_dir = tmp / entries[2]
        model_dir.mkdir()
        write_semantic_model(model, model_dir, display)
        w.text("MIGRATION.md", render_migration(display, report, model, pages))
        files = list(w.files)
        files += sorted(f"{entries[2]}/{p.relative_to(model_dir).as_posix()}"
                        for p in model_dir.rglob("*") if p.is_file())
        _place(tmp, dest, entries)
        ok = True
    except OSError as e:
        raise InputError(f"{dest}: cannot write the project: {e.strerror or e}") from None
    finally:
        if tmp.exists():
            shutil.rmtree(tmp, ignore_errors=True)
        if created and not ok:
            try:
                dest.rmdir()
            except OSError:
                pass
    return ProjectResult(
        folder=dest, name=name, display_name=display, pbip=dest / entries[0], pages=len(pages.pages),
        visuals=pages.visuals, charts=pages.charts, slicers=pages.slicers, text_boxes=pages.text_boxes,
        todo=len(pages.todo) + len(model.todo), files=files)
