"""Expansion of variable references in Qlik expressions."""

from typing import AbstractSet, FrozenSet, Mapping, Optional

# The characters a variable name starts with: the ASCII letters and "_".
_IDENT_START: FrozenSet[str]
# The characters it continues with: _IDENT_START, the digits and ".".
_IDENT_CONT: FrozenSet[str]
# Passes run at depths 0 to _MAX_DEPTH (16).
_MAX_DEPTH: int

def expand_variables(
    expr: str,
    variables: Optional[Mapping[str, Optional[str]]],
    fields: AbstractSet[str],
    _depth: int = 0,
) -> str: ...
