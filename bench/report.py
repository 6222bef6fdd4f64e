#!/usr/bin/env python3
"""The report of bench/run, from the files that it leaves in its output folder.

Usage:
  report.py DIR            the full report of one run, then its summary row
  report.py DIR DIR ...    one summary table with a row per run (e.g. scales 1, 10, 100)
  report.py --check-tool OUTPUT ROWS
                           exit 1 unless the statistics block of the tool's OUTPUT counts
                           the rows of ROWS (rows.tsv), table by table
"""

import json
import re
import statistics
import sys
from pathlib import Path

METHODS = {
    "a": "(a) migrate_paid_users -clean",
    "b": "(b) mariadb-dump --where ... | mariadb",
    "c": "(c) INSERT ... SELECT on the server",
    "d": "(d) the whole job on the server (c, then steps 8 and 9 set-wise)",
    "e": "(e) mydumper | myloader, 4 threads (dump + load, without the staging)",
}
STAGE = "(e)'s staging: INSERT ... SELECT into bench_stage, apart from (e)"
STEPS = ["4", "7", "8", "9"]
# The labels of the tool's statistics block and the tables they count.
STAT_LABELS = {
    "user": "user",
    "user_auth_methods": "user_auth_methods",
    "user_device": "user_device",
    "order": "order",
    "user_subscribe": "user_subscribe",
    "apple_iap": "apple_iap_transactions",
    "system_logs": "system_logs",
    "subscribe(全量)": "subscribe",
    "payment(全量)": "payment",
    "system(全量)": "system",
}


def read_rows(path):
    """rows.tsv: table, rows copied, bytes of those rows as text, rows in the source table."""
    rows = {}
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        table, copied, size, total = line.split("\t")
        rows[table] = (int(copied), int(size), int(total))
    return rows


def tool_counts(output):
    counts = {}
    for label, table in STAT_LABELS.items():
        found = re.search(r"^    " + re.escape(label) + r":\s+(\d+)$", output, re.M)
        if found:
            counts[table] = int(found.group(1))
    return counts


def check_tool(output_path, rows_path):
    counts = tool_counts(Path(output_path).read_text(encoding="utf-8", errors="replace"))
    expected = {table: copied for table, (copied, _, _) in read_rows(rows_path).items()}
    if counts != expected:
        print(f"the tool read other rows than expected: {counts} != {expected}", file=sys.stderr)
        return 1
    return 0


def parse_time_v(path):
    """User and system seconds and the peak resident set of /usr/bin/time -v."""
    text = Path(path).read_text(encoding="utf-8", errors="replace")

    def field(name):
        found = re.search(re.escape(name) + r": ([0-9.]+)", text)
        return float(found.group(1)) if found else float("nan")

    return {
        "user": field("User time (seconds)"),
        "sys": field("System time (seconds)"),
        "rss_kb": field("Maximum resident set size (kbytes)"),
    }


def step_seconds(path):
    marks = json.loads(Path(path).read_text(encoding="utf-8"))["marks"]
    order = [str(n) for n in range(1, 10)] + ["end"]
    seconds = {}
    for here, following in zip(order, order[1:]):
        if here in marks and following in marks:
            seconds[here] = marks[following] - marks[here]
    return seconds


def load(folder):
    folder = Path(folder)
    meta = json.loads((folder / "meta.json").read_text(encoding="utf-8"))
    rows = read_rows(folder / "rows.tsv")
    runs = {m: [] for m in METHODS}
    for line in (folder / "timings.jsonl").read_text(encoding="utf-8").splitlines():
        record = json.loads(line)
        if record["method"] == "a":
            record.update(parse_time_v(folder / f"a{record['run']}.time"))
            record["steps"] = step_seconds(folder / f"a{record['run']}.steps.json")
        runs[record["method"]].append(record)
    return meta, rows, runs


def median(values):
    values = [v for v in values if v == v]
    return statistics.median(values) if values else float("nan")


def ratio(a, b):
    return a / b if b == b and b else float("nan")


def summary(meta, rows, runs):
    copied = sum(c for c, _, _ in rows.values())
    size = sum(s for _, s, _ in rows.values())
    wall = {m: median(r["wall"] for r in runs[m]) for m in METHODS}
    # A run made before (e) existed has none: its cells read nan.
    stage = median(r["stage"] for r in runs["e"])
    tool = runs["a"]
    cpu = median(r["user"] + r["sys"] for r in tool)
    clients_cpu = median(r.get("clients_cpu", float("nan")) for r in runs["b"])
    rss = median(r["rss_kb"] * 1024 for r in tool)
    steps = {s: median(r["steps"].get(s, float("nan")) for r in tool) for s in STEPS}
    return {
        "copied": copied,
        "bytes": size,
        "wall": wall,
        "stage": stage,
        "cpu": cpu,
        "clients_cpu": clients_cpu,
        "rss": rss,
        "steps": steps,
        "link": link(meta),
    }


def link(meta):
    if not meta["delay_ms"]:
        return "127.0.0.1"
    rtt = f", rtt {meta['rtt_ms']} ms" if meta.get("rtt_ms") else ""
    return f"+{meta['delay_ms']} ms{rtt}"


def mb(size):
    return f"{size / 1e6:,.0f} MB"


