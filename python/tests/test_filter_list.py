"""The package's filters are the C library's: the same names in the same
order, with the same parameter, as src/filters/filter_list.h lists them
(a C header the package cannot include, so it is read here)."""

import ctypes
import inspect
import re

import vantri
from vantri import _library

from conftest import SOURCE_TREE

# The C argument types after the two paths, by kind of parameter.
C_ARGUMENTS = {
    "NONE": [],
    "INT": [ctypes.c_int],
    "FLOAT": [ctypes.c_float],
    "WEIGHTS": [ctypes.POINTER(ctypes.c_float), ctypes.c_int],
}
CHECKS = {"INT": vantri._int, "FLOAT": vantri._float}


def listed_filters():
    text = (SOURCE_TREE / "src" / "filters" / "filter_list.h").read_text()
    entries = re.findall(r"^\s*X\((\w+),\s*(\w+),\s*(\w*)\)", text, re.MULTILINE)
    assert entries, "no filters found in filter_list.h"
    return entries


def test_the_package_has_the_listed_filters_in_order():
    names = [name for name, _, _ in listed_filters()]
    assert list(vantri.FILTERS) == names
    assert list(vantri.PARAMETERS) == names
    assert [s for s in _library.SIGNATURES if s.startswith("vantri_") and s[7:] in names] == [
        "vantri_" + n for n in names
    ]
    assert len(_library.SIGNATURES) == len(names) + 3  # and the library frame's three
    for name in names:
        assert name in vantri.__all__


def test_each_filter_takes_the_listed_parameter():
    for name, kind, parameter in listed_filters():
        assert kind in C_ARGUMENTS, f"{name}: kind {kind} unknown here"
        expected = [parameter] if parameter else []
        assert list(vantri.PARAMETERS[name]) == expected, name
        signature = inspect.signature(vantri.FILTERS[name]).parameters
        keywords = ["max_pixels", "format", "keep_metadata", "auto_orient"]
        assert list(signature) == ["src", "dst", *expected, *keywords], name
        assert signature["dst"].default is None, name
        for keyword in keywords:
            assert signature[keyword].kind is inspect.Parameter.KEYWORD_ONLY, (name, keyword)
        if kind in CHECKS:
            assert vantri.PARAMETERS[name][parameter] is CHECKS[kind], name
        argtypes, restype = _library.SIGNATURES["vantri_" + name]
        assert argtypes == [ctypes.c_char_p, ctypes.c_char_p, *C_ARGUMENTS[kind]], name
        assert restype is ctypes.c_int, name
