import pytest

import orvane_py


@pytest.fixture
def reg():
    return orvane_py.Registry()


@pytest.fixture
def roundtrip():
    """Converts a value to JSON and back through a method that hands its data
    back unchanged without a context."""
    r = orvane_py.Registry()
    r.register({"name": "Doc", "fields": {"a": "string"}})
    return lambda value: r.filter_writable_data("Doc", None, value)
