"""The tool's batch mode on a terminal: one progress line on stderr, cleared
before the summary."""

import os
import pty
import re
import subprocess

from conftest import write_bmp


def test_batch_mode_draws_one_progress_line_on_a_terminal(tmp_path, cli):
    inputs = [str(write_bmp(tmp_path / f"in-{i}.bmp", 12, 8, seed=i)) for i in range(3)]
    master, slave = pty.openpty()
    run = subprocess.Popen([cli, "emboss", "--jobs", "2", "--out-dir", str(tmp_path / "out"), *inputs],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal's other side has gone
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    assert run.wait(timeout=30) == 0
    assert run.stdout.read() == b""
    text = seen.decode()
    assert re.search(r"\r1/3  [0-9.]+ pictures/s", text), text
    # The line is cleared, and the summary stands alone on its own line.
    assert re.search(r"\r\x1b\[K3 written, 0 failed, 0 skipped in [0-9.]+ s\r\n$", text), repr(text)
