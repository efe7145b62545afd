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


@pytest.fixture
def read_back():
    """Converts a value to JSON and back as a document read back from the
    host's store, which only passes through (the items of strip_query)."""
    r = orvane_py.Registry()
    return lambda value: r.strip_query(None, [value])["items"][0]


# ---------------------------------------------------------------- SQL engines
# Every SQL test takes `engine` and so runs once on each of SQLite,
# PostgreSQL and MariaDB, with a fresh namespace for its tables.

import sql_harness  # noqa: E402


@pytest.fixture(params=sql_harness.ENGINES)
def engine(request):
    eng = sql_harness.opened(lambda: sql_harness.open_engine(request.param))
    try:
        yield eng
    finally:
        eng.close()


@pytest.fixture(scope="session", autouse=True)
def _close_sql_servers():
    yield
    sql_harness.close_servers()
