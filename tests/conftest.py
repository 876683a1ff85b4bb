import os
from pathlib import Path

import orvane.tesset.qlik_pbi as _pkg

# The folder that holds the installed `orvane` package (a site-packages folder or a staging
# folder of a developer build).
PACKAGE_ROOT = Path(_pkg.__file__).resolve().parents[3]


def mypy_env():
    """Environment for running mypy or stubtest on the installed package.

    mypy finds a package installed in site-packages by itself (and refuses a site-packages
    folder on MYPYPATH); a staging folder has to be named.
    """
    env = dict(os.environ)
    if PACKAGE_ROOT.name != "site-packages":
        env["MYPYPATH"] = str(PACKAGE_ROOT)
        env["PYTHONPATH"] = str(PACKAGE_ROOT)
    return env
