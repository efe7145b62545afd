"""The quickstart runs to the end against its embedded SQLite database: its
reads, then the planned writes and the read-back after them."""
import os
import subprocess
import sys

QUICKSTART = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "quickstart.py")


def test_quickstart_runs_and_writes():
    done = subprocess.run([sys.executable, QUICKSTART], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "products_deleted ['p2']" in lines
    assert ("[{'_id': 'p1', 'price': 25.0, 'title': 'Lamp'}, {'_id': 'p3', 'price': None, 'title': 'Chair'}, "
            "{'_id': 'p4', 'price': 55.0, 'title': 'Shelf'}, {'_id': 'p5', 'price': 28.0, 'title': 'Stool'}]") in lines
    assert "[{'_id': 'p2', 'deletedAt': 1700000000, 'title': 'Desk'}]" in lines
