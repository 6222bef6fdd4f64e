#!/usr/bin/env python3
"""Times the steps of a migration run from its standard output, as it arrives.

Usage: migrate_paid_users ... | steps.py LOG JSON

Copies the output to LOG and writes JSON: {"marks": {"1": t, ..., "9": t, "end": t}, "eof": t},
the wall-clock time at which each step line "[N/9]" and the closing "=== 迁移完成 ===" first
appeared. A step line has no line end until its step is done, so the output is read in raw
chunks, not lines; a step lasts from its own line to the next one.
"""

import json
import os
import sys
import time

MARKS = [(str(n), f"[{n}/9]".encode()) for n in range(1, 10)]
MARKS.append(("end", "=== 迁移完成 ===".encode()))
LONGEST = max(len(text) for _, text in MARKS)


def main() -> int:
    log_path, json_path = sys.argv[1], sys.argv[2]
    seen = {}
    tail = b""
    with open(log_path, "wb") as log:
        while True:
            chunk = os.read(0, 1 << 16)
            now = time.time()
            if not chunk:
                break
            log.write(chunk)
            # The tail of the earlier chunks finds a mark that is split between two.
            searched = tail + chunk
            for name, text in MARKS:
                if name not in seen and text in searched:
                    seen[name] = now
            tail = searched[-LONGEST:]
    with open(json_path, "w", encoding="utf-8") as out:
        json.dump({"marks": seen, "eof": time.time()}, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
