"""How quickly a save of the counts file shows in a listening client, saved as people do, and what
quill_gauged costs meanwhile: on a private dbus-daemon, from the end of each save to its line.
Also the lines of 10 000 rapid rewrites in place, the wake-ups that files made in a folder no
longer needed cost, and the inotify watches after 2 000 retargets of a link. Writes
bench/saves-results.md. Run through bench/saves, which builds what this needs."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import measure  # noqa: E402

SERVICE = f"{measure.BUILD}/quill_gauged"
SAVES = int(os.environ.get("SAVES", "40"))


class Lines:
    """A listening client whose lines a thread reads and stamps as they arrive."""

    def __init__(self):
        self.process = subprocess.Popen([measure.PROGRAM, "--listen"], stdout=subprocess.PIPE,
                                        text=True)
        self.lines = []
        self.arrived = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            with self.arrived:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.arrived.notify_all()

    def wait(self, done, timeout=30):
        with self.arrived:
            if not self.arrived.wait_for(lambda: done(self.lines), timeout=timeout):
                sys.exit(f"no such line came: {self.lines[-3:]}")

    def close(self):
        self.process.terminate()
        self.process.wait()


def write(path, text, mode="w"):
    with open(path, mode) as f:
        f.write(text)


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def save_patterns(file):
    """Each way of saving: (name, save(text, added)), `added` being the text's last line."""
    folder = os.path.dirname(file)
    aside = f"{folder}/aside.tsv"

    def renamed(text, _):
        write(aside, text)
        os.rename(aside, file)

    def copied(text, _):
        write(aside, text)
        run("cp", aside, file)

    def linked(text, _):
        write(f"{aside}.new", text)
        os.rename(f"{aside}.new", aside)
        run("ln", "-f", aside, file)

    def vim(_, added):
        run("vim", "-u", "NONE", "-i", "NONE", "-N", "-n", "-es", "-c", "set backupskip=", "-c",
            f"call append('$', '{added}')", "-c", "wq", file)

    patterns = [
        ("in place (>)", lambda text, _: write(file, text)),
        ("appended (>>)", lambda _, added: write(file, added + "\n", "a")),
        ("written aside and renamed over", renamed),
        ("cp over", copied),
        ("sed -i", lambda _, added: run("sed", "-i", f"$a {added}", file)),
        ("hard link (ln -f)", linked),
    ]
    if shutil.which("vim"):
        patterns.insert(3, ("vim (renames it aside, then writes)", vim))
    return patterns


def saves(work, rows):
    file = f"{work}/data/counts.tsv"
    os.makedirs(os.path.dirname(file))
    text, line = "S0\t0\n", "S0 : 0"
    write(file, text)
    service = subprocess.Popen([SERVICE, file], stderr=subprocess.PIPE, text=True)
    service.stderr.readline()
    client = Lines()
    try:
        client.wait(lambda lines: len(lines) == 1)
        n = 0
        for name, save in save_patterns(file):
            latencies, false_lines = [], 0
            for _ in range(SAVES):
                n += 1
                added = f"S{n}\t{n}"
                text += added + "\n"
                line += f", S{n} : {n}"
                before = len(client.lines)
                save(text, added)
                saved = time.monotonic()
                client.wait(lambda lines: any(text == line for _, text in lines[before:]))
                got = client.lines[before:]
                false_lines += len(got) - 1
                latencies.append(next(t for t, text in got if text == line) - saved)
            rows.append([name, SAVES, f"{statistics.median(latencies) * 1e3:.0f}",
                         f"{max(latencies) * 1e3:.0f}", false_lines])
    finally:
        client.close()
        service.terminate()
        service.wait()


