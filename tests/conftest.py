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


try:
    from hypothesis import settings as _settings
except ImportError:  # hypothesis is a test dependency; tests that need it skip without it
    pass
else:
    # The test command runs the generated cases in a fixed order, so that a run is
    # reproducible; developers get fresh cases each run.
    _settings.register_profile("ci", derandomize=True, database=None, print_blob=True)
    if os.environ.get("QP_HYPOTHESIS_PROFILE"):
        _settings.load_profile(os.environ["QP_HYPOTHESIS_PROFILE"])
