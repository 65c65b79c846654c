#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs contenders in paired rounds and prints medians and per-round ratios.

Each round runs every contender once, one process each, in an order that
rotates from round to round. Before every run the paths given with --cleanup
are removed and the page cache is written back (sync), both untimed, so that
no run pays for what the one before left dirty. A run is timed by its wall
clock and by the CPU time (user + system) of the process and the children it
waited for; its peak RSS is kept too, as /usr/bin/time reports it (a child
forked from this interpreter would carry the interpreter's RSS as its own).

A ratio A/B is the median over the rounds of A's time divided by B's time in
the same round: adjacent runs share the machine's state, so the ratio holds
better than a ratio of medians on a shared machine.

usage: paired_rounds.py [--rounds N] [--json FILE] [--cleanup PATH]...
                        [--before NAME:COMMAND]... [--expect NAME:TEXT]...
                        [--ratio A/B[<=T]]... [--cpu-ratio A/B]... NAME=COMMAND...
  --before runs COMMAND, untimed, before each run of NAME (after the cleanup).
  COMMAND is split as a shell would split it but run without a shell; its
  standard output is dropped and its standard error kept in NAME.log in the
  current directory. A run that fails (or whose log lacks the --expect text)
  ends the benchmark.
"""
import argparse
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import time


def run_once(name, argv, cleanup, expect, before):
    for path in cleanup:
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)
    for command in before:
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    os.sync()
    log, rss = f"{name}.log", f"{name}.rss"
    with open(log, "wb") as err:
        start = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss, *argv],
                                stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    text = open(log, "rb").read().decode("utf-8", "replace")
    if proc.returncode != 0 or (expect and expect not in text):
        tail = "\n".join(text.splitlines()[-5:])
        sys.exit(f"paired_rounds: {name} failed (status {proc.returncode}):\n{tail}")
    rss_kib = int(open(rss).read().split()[-1])
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss_kib": rss_kib}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--json")
    parser.add_argument("--cleanup", action="append", default=[])
    parser.add_argument("--expect", action="append", default=[])
    parser.add_argument("--before", action="append", default=[])
    parser.add_argument("--ratio", action="append", default=[])
    parser.add_argument("--cpu-ratio", action="append", default=[])
    parser.add_argument("contenders", nargs="+")
    args = parser.parse_args()

    contenders = []
    for arg in args.contenders:
        name, _, command = arg.partition("=")
        if not command:
            parser.error(f"not NAME=COMMAND: {arg}")
        contenders.append((name, shlex.split(command)))
    expect = dict(e.split(":", 1) for e in args.expect)
    before = {}
    for b in args.before:
        name, _, command = b.partition(":")
        before.setdefault(name, []).append(shlex.split(command))

    runs = {name: [] for name, _ in contenders}
    for r in range(args.rounds):
        order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
        print(f"round {r + 1}/{args.rounds} (load {os.getloadavg()[0]:.2f}):", end="",
              file=sys.stderr, flush=True)
        for name, argv in order:
            result = run_once(name, argv, args.cleanup, expect.get(name), before.get(name, []))
            runs[name].append(result)
            print(f" {name} {result['wall']:.2f}s", end="", file=sys.stderr, flush=True)
        print(file=sys.stderr)

    med = statistics.median
    summary = {"rounds": args.rounds, "contenders": {}, "ratios": {}, "cpu_ratios": {}}
    print(f"{'contender':>10} {'wall s':>8} {'min':>7} {'max':>7} {'cpu s':>7} {'peak RSS KiB':>13}")
    for name, _ in contenders:
        rs = runs[name]
        row = {"wall": med(r["wall"] for r in rs), "cpu": med(r["cpu"] for r in rs),
               "rss_kib": max(r["rss_kib"] for r in rs)}
        summary["contenders"][name] = row
        print(f"{name:>10} {row['wall']:>8.2f} {min(r['wall'] for r in rs):>7.2f}"
              f" {max(r['wall'] for r in rs):>7.2f} {row['cpu']:>7.2f} {row['rss_kib']:>13}")

    def ratio(arg, key):
        pair, _, target = arg.partition("<=")
        a, b = pair.split("/")
        value = med(x[key] / y[key] for x, y in zip(runs[a], runs[b]) if y[key] > 0)
        return pair, value, target

    for arg in args.ratio:
        pair, value, target = ratio(arg, "wall")
        summary["ratios"][pair] = value
        print(f"{pair:>16} wall {value:6.2f}" + (f"   (target <= {target})" if target else ""))
    for arg in args.cpu_ratio:
        pair, value, target = ratio(arg, "cpu")
        summary["cpu_ratios"][pair] = value
        print(f"{pair:>16} cpu  {value:6.2f}" + (f"   (target <= {target})" if target else ""))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=1)


if __name__ == "__main__":
    main()
