"""A soak, not a test: quill_gauge listens with notifications for SOAK_SECONDS (default 600) at 20
updates per second. Prints its RSS, open descriptors and threads at the start and the end, the
number of lines and the CPU per update, and writes them to bench/soak-results.md. RSS must not
grow."""

import os
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(__file__))
import measure  # noqa: E402


def snapshot(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return measure.rss_kib(pid), fds, threads


def main():
    seconds = int(os.environ.get("SOAK_SECONDS", "600"))
    signals = seconds * 20
    # The first line, the settling burst and one pass per signal.
    fetches = signals + 101
    with tempfile.TemporaryDirectory() as work:
        bench = measure.Bench(work)
        try:
            bench.serve(100)
            listener = bench.listener([measure.PROGRAM, "--notify"] + measure.SELECTION)
            # Settled after a few passes: the allocator has its working set.
            bench.command("burst 100")
            listener.lines(100)
            start = snapshot(listener.process.pid)
            cpu_start = measure.run_time_seconds(listener.process.pid)
            bus_cpu_start = measure.run_time_seconds(bench.bus.pid)
            sender = threading.Thread(target=bench.command, args=(f"spaced {signals} 50000",))
            sender.start()
            # The signals are spaced by at least 50 ms each, so they take a little longer than
            # `seconds`: the wait must not end first and take the bus down under the listener.
            listener.lines(signals, timeout=seconds * 1.5 + 60)
            sender.join()
            end = snapshot(listener.process.pid)
            cpu = measure.run_time_seconds(listener.process.pid) - cpu_start
            bus_cpu = measure.run_time_seconds(bench.bus.pid) - bus_cpu_start
            lines = listener.taken
            listener.close()
        finally:
            bench.close()
    grew = end[0] > start[0] * 1.05 + 64
    report = [
        "# Soak",
        "",
        f"quill_gauge {' '.join(['--notify'] + measure.SELECTION)} --listen, {seconds} s at 20 "
        f"updates/s: {lines} lines for {fetches} fetches; "
        f"{cpu * 1e6 / signals:.0f} µs of CPU per update (dbus-daemon, for scale: "
        f"{bus_cpu * 1e6 / signals:.0f} µs).",
        "",
        "| | RSS | open descriptors | threads |",
        "|---|---|---|---|",
    ]
    for label, (rss, fds, threads) in (("start", start), ("end", end)):
        report.append(f"| {label} | {rss} KiB | {fds} | {threads} |")
    report += ["", "RSS " + ("GREW" if grew else "did not grow") + "."]
    print("\n".join(report))
    with open("bench/soak-results.md", "w") as f:
        f.write("\n".join(report) + "\n")
    sys.exit(1 if grew or end[1:] != start[1:] or lines != fetches else 0)


if __name__ == "__main__":
    main()
