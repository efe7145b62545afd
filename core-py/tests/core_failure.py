"""The one way the Python tests read a core failure."""
import pytest


def failure(call):
    """Runs `call`, which must raise RuntimeError; gives its text and code."""
    with pytest.raises(RuntimeError) as e:
        call()
    return str(e.value), getattr(e.value, "code", None)
