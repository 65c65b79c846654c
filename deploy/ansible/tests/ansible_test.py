#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs the example playbook and inventory against three hosts on the local
connection, each with its own root holding a copy of the example
microservices; host c has a broken install configuration.

  1. a and b are deployed and report changed; c fails with the last console
     message of ostrel and its microservices stay as they were;
  2. the same again, with an earlier release's archive left on host a: a and
     b report no change, c fails again;
  3. --check on host a after a file of it was removed: nothing changes, the
     role says which command would run.

Usage: ansible_test.py OSTREL ANSIBLE_PLAYBOOK
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # deploy/ansible
ROOT = os.path.dirname(os.path.dirname(HERE))
HOSTS = ["ostrel-test-a", "ostrel-test-b", "ostrel-test-c"]
GOOD, BROKEN = HOSTS[:2], HOSTS[2]
TIMESTAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")

failures = []
ANSIBLE_PLAYBOOK = "ansible-playbook"


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL " + what, file=sys.stderr)


def tree(path):
    """{relative path: content} of every file below path."""
    out = {}
    for dirpath, _, files in os.walk(path):
        for name in files:
            full = os.path.join(dirpath, name)
            with open(full, "rb") as f:
                out[os.path.relpath(full, path)] = f.read()
    return out


def write_inventory(scratch, ostrel):
    hosts = {}
    for host in HOSTS:
        root = os.path.join(scratch, host)
        hosts[host] = {
            "mirzel_services_root": os.path.join(root, "services"),
            "ostrel_work_dir": os.path.join(root, "work"),
            "ostrel_release_dir": os.path.join(scratch, "release"),
            "ostrel_binary": ostrel,
        }
    # Only orders, and without most of the keys ostrel requires.
    hosts[BROKEN]["ostrel_services"] = [
        {"service_name": "orders", "user.dir": "{{ mirzel_services_root }}/orders/app"}]
    inventory = {"mirzel_hosts": {"hosts": hosts, "vars": {
        "ansible_connection": "local",
        "ansible_python_interpreter": "{{ ansible_playbook_python }}",
    }}}
    path = os.path.join(scratch, "hosts.json")
    with open(path, "w") as f:
        json.dump(inventory, f)
    return path


def playbook(scratch, inventory, hosts, *extra):
    """Runs site.yml with the example inventory and the test hosts; returns
    (exit status, per-host recap, {host: [(task name, result)]})."""
    cmd = [ANSIBLE_PLAYBOOK,
           "-i", os.path.join(HERE, "inventory.example.yml"), "-i", inventory,
           "--limit", ",".join(hosts),
           # One batch: the three hosts run side by side, and the broken one
           # (a third) stays under the tolerated share of failures.
           "-e", "ostrel_serial=3", "-e", "ostrel_max_fail_percentage=50",
           os.path.join(HERE, "site.yml"), *extra]
    recorded = os.path.join(scratch, "results.json")
    if os.path.exists(recorded):
        os.remove(recorded)
    started = time.monotonic()
    run = subprocess.run(cmd, cwd=scratch, capture_output=True, text=True)
    # The default callback's report, for whoever reads a failed test.
    print(f"$ ansible-playbook {' '.join(extra)}  # {time.monotonic() - started:.1f} s\n{run.stdout}{run.stderr}")
    if not os.path.exists(recorded):
        sys.exit("ansible-playbook recorded no results")
    with open(recorded) as f:
        out = json.load(f)
    results = {h: [] for h in hosts}
    for r in out["results"]:
        results[r["host"]].append((r["task"], r["result"]))
    return run.returncode, out["stats"], results


def task_result(results, host, name):
    for task, result in results[host]:
        if task == name:
            return result
    return {}


