"""The date format a Qlik load script declares."""

from typing import Optional

def script_date_format(qvstext: Optional[str]) -> Optional[str]: ...
