"""qlik-pbi: the migration report of a Qlik Sense app, as text, JSON or one HTML page."""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import IO, TYPE_CHECKING, Any, List, Optional, Sequence

if TYPE_CHECKING:
    from typing import NoReturn

from .appinput import InputError, load_app

__all__ = ["main"]

EXIT_OK, EXIT_FAILED_OBJECTS, EXIT_USAGE = 0, 1, 2
PROGRESS_THRESHOLD = 300  # objects; smaller apps are read before anyone would wait

_DESCRIPTION = """\
Reads a Qlik Sense app export and reports what carries over to Power BI: the sheets in their
order with the grid and the charts placed on each (type, title, dimensions, measures with their
expanded expressions and Power BI formats, and the presentation options to set by hand), the
objects that are not carried over and why, and a summary.

The input is either a folder in the layout of an unbuild export (config.yml, objects/*.json,
dimensions.json, measures.json, variables.json, script.qvs) or one JSON app bundle file.
Without an input, the bundled sample app is reported."""

_EPILOG = """\
examples:
  qlik-pbi                               report on the bundled sample app
  qlik-pbi path/to/unbuild-folder        text report of an unbuild folder
  qlik-pbi app.json --json > report.json machine-readable report of a bundle
  qlik-pbi app.json --html report.html   also write a self-contained HTML page
  qlik-pbi app.json --pbip out/          also write a Power BI project into out/
  python -m orvane.tesset.qlik_pbi app.json

exit status: 0 all went well, 1 some objects failed to decode (they are listed),
2 usage or input error."""


class _ParserExit(Exception):
    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


class _Parser(argparse.ArgumentParser):
    """An argument parser that writes to the given streams and returns instead of exiting."""

    def __init__(self, out: IO[str], err: IO[str], **kwargs: object) -> None:
        super().__init__(**kwargs)  # type: ignore[arg-type]
        self._out, self._err = out, err

    def _print_message(self, message: str, file: Any = None) -> None:
        if message:
            (self._err if file is sys.stderr else self._out).write(message)

    def exit(self, status: int = 0, message: Optional[str] = None) -> "NoReturn":
        if message:
            self._err.write(message)
        raise _ParserExit(status)

    def error(self, message: str) -> "NoReturn":
        self.exit(EXIT_USAGE, f"{self.prog}: {message} (see {self.prog} --help)\n")


def _parser(out: IO[str], err: IO[str]) -> argparse.ArgumentParser:
    p = _Parser(
        out,
        err,
        prog="qlik-pbi",
        description=_DESCRIPTION,
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("input", nargs="?", help="an unbuild folder or a JSON app bundle (default: the sample app)")
    p.add_argument("--json", action="store_true", help="print the report as JSON (schema in docs/cli.md)")
    p.add_argument("--html", metavar="FILE", help="also write the report as one self-contained HTML page to FILE ('-' for standard output)")
    p.add_argument("--pbip", metavar="DIR", help="also write a Power BI project (PBIP) of the app into the folder DIR")
    p.add_argument("--force", action="store_true", help="with --pbip: write into DIR even when it is not empty")
    p.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    return p


def _version() -> str:
    from .. import __version__

    return __version__


class _ProgressLine:
    """One line on stderr, rewritten in place, for apps large enough to make someone wait."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream
        self.shown = False

    def __call__(self, done: int, total: int) -> None:
        if total <= PROGRESS_THRESHOLD:
            return
        self.stream.write(f"\rqlik-pbi: decoding objects {done}/{total}")
        self.stream.flush()
        self.shown = True

    def close(self) -> None:
        if self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()


def _configure(stream: IO[str]) -> None:
    # app texts may hold lone surrogates; they are shown escaped rather than failing the output
    reconfigure = getattr(stream, "reconfigure", None)
    if reconfigure is not None:
        try:
            reconfigure(errors="backslashreplace")
        except (ValueError, OSError):
            pass


def _write_file(path: str, text: str) -> None:
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        with open(tmp, "w", encoding="utf-8", errors="backslashreplace", newline="\n") as f:
            f.write(text)
        os.replace(tmp, path)
    except OSError as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise InputError(f"{path}: cannot write: {e.strerror or e}") from None


def run(argv: Optional[Sequence[str]] = None, stdout: Optional[IO[str]] = None, stderr: Optional[IO[str]] = None) -> int:
    out = stdout if stdout is not None else sys.stdout
    err = stderr if stderr is not None else sys.stderr
    try:
        args = _parser(out, err).parse_args(argv)
    except _ParserExit as e:
        return e.status
    try:
        app = load_app(args.input)
    except InputError as e:
        err.write(f"qlik-pbi: {e}\n")
        return EXIT_USAGE

    from .report import build_report

    progress = _ProgressLine(err) if err.isatty() else None
    try:
        report = build_report(app, progress)
    except ImportError as e:
        err.write(f"qlik-pbi: the package is not installed completely: {e}\n")
        return EXIT_USAGE
    finally:
        if progress is not None:
            progress.close()

    try:
        if args.pbip is not None:
            from pathlib import Path

            from .pbip.project import write_project

            made = write_project(app, report, Path(args.pbip), args.force)
            err.write(f"qlik-pbi: wrote {made.pbip} ({made.pages} pages, {made.visuals} visuals; "
                      f"{made.todo} to-do items in MIGRATION.md)\n")
        if args.html is not None:
            from .htmlout import render_html

            page = render_html(report)
            if args.html == "-":
                out.write(page)
            else:
                _write_file(args.html, page)
        if args.html != "-":
            if args.json:
                json.dump(report, out, indent=2)
                out.write("\n")
            else:
                from .textout import render_text

                out.write(render_text(report))
        out.flush()
    except InputError as e:
        err.write(f"qlik-pbi: {e}\n")
        return EXIT_USAGE
    return EXIT_FAILED_OBJECTS if report["summary"]["failed"] else EXIT_OK


def main(argv: Optional[List[str]] = None) -> int:
    """The console script: runs the command line and exits with its status."""
    _configure(sys.stdout)
    _configure(sys.stderr)
    try:
        code = run(argv)
    except KeyboardInterrupt:
        sys.stderr.write("\n")
        code = 130
    except BrokenPipeError:
        # the reader went away (qlik-pbi | head): nothing left to say
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        code = EXIT_OK
    sys.exit(code)
