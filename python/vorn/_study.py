"""Permutation studies (vornperm): bound once the study core is built."""

from __future__ import annotations

from typing import Any


class PermResult:
    """The fields of a vornperm result, as attributes."""


def permtest(Y: Any, X: Any, C: Any, geom: Any, **options: Any) -> PermResult:
    raise NotImplementedError("vorn.permtest needs the study core, not built yet.")


def merge(parts: Any) -> PermResult:
    raise NotImplementedError("vorn.merge needs the study core, not built yet.")