def rapid(work):
    """10 000 rewrites in place as fast as Python makes them: the lines printed meanwhile."""
    file = f"{work}/rapid/counts.tsv"
    os.makedirs(os.path.dirname(file))
    write(file, "TOLEM Vix\t0\nAlpha Beta\t100000\n")
    service = subprocess.Popen([SERVICE, file], stderr=subprocess.PIPE, text=True)
    service.stderr.readline()
    client = Lines()
    try:
        client.wait(lambda lines: len(lines) == 1)
        for i in range(1, 10001):
            write(file, f"TOLEM Vix\t{i}\nAlpha Beta\t100000\n")
        last = "TOLEM Vix : 10000, Alpha Beta : 100000"
        client.wait(lambda lines: lines[-1][1] == last)
        lines = [text for _, text in client.lines[1:]]
        good = sum(text.startswith("TOLEM Vix : ") and text.endswith(", Alpha Beta : 100000")
                   for text in lines)
        return len(lines), len(lines) - good
    finally:
        client.close()
        service.terminate()
        service.wait()


def wake_ups(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])


def watches(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        if os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:inotify":
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                count += sum(line.startswith("inotify wd:") for line in f)
    return count


def links(work):
    """A file link retargeted: wake-ups for 200 files made in its old target's folder, and the
    watches after 2 000 retargets through 20 folders."""
    targets = [f"{work}/targets/{k}/counts.tsv" for k in range(20)]
    for k, target in enumerate(targets):
        os.makedirs(os.path.dirname(target))
        write(target, f"Target {k}\t{k}\n")
    link = f"{work}/links/counts.tsv"
    os.makedirs(os.path.dirname(link))
    os.symlink(targets[0], link)
    service = subprocess.Popen([SERVICE, link], stderr=subprocess.PIPE, text=True)
    service.stderr.readline()
    client = Lines()

    def retarget(k):
        os.symlink(targets[k], link + ".new")
        os.rename(link + ".new", link)

    try:
        client.wait(lambda lines: len(lines) == 1)
        at_start = watches(service.pid)
        retarget(1)
        client.wait(lambda lines: lines[-1][1] == "Target 1 : 1")
        # Time for the wake-ups that the files would cause; nothing is asserted on it.
        time.sleep(1)
        before = wake_ups(service.pid)
        for i in range(200):
            write(f"{os.path.dirname(targets[0])}/other{i}", "")
        time.sleep(1)
        old_folder = wake_ups(service.pid) - before
        for i in range(2000):
            retarget((i + 2) % 20)
            if i % 100 == 99:
                k = (i + 2) % 20
                client.wait(lambda lines: lines[-1][1] == f"Target {k} : {k}")
        return at_start, old_folder, watches(service.pid)
    finally:
        client.close()
        service.terminate()
        service.wait()


def main():
    rows = []
    with tempfile.TemporaryDirectory() as work:
        bench = measure.Bench(work)
        try:
            saves(work, rows)
            lines, false_lines = rapid(work)
            at_start, old_folder, after = links(work)
        finally:
            bench.close()
    load = os.getloadavg()[0]
    report = [
        "# Saves of the counts file",
        "",
        f"Run by `bench/saves` on {time.strftime('%Y-%m-%d')}: {os.cpu_count()} cores, load "
        f"average {load:.1f}, a private dbus-daemon, `quill_gauged FILE` and `quill_gauge "
        f"--listen`. Milliseconds from the end of a save to its line in the client.",
        "",
        "| save | saves | median ms | max ms | false lines |",
        "|---|---|---|---|---|",
    ]
    report += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    report += [
        "",
        f"10 000 rewrites in place, as fast as they come: {lines} lines, {false_lines} of them "
        "not a saved content.",
        "",
        f"A file link retargeted: {old_folder} wake-ups of the service for 200 files made in "
        f"the old target's folder; {at_start} inotify watches at the start, {after} after 2 000 "
        "retargets through 20 folders.",
    ]
    print("\n".join(report))
    with open("bench/saves-results.md", "w") as f:
        f.write("\n".join(report) + "\n")


if __name__ == "__main__":
    main()
