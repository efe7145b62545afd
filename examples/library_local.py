"""The library story on the local evaluator: every planned command runs with
local_eval over collections the host keeps in memory.

    python examples/library_local.py

It prints the same lines as library_sql.py on each SQL engine."""

from __future__ import annotations

import contextlib
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

import orvane_py as ov

from library_host import load_registry, story

if TYPE_CHECKING:
    from orvane_py import Command, Document


class LocalExecutor:
    def __init__(self, reg: ov.Registry) -> None:
        self.reg = reg
        # Collection name -> documents: the whole store of a local source.
        self.collections: dict[str, list[Document]] = {}

    def run(self, command: Command) -> Any:
        reply = self.reg.local_eval(self.collections, command)
        # A write hands back the collection it wrote as a new list; the others
        # are the host's own objects, unchanged.
        for name in reply["changed"]:
            self.collections[name] = reply["collections"][name]
        return reply["result"]

    @contextlib.contextmanager
    def transaction(self) -> Iterator[None]:
        # Writes replace whole lists and never change them in place, so a
        # shallow copy is enough to go back to.
        saved = dict(self.collections)
        try:
            yield
        except BaseException:
            self.collections = saved
            raise


def main() -> None:
    reg = load_registry("local")
    story(reg, LocalExecutor(reg))


if __name__ == "__main__":
    main()