def summary_header():
    return (
        "| scale | paying users | rows copied | link | (a) tool | (b) dump \\| load "
        "| (c) INSERT…SELECT | (d) job on the server | (e) mydumper \\| myloader "
        "| (e) staging | a/b | a/c | a/d | a/e | tool CPU "
        "| (b) clients' CPU | tool CPU / (b)'s | tool CPU / wall | peak RSS | RSS / row bytes "
        "| step 4 | step 7 | step 8 | step 9 |\n"
        "|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
        "---:|---:|---:|---:|---:|---:|---:|"
    )


def summary_row(meta, s):
    w = s["wall"]
    cells = [
        str(meta["scale"]),
        f"{meta['paid']:,}",
        f"{s['copied']:,}",
        s["link"],
        f"{w['a']:.1f} s",
        f"{w['b']:.1f} s",
        f"{w['c']:.1f} s",
        f"{w['d']:.1f} s",
        f"{w['e']:.1f} s",
        f"{s['stage']:.1f} s",
        f"{ratio(w['a'], w['b']):.2f}",
        f"{ratio(w['a'], w['c']):.2f}",
        f"{ratio(w['a'], w['d']):.2f}",
        f"{ratio(w['a'], w['e']):.2f}",
        f"{s['cpu']:.1f} s",
        f"{s['clients_cpu']:.1f} s",
        f"{ratio(s['cpu'], s['clients_cpu']):.2f}",
        f"{100 * s['cpu'] / w['a']:.0f} %",
        mb(s["rss"]),
        f"{s['rss'] / s['bytes']:.2f}",
    ] + [f"{s['steps'][k]:.1f} s" for k in STEPS]
    return "| " + " | ".join(cells) + " |"


def full_report(folder):
    meta, rows, runs = load(folder)
    s = summary(meta, rows, runs)
    w = s["wall"]
    out = []
    out.append(
        f"## Scale {meta['scale']}: {meta['source_users']:,} source users, "
        f"{meta['paid']:,} paying; link {s['link']}"
    )
    out.append("")
    out.append(
        f"MariaDB {meta['server']}, {meta['cores']} cores, buffer pool {meta['buffer_pool']}, "
        f"tool {meta['tool']}; {meta['repeat']} timings of each, alternated; "
        f"source generated in {meta['generate_seconds']:.1f} s."
    )
    out.append("")
    out.append("| table | rows copied | of rows in source | bytes as text |")
    out.append("|---|---:|---:|---:|")
    for table, (copied, size, total) in rows.items():
        out.append(f"| {table} | {copied:,} | {total:,} | {size:,} |")
    out.append(f"| all | {s['copied']:,} | | {s['bytes']:,} |")
    out.append("")
    out.append("| method | median | runs | rows copied / s |")
    out.append("|---|---:|---|---:|")
    for m, name in METHODS.items():
        walls = ", ".join(f"{r['wall']:.2f}" for r in runs[m])
        out.append(
            f"| {name.replace('|', chr(92) + '|')} | {w[m]:.2f} s | {walls} "
            f"| {ratio(s['copied'], w[m]):,.0f} |"
        )
    stages = ", ".join(f"{r['stage']:.2f}" for r in runs["e"])
    out.append(
        f"| {STAGE} | {s['stage']:.2f} s | {stages} | {ratio(s['copied'], s['stage']):,.0f} |"
    )
    out.append("")
    tool = runs["a"]
    out.append("| the tool | median | runs |")
    out.append("|---|---:|---|")

    def line(name, values, fmt):
        values = list(values)
        out.append(f"| {name} | {fmt(median(values))} | {', '.join(fmt(v) for v in values)} |")

    # The ratio of the medians, and beside it the ratio within each round.
    for other in "bcde":
        rounds = [a["wall"] / o["wall"] for a, o in zip(tool, runs[other])]
        out.append(
            f"| ratio a/{other} | {ratio(w['a'], w[other]):.2f} | "
            f"{', '.join(f'{v:.2f}' for v in rounds)} |"
        )
    line("CPU user + sys", (r["user"] + r["sys"] for r in tool), lambda v: f"{v:.2f} s")
    line("(b)'s dump and load clients: CPU user + sys",
         (r.get("clients_cpu", float("nan")) for r in runs["b"]), lambda v: f"{v:.2f} s")
    line("tool CPU / (b)'s clients' CPU",
         (ratio(a["user"] + a["sys"], b.get("clients_cpu", float("nan")))
          for a, b in zip(tool, runs["b"])), lambda v: f"{v:.2f}")
    line("CPU / wall", ((r["user"] + r["sys"]) / r["wall"] for r in tool),
         lambda v: f"{100 * v:.1f} %")
    line("peak RSS", (r["rss_kb"] * 1024 for r in tool), mb)
    line("peak RSS / row bytes", (r["rss_kb"] * 1024 / s["bytes"] for r in tool),
         lambda v: f"{v:.2f}")
    for step in [str(n) for n in range(1, 10)]:
        line(f"step {step}", (r["steps"].get(step, float("nan")) for r in tool),
             lambda v: f"{v:.2f} s")
    out.append("")
    out.append("Summary row:")
    out.append("")
    out.append(summary_header())
    out.append(summary_row(meta, s))
    return "\n".join(out)


def main(argv):
    if len(argv) == 4 and argv[1] == "--check-tool":
        return check_tool(argv[2], argv[3])
    if len(argv) == 2:
        print(full_report(argv[1]))
        return 0
    if len(argv) > 2:
        print(summary_header())
        for folder in argv[1:]:
            meta, rows, runs = load(folder)
            print(summary_row(meta, summary(meta, rows, runs)))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
