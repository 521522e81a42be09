# The compiled engine (python/src/_vorn.cpp), to the type checker: its
# callers in this package convert and check every argument before the call.
from typing import Any

def __getattr__(name: str) -> Any: ...