def main():
    global ANSIBLE_PLAYBOOK
    ostrel = os.path.abspath(sys.argv[1])
    ANSIBLE_PLAYBOOK = sys.argv[2]
    scratch = tempfile.mkdtemp(prefix="ostrel-ansible-")
    try:
        env = os.environ
        for key, value in {
            "ANSIBLE_HOME": os.path.join(scratch, "ansible-home"),
            "ANSIBLE_REMOTE_TEMP": os.path.join(scratch, "ansible-tmp"),
            "ANSIBLE_LOCAL_TEMP": os.path.join(scratch, "ansible-local-tmp"),
            "ANSIBLE_CONFIG": os.path.join(scratch, "ansible.cfg"),
            "ANSIBLE_CALLBACK_PLUGINS": os.path.join(HERE, "tests", "callback_plugins"),
            "ANSIBLE_CALLBACKS_ENABLED": "record_results",
            "OSTREL_TEST_RESULTS": os.path.join(scratch, "results.json"),
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_NOCOWS": "1",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "ANSIBLE_HOST_KEY_CHECKING": "0",
            "ANSIBLE_PIPELINING": "1",
            # Nothing written into the source tree by loading the callback.
            "PYTHONDONTWRITEBYTECODE": "1",
        }.items():
            env[key] = value
        open(env["ANSIBLE_CONFIG"], "w").close()

        subprocess.run([os.path.join(ROOT, "scripts", "pack-example-release"),
                        os.path.join(scratch, "release")], check=True)
        examples = os.path.join(ROOT, "examples", "services")
        for host in HOSTS:
            shutil.copytree(examples, os.path.join(scratch, host, "services"), symlinks=True)
        inventory = write_inventory(scratch, ostrel)
        original = tree(examples)

        # 1. The deployment.
        status, stats, results = playbook(scratch, inventory, HOSTS)
        check(status == 2, f"first run: exit status {status}, expected 2 (a host failed)")
        with zipfile.ZipFile(os.path.join(scratch, "release", "Korvane1.0-mirzel-V202512-01-000.zip")) as z:
            native = z.read("native/mirzel.linux.x86_64.so")
        for host in GOOD:
            check(stats[host]["failures"] == 0 and stats[host]["changed"] > 0, f"first run, {host}: {stats[host]}")
            services = os.path.join(scratch, host, "services")
            with open(os.path.join(services, "orders/lib/native/mirzel.linux.x86_64.so"), "rb") as f:
                check(f.read() == native, f"first run, {host}: orders has not the new native library")
            with open(os.path.join(services, "orders/app/config/application.properties")) as f:
                check("=jdbc:mirzel:" in f.read(), f"first run, {host}: application.properties not rewritten")
            check(any(n.startswith("multiplex-driver-") for n in os.listdir(os.path.join(services, "billing/jars-extra"))),
                  f"first run, {host}: billing/jars-extra holds no multiplex driver")
            changed = task_result(results, host, "Report the microservice files that changed")
            check(changed.get("changed") is True and isinstance(changed.get("msg"), list),
                  f"first run, {host}: report {changed}")

        check(stats[BROKEN]["failures"] == 1, f"first run, {BROKEN}: {stats[BROKEN]}")
        check(tree(os.path.join(scratch, BROKEN, "services")) == original,
              f"first run, {BROKEN}: the microservices changed")
        # The message is ostrel's own last one: run it again by hand on what
        # the role staged (only its time stamp may differ).
        work = os.path.join(scratch, BROKEN, "work")
        by_hand = subprocess.run([ostrel, "-package_dir", os.path.join(work, "package"),
                                  "-config_file", os.path.join(work, "config.json"), "-auto_create_dir"],
                                 cwd=work, capture_output=True, text=True)
        lines = [line for line in by_hand.stderr.splitlines() if line]
        start = max(i for i, line in enumerate(lines) if TIMESTAMP.match(line))
        last = "\n".join(lines[start:])
        msg = task_result(results, BROKEN, "Fail with the last message of ostrel").get("msg", "")
        check(by_hand.returncode == 1 and "安装失败" in last and "compare_service_url" in last,
              f"ostrel by hand: {by_hand.returncode} {last!r}")
        check(TIMESTAMP.sub("", msg) == TIMESTAMP.sub("", last),
              f"first run, {BROKEN}: failed with {msg!r}, ostrel's last message is {last!r}")

        # 2. The same release again; host a's package directory also holds an
        # archive of an earlier release, which ostrel would refuse.
        shutil.copy(os.path.join(scratch, "release", "Korvane1.0-mirzel-V202512-01-000.zip"),
                    os.path.join(scratch, HOSTS[0], "work", "package", "Korvane1.0-mirzel-V202401-01-000.zip"))
        deployed = {h: tree(os.path.join(scratch, h, "services")) for h in GOOD}
        status, stats, results = playbook(scratch, inventory, HOSTS)
        check(status == 2, f"second run: exit status {status}, expected 2")
        for host in GOOD:
            check(stats[host]["failures"] == 0 and stats[host]["changed"] == 0, f"second run, {host}: {stats[host]}")
            check(tree(os.path.join(scratch, host, "services")) == deployed[host],
                  f"second run, {host}: the files differ from the first run's")
        check(stats[BROKEN]["failures"] == 1, f"second run, {BROKEN}: {stats[BROKEN]}")

        # 3. Check mode on host a, once it was deployed and then lost its
        # native library: nothing is put back, the role says what would run.
        lost = os.path.join(scratch, HOSTS[0], "services/orders/lib/native/mirzel.linux.x86_64.so")
        os.remove(lost)
        before = tree(os.path.join(scratch, HOSTS[0], "services"))
        status, stats, results = playbook(scratch, inventory, HOSTS[:1], "--check")
        check(status == 0, f"check mode: exit status {status}, expected 0")
        msg = task_result(results, HOSTS[0], "Say what would run").get("msg", "")
        check(msg.startswith("check mode, not run: cd ") and " -package_dir " in msg,
              f"check mode: says {msg!r}")
        check(stats[HOSTS[0]]["changed"] == 0, f"check mode: {stats[HOSTS[0]]}")
        check(tree(os.path.join(scratch, HOSTS[0], "services")) == before, "check mode: the microservices changed")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    if failures:
        sys.exit(f"{len(failures)} check(s) failed")
    print("ok")


if __name__ == "__main__":
    main()
