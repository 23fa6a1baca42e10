"""A soak, not a test: quill_gauge listens with notifications for SOAK_SECONDS (default 600) at 20
updates per second. Prints its RSS, open descriptors and threads at the start and the end, and the
number of lines. RSS must not grow."""

import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import measure  # noqa: E402


def snapshot(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return measure.rss_kib(pid), fds, threads


def main():
    seconds = int(os.environ.get("SOAK_SECONDS", "600"))
    signals = seconds * 20
    with tempfile.TemporaryDirectory() as work:
        bench = measure.Bench(work)
        try:
            bench.serve(100)
            listener = measure.Listener([measure.PROGRAM, "--notify"] + measure.SELECTION)
            # Settled after a few passes: the allocator has its working set.
            bench.command("burst 100")
            listener.lines(100)
            start = snapshot(listener.process.pid)
            sender = threading.Thread(target=bench.command, args=(f"spaced {signals} 50000",))
            sender.start()
            # The signals are spaced by at least 50 ms each, so they take a little longer than
            # `seconds`: the wait must not end first and take the bus down under the listener.
            listener.lines(signals, timeout=seconds * 1.5 + 60)
            sender.join()
            end = snapshot(listener.process.pid)
            lines = listener.taken
            listener.close()
        finally:
            bench.close()
    print(f"soak: {seconds} s at 20 updates/s with --notify: {lines} lines for {signals + 101} fetches")
    for label, (rss, fds, threads) in (("start", start), ("end", end)):
        print(f"  {label}: RSS {rss} KiB, {fds} open descriptors, {threads} threads")
    grew = end[0] > start[0] * 1.05 + 64
    print("  RSS " + ("GREW" if grew else "did not grow"))
    sys.exit(1 if grew or end[1:] != start[1:] or lines != signals + 101 else 0)


if __name__ == "__main__":
    main()
