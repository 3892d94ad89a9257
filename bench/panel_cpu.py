#!/usr/bin/env python3
"""The CPU time of vexa panel with every slot streaming, with one page open
and, as its floor, with none.

    bench/panel_cpu.py VEXA [--seconds N] [--rounds R]

A scratch frame of 27 simulated fast power meters (module ID 362), each
streaming through the panel's own stream-start (a child process of the
panel each, vexa stream SLOT --format json; 2 blocks every 250 ms). Then R rounds (default 3), each
N seconds (default 10) without a reader and N seconds with one reader of
/api/events that takes every event as a page does; the panel process's CPU
time (user + system, from /proc) is measured over each phase. The rounds
alternate, so that a change of the machine's load falls on both. Prints the
median of each, the takes the streams made and the events the reader got.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SLOTS = 27
MODULE = 362


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            found += [int(p) for p in f.read().split()]
    return found


def cpu_seconds(pid, streams):
    """The panel's own CPU time, and its streams' (the child processes)."""
    return cpu_of(pid), sum(cpu_of(c) for c in streams)


class Reader(threading.Thread):
    def __init__(self, port, token):
        super().__init__(daemon=True)
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.conn.request("GET", "/api/events?token=" + token,
                          headers={"Host": f"127.0.0.1:{port}"})
        self.resp = self.conn.getresponse()
        self.streams = 0
        self.bytes = 0

    def run(self):
        try:
            for line in self.resp:
                self.bytes += len(line)
                if line.startswith(b"event: stream"):
                    self.streams += 1
                elif line.startswith(b"data: "):
                    json.loads(line[6:])  # what a page does with each event
        except (OSError, ValueError, AttributeError, http.client.HTTPException):
            pass

    def close(self):
        self.conn.close()


def post(port, token, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("POST", "/api/action", body=json.dumps(body),
                 headers={"Host": f"127.0.0.1:{port}", "X-Vexa-Token": token,
                          "Content-Type": "application/json"})
    reply = json.loads(conn.getresponse().read())
    conn.close()
    if not reply.get("ok"):
        sys.exit(f"panel_cpu: {body}: {reply}")
    return reply


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("vexa")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    args.vexa = os.path.abspath(args.vexa)

    home = tempfile.mkdtemp(prefix="vexa-panel-bench-")
    try:
        run_dir = os.path.join(home, "run")
        os.mkdir(run_dir, 0o700)
        env = dict(os.environ, VEXA_REGISTRY=os.path.join(home, "registry.db"),
                   VEXA_DRIVER=os.path.join(home, "no-driver"), XDG_RUNTIME_DIR=run_dir)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        bench = os.path.join(home, "bench.txt")
        with open(bench, "w") as f:
            for slot in range(SLOTS):
                f.write(f"{slot} {MODULE}\n")
        subprocess.run([args.vexa, "sim", "apply", bench], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        panel = subprocess.Popen([args.vexa, "panel", "--no-open", "--port", "0"], env=env,
                                 cwd=home, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 text=True)
        try:
            url = panel.stdout.readline().strip().split(" ", 1)[1]
            base, token = url.split("/?token=")
            port = int(base.rsplit(":", 1)[1])
            for slot in range(SLOTS):
                post(port, token, {"action": "stream-start", "slot": slot})
            time.sleep(2)  # every stream under way

            streams = children(panel.pid)
            if len(streams) != SLOTS:
                sys.exit(f"panel_cpu: {len(streams)} streams run, not {SLOTS}")

            def phase():
                start = cpu_seconds(panel.pid, streams)
                time.sleep(args.seconds)
                end = cpu_seconds(panel.pid, streams)
                return [(e - s) / args.seconds for s, e in zip(start, end)]

            alone, read, events = [], [], []
            for _ in range(args.rounds):
                alone.append(phase())
                reader = Reader(port, token)
                reader.start()
                time.sleep(1)  # the first frame event and the reader's start
                got = reader.streams
                read.append(phase())
                events.append((reader.streams - got) / args.seconds)
                reader.close()
        finally:
            panel.send_signal(signal.SIGINT)
            panel.wait(timeout=60)

        cores = os.cpu_count()
        print(f"vexa panel, {SLOTS} slots streaming ({SLOTS} fast power meters), "
              f"{args.rounds} rounds of {args.seconds:g} s, {cores} processors, "
              f"load {os.getloadavg()[0]:.1f}")
        def show(label, values, extra=""):
            panel_cpu = [v[0] for v in values]
            stream_cpu = [v[1] for v in values]
            print(f"  {label}: panel {100 * statistics.median(panel_cpu):5.1f} % of one core "
                  f"(rounds: {', '.join(f'{100 * v:.1f}' for v in panel_cpu)}), "
                  f"its {SLOTS} streams {100 * statistics.median(stream_cpu):5.1f} %{extra}")

        show("no page open (floor)", alone)
        show("one page reading    ", read,
             f", {statistics.median(events):.0f} stream events/s to the page")
        print(f"  panel exit status {panel.returncode}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
