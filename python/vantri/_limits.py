"""Bounds on what one picture may cost.

A header may declare 23000x23000 pixels in a few hundred bytes, and the
library decodes what it is given: a server that takes files from strangers
bounds them here. The pixel count is read from the header (vantri.info's
probe) before anything is decoded.
"""

from __future__ import annotations

import numbers
from typing import Optional


def max_pixels(value: object) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"max_pixels must be an int or None, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"max_pixels must be >= 1, got {value}")
    return int(value)
