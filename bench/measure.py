"""Measures quill_gauge against the lean C clients (the floor on one thread, and the two-thread floor
of quill_gauge's own design) on a private dbus-daemon and writes bench/results.md. Run through
bench/run, which builds what this needs."""

import os
import platform
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BUILD = os.environ.get("BENCH_BUILD", "build")
PROGRAM = f"{BUILD}/quill_gauge"
FLOOR = f"{BUILD}/lean_client"
THREADS = f"{BUILD}/lean_client_threads"
SERVICE = f"{BUILD}/bench_service"
SELECTION = ["-n", "tolem", "-n", "bérluzaux"]
NAME = "org.brenlow.ElectionQuillGauger"
PATH = "/org/brenlow/ElectionQuillGauger"
# The tests' private buses have the same policy.
POLICY = os.path.abspath("tests/bus-policy.conf")

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir={work}</listen>
  <servicedir>{work}/services</servicedir>
  <auth>EXTERNAL</auth>
  <limit name="max_message_size">134217728</limit>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <include>{policy}</include>
</busconfig>
"""


class Bench:
    def __init__(self, work):
        os.mkdir(f"{work}/services")
        with open(f"{work}/bus.conf", "w") as conf:
            conf.write(BUS_CONF.format(work=work, policy=POLICY))
        self.bus = subprocess.Popen(
            ["dbus-daemon", f"--config-file={work}/bus.conf", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, text=True)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        os.environ.pop("XDG_RUNTIME_DIR", None)
        self.service = None

    def close(self):
        self.stop_service()
        self.bus.terminate()
        self.bus.wait()

    def serve(self, n):
        self.stop_service()
        self.service = subprocess.Popen([SERVICE, str(n)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        if self.service.stdout.readline().strip() != "ready":
            sys.exit("bench_service did not start")

    def stop_service(self):
        if self.service:
            self.service.stdin.close()
            self.service.wait()
            self.service = None

    def subscribers(self):
        """How many connections the bus holds a CountsUpdated match rule for."""
        rules = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats.GetAllMatchRules"],
            capture_output=True, text=True, check=True).stdout
        return rules.count("member='CountsUpdated'")

    def wait_subscribers(self, k):
        deadline = time.monotonic() + 30
        while (got := self.subscribers()) != k:
            if time.monotonic() > deadline:
                sys.exit(f"{got} listeners subscribed to CountsUpdated, not {k}")
            time.sleep(0.01)

    def listener(self, argv):
        """Starts a listener once the one before has left the bus, and returns it once it has
        subscribed and made one pass: the program subscribes after its first line, and a signal
        sent before that would never be seen. What it sets up after subscribing (the watch of its
        reader, of the service's owner) is done by the end of that pass, so that what is measured
        from here on is passes alone."""
        self.wait_subscribers(0)
        listener = Listener(argv)
        self.wait_subscribers(1)
        self.command("burst 1")
        listener.lines(1)
        return listener

    def command(self, line):
        """Sends a command to the service; returns what it printed before "sent"."""
        self.service.stdin.write(line + "\n")
        self.service.stdin.flush()
        out = []
        while (got := self.service.stdout.readline().strip()) != "sent":
            out.append(got)
        return out


def run_once(argv):
    """Runs argv to its end; returns (wall seconds, peak RSS in KiB, minor page faults)."""
    start = time.perf_counter()
    done = subprocess.run([f"{BUILD}/peak_rss"] + argv, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{argv} failed")
    faults, peak = done.stderr.split()[-2:]
    return wall, int(peak), int(faults)


def instructions(argv):
    """Instructions of the whole run, all threads, counted by callgrind."""
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))


def spread(values, unit=1.0, digits=1):
    m = statistics.median(values)
    return f"{m * unit:.{digits}f} ({min(values) * unit:.{digits}f}–{max(values) * unit:.{digits}f})"


def ratio(values, a, b):
    """The median of the rounds' own ratios of `a` to `b`, from `values`, each label's figures in
    the order of the rounds."""
    return statistics.median(x / y for x, y in zip(values[a], values[b]))


def turned(variants, turn):
    """`variants` in the order of round `turn`: each round starts one further on, so that no
    variant always runs first."""
    first = turn % len(variants)
    return variants[first:] + variants[:first]


class Results:
    def __init__(self):
        self.sections = []
        self.goals = []

    def table(self, title, header, rows, note=None):
        text = [f"## {title}", ""]
        if note:
            text += [note, ""]
        text.append("| " + " | ".join(header) + " |")
        text.append("|" + "---|" * len(header))
        text += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
        self.sections.append("\n".join(text))

    def figure(self, what, value):
        """A measure shown beside the floor, with no goal to pass."""
        self.goals.append((what, f"{value:.2f}", "none", "measured"))

    def goal(self, what, value, limit, at_most=True):
        # Judged as shown, at two decimals: below that the runs vary.
        shown = round(value, 2)
        met = shown <= limit if at_most else shown >= limit
        bound = "≤" if at_most else "≥"
        self.goals.append((what, f"{value:.2f}", f"{bound} {limit}", "met" if met else "MISSED"))


def one_shot(bench, results, pairs):
    rows, rss_rows = [], []
    for n, count in pairs:
        bench.serve(n)
        for label, args in (("plain", []), ("-n tolem -n bérluzaux", SELECTION)):
            walls = {FLOOR: [], PROGRAM: []}
            rss = {FLOOR: [], PROGRAM: []}
            faults = {FLOOR: [], PROGRAM: []}
            for _ in range(count):
                # Interleaved, so that the machine's drift hits both alike.
                for program in (FLOOR, PROGRAM):
                    wall, peak, minor = run_once([program] + args)
                    walls[program].append(wall)
                    rss[program].append(peak)
                    faults[program].append(minor)
            floor_i = instructions([FLOOR] + args)
            program_i = instructions([PROGRAM] + args)
            wall_ratio = statistics.median(walls[PROGRAM]) / statistics.median(walls[FLOOR])
            i_ratio = program_i / floor_i
            rows.append([f"{n:,}".replace(",", " "), label, spread(walls[FLOOR], 1e3, 2),
                         spread(walls[PROGRAM], 1e3, 2), f"{wall_ratio:.2f}",
                         f"{floor_i / 1e6:.2f} M", f"{program_i / 1e6:.2f} M", f"{i_ratio:.2f}"])
            rss_ratio = statistics.median(rss[PROGRAM]) / statistics.median(rss[FLOOR])
            fault_ratio = statistics.median(faults[PROGRAM]) / statistics.median(faults[FLOOR])
            rss_rows.append([f"{n:,}".replace(",", " "), label,
                             f"{statistics.median(rss[FLOOR]) / 1024:.1f} MB",
                             f"{statistics.median(rss[PROGRAM]) / 1024:.1f} MB", f"{rss_ratio:.2f}",
                             f"{statistics.median(faults[FLOOR]):.0f}",
                             f"{statistics.median(faults[PROGRAM]):.0f}", f"{fault_ratio:.2f}"])
            if n == 10:
                results.goal(f"one-shot instructions, N = 10, {label}", i_ratio, 1.15)
                if args:
                    results.figure(f"one-shot wall, N = 10, {label}", wall_ratio)
            if n == 10000 and not args:
                results.goal("one-shot instructions, N = 10 000", i_ratio, 1.3)
            if n == 200000 and not args:
                results.goal("one-shot wall, N = 200 000", wall_ratio, 1.2)
                results.goal("minor page faults, N = 200 000", fault_ratio, 1.3)
                results.goal("peak RSS, N = 200 000", rss_ratio, 1.0)
    results.table("One-shot runs", ["N", "command line", "floor wall ms", "quill_gauge wall ms",
                                    "ratio", "floor instr.", "quill_gauge instr.", "ratio"], rows,
                  "Wall times: median (min–max) of interleaved pairs; instructions: callgrind, all "
                  "threads, the whole process.")
    results.table("Peak RSS and minor page faults of one-shot runs",
                  ["N", "command line", "floor RSS", "quill_gauge RSS", "ratio", "floor faults",
                   "quill_gauge faults", "ratio"], rss_rows, "Medians of the interleaved runs.")


def peers(bench, results):
    bench.serve(10000)
    commands = {
        "lean client (floor)": [FLOOR],
        "quill_gauge": [PROGRAM],
        "busctl --user call": ["/usr/bin/busctl", "--user", "call", NAME, PATH, NAME, "GetCounts"],
        "gdbus call --session": ["/usr/bin/gdbus", "call", "--session", "--dest", NAME,
                                 "--object-path", PATH, "--method", f"{NAME}.GetCounts"],
        "dbus-send --print-reply": ["/usr/bin/dbus-send", "--session", "--print-reply",
                                    f"--dest={NAME}", PATH, f"{NAME}.GetCounts"],
    }
    walls = {label: [] for label in commands}
    for _ in range(10):
        for label, argv in commands.items():
            walls[label].append(run_once(argv)[0])
    floor = statistics.median(walls["lean client (floor)"])
    rows = []
    for label, argv in commands.items():
        i = instructions(argv)
        rows.append([label, spread(walls[label], 1e3, 1),
                     f"{statistics.median(walls[label]) / floor:.2f}", f"{i / 1e6:.1f} M"])
    results.table("Peers at N = 10 000 (one call, no selection)",
                  ["command", "wall ms", "ratio to the floor", "instructions"], rows,
                  "The peers print the whole reply in their own formats; they neither select nor "
                  "sort.")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_time_seconds(pid):
    """Time on a CPU of all the process's threads, from the scheduler's exact count: the 10 ms
    ticks of cpu_seconds are biased for a process that wakes briefly on timer ticks."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total / 1e9


def context_switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        for line in open(f"/proc/{pid}/task/{task}/status"):
            if "ctxt_switches" in line:
                total += int(line.split()[1])
    return total


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class Listener:
    """A listening client whose lines a thread reads and stamps as they arrive."""

    def __init__(self, argv):
        self.process = subprocess.Popen(argv + ["--listen"], stdout=subprocess.PIPE)
        self.stamps = []
        self.taken = 0
        self.ended = False
        self.arrived = threading.Condition()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.lines(1)

    def read(self):
        fd = self.process.stdout.fileno()
        while chunk := os.read(fd, 1 << 20):
            now = time.monotonic_ns()
            with self.arrived:
                self.stamps += [now] * chunk.count(b"\n")
                self.arrived.notify_all()
        with self.arrived:
            self.ended = True
            self.arrived.notify_all()

    def lines(self, k, timeout=600):
        """Waits until k more lines than before have arrived; returns their arrival times. Ends
        the run when they take longer than timeout seconds."""
        with self.arrived:
            start = self.taken
            arrived = self.arrived.wait_for(
                lambda: len(self.stamps) >= start + k or self.ended, timeout=timeout)
            if len(self.stamps) < start + k:
                why = "ended" if arrived else f"was still running after {timeout} s"
                sys.exit(f"the listener printed {len(self.stamps) - start} of {k} lines and {why}")
            self.taken = start + k
            return self.stamps[start:start + k]

    def close(self):
        self.process.terminate()
        self.process.wait()
        self.reader.join()


def listen(bench, results, rounds):
    """Each listener takes a burst of 10 000 signals, `rounds` times, interleaved with the others,
    in an order that turns each round; a ratio is the median of the rounds' own ratios, so that
    what drifts over the run cancels out."""
    variants = (("floor", [FLOOR]), ("two-thread floor", [THREADS]), ("quill_gauge", [PROGRAM]),
                ("quill_gauge -n tolem -n bérluzaux", [PROGRAM] + SELECTION))
    rows = []
    for n in (10, 1000):
        bench.serve(n)
        rates, cpus, wakes = ({label: [] for label, _ in variants} for _ in range(3))
        for turn in range(rounds):
            for label, argv in turned(variants, turn):
                listener = bench.listener(argv)
                k = 10000
                cpu_before = run_time_seconds(listener.process.pid)
                switches_before = context_switches(listener.process.pid)
                start = time.monotonic()
                bench.command(f"burst {k}")
                listener.lines(k)
                elapsed = time.monotonic() - start
                cpus[label].append((run_time_seconds(listener.process.pid) - cpu_before) / k)
                wakes[label].append((context_switches(listener.process.pid) - switches_before) / k)
                rates[label].append(k / elapsed)
                listener.close()
        rows += [[n, label, spread(rates[label], digits=0), spread(cpus[label], 1e6, 0) + " µs",
                  f"{ratio(cpus, label, 'floor'):.2f}",
                  f"{ratio(cpus, label, 'two-thread floor'):.2f}",
                  spread(wakes[label], digits=2),
                  f"{ratio(wakes, label, 'two-thread floor'):.2f}"]
                 for label, _ in variants]
        if n == 10:
            results.figure(f"listen throughput, N = {n}", ratio(rates, "quill_gauge", "floor"))
        else:
            results.goal(f"listen throughput, N = {n}", ratio(rates, "quill_gauge", "floor"), 0.9,
                         at_most=False)
        results.figure(f"listen throughput / two-thread floor, N = {n}",
                       ratio(rates, "quill_gauge", "two-thread floor"))
        results.goal(f"listen CPU per pass, N = {n}", ratio(cpus, "quill_gauge", "floor"), 1.3)
        results.goal(f"listen CPU per pass / two-thread floor, N = {n}",
                     ratio(cpus, "quill_gauge", "two-thread floor"), 1.0)
        results.figure(f"listen context switches per pass / two-thread floor, N = {n}",
                       ratio(wakes, "quill_gauge", "two-thread floor"))
        results.goal(f"listen CPU per pass with the selection / plain, N = {n}",
                     ratio(cpus, "quill_gauge -n tolem -n bérluzaux", "quill_gauge"), 1.1)
    results.table("Listen: a burst of 10 000 signals",
                  ["N", "listener", "passes/s", "listener CPU per pass", "CPU / floor",
                   "CPU / two-thread floor", "context switches per pass",
                   "switches / two-thread floor"], rows,
                  f"Median (min–max) of {rounds} interleaved rounds, in an order that turns each "
                  "round, and the medians of the rounds' ratios. "
                  "CPU per pass and context switches per pass are those of all the listener's "
                  "threads over the burst, CPU from the scheduler's own count "
                  "(/proc/PID/task/*/schedstat). The two-thread floor (bench/lean_client_threads.c) "
                  "has quill_gauge's threads: a worker runs sd-event and does all bus I/O, and the "
                  "main thread hands it one request at a time and waits.")


def syscalls(bench, results, rounds):
    """System calls per pass of each listener, all threads, counted by strace -c while it takes
    200 signals 5 ms apart: one pass per signal, none batched."""
    variants = (("floor", [FLOOR]), ("two-thread floor", [THREADS]), ("quill_gauge", [PROGRAM]))
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for n in (10, 1000):
            bench.serve(n)
            counts = {label: [] for label, _ in variants}
            for _ in range(rounds):
                for label, argv in variants:
                    listener = bench.listener(argv)
                    out = f"{work}/strace"
                    tracer = subprocess.Popen(
                        ["strace", "-f", "-c", "-o", out, "-p", str(listener.process.pid)],
                        stderr=subprocess.PIPE, text=True)
                    # One line once every thread is attached.
                    while "attached" not in (line := tracer.stderr.readline()):
                        if not line:
                            sys.exit("strace could not attach to the listener")
                    sent = bench.command("spaced 200 5000")
                    listener.lines(len(sent))
                    tracer.send_signal(signal.SIGINT)
                    tracer.wait()
                    listener.close()
                    total = next(l for l in open(out).read().splitlines() if l.endswith(" total"))
                    counts[label].append(int(total.split()[3]) / len(sent))
            calls = {label: statistics.median(counts[label]) for label, _ in variants}
            rows += [[n, label, f"{calls[label]:.1f}", f"{calls[label] / calls['floor']:.2f}",
                      f"{calls[label] / calls['two-thread floor']:.2f}"] for label, _ in variants]
            results.goal(f"listen syscalls per pass / two-thread floor, N = {n}",
                         calls["quill_gauge"] / calls["two-thread floor"], 1.0)
    results.table("Listen: system calls per pass", ["N", "listener", "syscalls per pass",
                                                    "/ floor", "/ two-thread floor"], rows,
                  f"All threads, counted by strace -f -c over 200 signals 5 ms apart; the median of "
                  f"{rounds} interleaved rounds.")


def listen_instructions(bench, results):
    """Instructions per pass of each listener, all threads, counted by callgrind over 200 signals
    20 ms apart, from the first line on: the measure of a pass that the machine's load leaves
    alone."""
    variants = (("floor", [FLOOR]), ("two-thread floor", [THREADS]), ("quill_gauge", [PROGRAM]))
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for n in (10, 1000):
            bench.serve(n)
            per_pass = {}
            for label, argv in variants:
                out = f"{work}/{label.replace(' ', '-')}-{n}"
                listener = bench.listener(["valgrind", "--tool=callgrind",
                                           f"--callgrind-out-file={out}"] + argv)
                pid = str(listener.process.pid)
                subprocess.run(["callgrind_control", "--zero", pid], capture_output=True, check=True)
                sent = bench.command("spaced 200 20000")
                listener.lines(len(sent))
                subprocess.run(["callgrind_control", "--dump", pid], capture_output=True, check=True)
                listener.close()
                total = re.search(r"^(?:totals|summary): (\d+)", open(f"{out}.1").read(), re.M)
                per_pass[label] = int(total.group(1)) / len(sent)
            rows += [[n, label, f"{per_pass[label] / 1e3:.0f} k",
                      f"{per_pass[label] / per_pass['floor']:.2f}",
                      f"{per_pass[label] / per_pass['two-thread floor']:.2f}"]
                     for label, _ in variants]
            results.figure(f"listen instructions per pass / two-thread floor, N = {n}",
                           per_pass["quill_gauge"] / per_pass["two-thread floor"])
    results.table("Listen: instructions per pass", ["N", "listener", "instructions per pass",
                                                    "/ floor", "/ two-thread floor"], rows,
                  "All threads, counted by callgrind over 200 signals 20 ms apart after the first "
                  "line.")


def latency(bench, results, rounds):
    """500 signals 5 ms apart to each listener, `rounds` times, interleaved in an order that turns
    each round. A ratio is the median of the rounds' own ratios of their median delays; the table
    gives the delays of all rounds pooled."""
    variants = (("floor", [FLOOR]), ("two-thread floor", [THREADS]), ("quill_gauge", [PROGRAM]))
    rows = []
    for n in (10, 1000):
        bench.serve(n)
        delays = {label: [] for label, _ in variants}
        medians = {label: [] for label, _ in variants}
        for turn in range(rounds):
            for label, argv in turned(variants, turn):
                listener = bench.listener(argv)
                sent = [int(t) for t in bench.command("spaced 500 5000")]
                stamps = listener.lines(len(sent))
                listener.close()
                round_delays = [(b - a) / 1e3 for a, b in zip(sent, stamps)]
                medians[label].append(statistics.median(round_delays))
                delays[label] += round_delays
        for label, _ in variants:
            pooled = sorted(delays[label])
            rows.append([n, label, f"{statistics.median(pooled):.0f} µs",
                         f"{pooled[int(len(pooled) * 0.9)]:.0f} µs",
                         f"{ratio(medians, label, 'floor'):.2f}",
                         f"{ratio(medians, label, 'two-thread floor'):.2f}"])
        results.goal(f"median signal-to-line latency, N = {n}",
                     ratio(medians, "quill_gauge", "floor"), 1.1)
        results.figure(f"median signal-to-line latency / two-thread floor, N = {n}",
                       ratio(medians, "quill_gauge", "two-thread floor"))
    results.table("Signal-to-line latency: 500 signals 5 ms apart",
                  ["N", "listener", "median", "p90", "/ floor", "/ two-thread floor"], rows,
                  f"The delays of {rounds} interleaved rounds, pooled; the ratios are the medians "
                  f"of the rounds' own ratios of their median delays.")


def idle(bench, results, seconds):
    bench.serve(10)
    rows = []
    rss = {}
    for label, argv in (("floor", [FLOOR]), ("quill_gauge", [PROGRAM])):
        listener = bench.listener(argv)
        # Lets the reply to the subscription and the first line's write settle before counting.
        time.sleep(1)
        pid = listener.process.pid
        cpu, switches = cpu_seconds(pid), context_switches(pid)
        time.sleep(seconds)
        cpu, switches = cpu_seconds(pid) - cpu, context_switches(pid) - switches
        rss[label] = rss_kib(pid)
        listener.close()
        rows.append([label, f"{cpu * 1e3:.0f} ms", switches, f"{rss[label] / 1024:.1f} MB"])
        if label == "quill_gauge":
            results.goal(f"idle wake-ups in {seconds} s", switches, 0)
    results.goal("idle RSS", rss["quill_gauge"] / rss["floor"], 1.5)
    results.table(f"Idle while listening for {seconds} s",
                  ["listener", "CPU", "context switches (all threads)", "RSS"], rows)


def report_alone(results):
    out = subprocess.run([f"{BUILD}/bench/report_bench", "--benchmark_min_time=1",
                          "--benchmark_format=csv"], capture_output=True, text=True,
                         check=True).stdout
    rows = []
    for line in out.splitlines():
        if line.startswith('"'):
            fields = line.split(",")
            name, seconds = fields[0].strip('"'), float(fields[3]) / 1e3
            rows.append([name, f"{seconds * 1e3:.0f} ms"])
            results.goal(f"report of 1 000 000 candidates, {name.split('/')[0]}", seconds, 0.3)
    results.table("The report alone at 1 000 000 candidates (Google Benchmark, CPU time)",
                  ["case", "time"], rows)


def runtime():
    """Which runtime the measured program links, as its dynamic section shows it."""
    needed = subprocess.run(["readelf", "-d", PROGRAM], capture_output=True, text=True,
                            check=True).stdout
    shared = [lib for lib in ("libstdc++", "libunistring") if f"[{lib}" in needed]
    if not shared:
        return "the static runtime (libstdc++ and libunistring linked in)"
    return "the shared " + " and ".join(shared)


def main():
    results = Results()
    quick = os.environ.get("BENCH_QUICK") == "1"
    load = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as work:
        bench = Bench(work)
        try:
            one_shot(bench, results, [(10, 60), (10000, 20), (200000, 12)] if not quick else
                     [(10, 5), (10000, 3), (200000, 2)])
            peers(bench, results)
            listen(bench, results, 9 if not quick else 1)
            syscalls(bench, results, 3 if not quick else 1)
            listen_instructions(bench, results)
            latency(bench, results, 9 if not quick else 1)
            idle(bench, results, 30 if not quick else 3)
        finally:
            bench.close()
    report_alone(results)
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                if l.startswith("model name")), platform.processor())
    head = ["# Benchmarks", "",
            f"Run by `bench/run` on {time.strftime('%Y-%m-%d', time.gmtime())}: {os.cpu_count()} "
            f"cores ({cpu}), Linux {platform.release()}, a private dbus-daemon, `quill_gauge` "
            f"built with {runtime()}. The floor is "
            "`bench/lean_client.c`, the two-thread floor `bench/lean_client_threads.c`; the "
            "service is `bench/bench_service.c` (one name in five non-ASCII). The floors and "
            "quill_gauge are all built with Debian's hardening flags, as the packages are.", ""]
    end_load = os.getloadavg()[0]
    if load > os.cpu_count() / 2:
        head += [f"The machine was busy (load average {load:.1f} at the start, "
                 f"{end_load:.1f} at the end): wall-clock figures vary with it, and "
                 "instruction counts are what compares.", ""]
    else:
        head += [f"Load average {load:.1f} at the start, {end_load:.1f} at the end.", ""]
    head += ["## Goals", "",
             "Listen throughput and one-shot wall at N = 10 are figures, not goals: at ten "
             "candidates they are set by the two hand-offs between the main thread and the bus "
             "worker that the program's threading needs in every pass.", "",
             "| measure | value | goal | |", "|---|---|---|---|"]
    head += [f"| {w} | {v} | {g} | {m} |" for w, v, g, m in results.goals]
    text = "\n".join(head) + "\n\n" + "\n\n".join(results.sections) + "\n"
    with open("bench/results.md", "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
