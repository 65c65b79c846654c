#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs the example playbook and inventory against local hosts, each with its
own root holding a copy of the example microservices. Host c has a broken
install configuration; two releases, R1 and R2, differ in a template and in
their jars.

  1. a and b get R1 with --diff (b with owner, group and mode for orders
     and a restart command per service): both report changed; c fails with
     the last console message of ostrel and its microservices stay as they
     were. Beside it, --check --diff on d, never deployed: it lists exactly
     the files that R1 changed on a and writes nothing. Neither diff shows
     the passwords of the connection properties files;
  2. a gets R2; b runs R1 again: no change, no restart;
  3. a rolls back to R1 keeping one release: its files are R1's again and
     R2 is gone from the host; b's ostrel is missing and the role says so;
  4. the rollback again on a: no change;
  5. site.yml's canary batches on c and d: c fails first, d is left alone;
  6. d for real with billing's jar directory unwritable: orders is
     installed, billing is not, and the record and the recap say so.

Every run but the last two goes first in check mode, which must name the
files the real run changes, host by host. A host that fails fails its whole
batch (site.yml's max_fail_percentage), so failing hosts run on their own.

Meanwhile ansible-lint checks the role and the playbook with the production
profile.

Usage: ansible_test.py OSTREL OSTRELCTL ANSIBLE_PLAYBOOK ANSIBLE_LINT
"""
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # deploy/ansible
ROOT = os.path.dirname(os.path.dirname(HERE))
A, B, C, D = "ostrel-test-a", "ostrel-test-b", "ostrel-test-c", "ostrel-test-d"
HOSTS = [A, B, C, D]
R1, R2 = "V202512-01-000", "V202601-01-000"
TIMESTAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
DEPLOY = "Install the release with ostrel"
PROBE = "Check ostrel on the host and read its record"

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


def write_inventory(scratch, ostrel, overrides):
    ostrel, ostrelctl = ostrel
    hosts = {}
    for host in HOSTS:
        root = os.path.join(scratch, host)
        hosts[host] = {
            "mirzel_services_root": os.path.join(root, "services"),
            "ostrel_work_dir": os.path.join(root, "work"),
            "ostrel_fact_dir": os.path.join(root, "facts.d"),
            # Each host has the tool's state of its own, as a real one does.
            "ostrel_state_dir": os.path.join(root, "state"),
            "ostrel_lock_dir": os.path.join(root, "lock"),
            "ostrel_release_dir": os.path.join(scratch, R1),
            "ostrel_binary": ostrel,
            "ostrel_ctl_binary": ostrelctl,
            # The example inventory's accounts and units are not on this machine.
            "ostrel_ownership": {},
            "ostrel_restart": {},
        }
        hosts[host].update(overrides.get(host, {}))
    # Only orders, and without most of the keys ostrel requires.
    hosts[C].setdefault("ostrel_services", [
        {"service_name": "orders", "user.dir": "{{ mirzel_services_root }}/orders/app"}])
    inventory = {"mirzel_hosts": {"hosts": hosts, "vars": {
        "ansible_connection": "local",
        "ansible_python_interpreter": "{{ ansible_playbook_python }}",
    }}}
    path = os.path.join(scratch, "hosts.json")
    with open(path, "w") as f:
        json.dump(inventory, f)
    return path


def start_playbook(scratch, inventory, hosts, *extra, canary=False):
    """Starts site.yml with the example inventory and the test hosts."""
    cmd = [ANSIBLE_PLAYBOOK,
           "-i", os.path.join(HERE, "inventory.example.yml"), "-i", inventory,
           "--limit", ",".join(hosts),
           # One batch: the hosts run side by side, and a failed one does
           # not stop the others.
           # site.yml's canary batches, or one batch.
           *([] if canary else ["-e", '{"ostrel_serial": [4]}']),
           os.path.join(HERE, "site.yml"), *extra]
    recorded = os.path.join(scratch, f"results-{'-'.join(hosts)}.json")
    if os.path.exists(recorded):
        os.remove(recorded)
    env = dict(os.environ, OSTREL_TEST_RESULTS=recorded)
    run = subprocess.Popen(cmd, cwd=scratch, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return run, recorded, hosts, extra, time.monotonic()


def finish_playbook(started):
    """Waits for a run; returns (exit status, per-host recap, {host: {task
    name: result}}, what ansible-playbook printed)."""
    run, recorded, hosts, extra, since = started
    output = run.communicate()[0]
    # The default callback's report, for whoever reads a failed test.
    print(f"$ ansible-playbook --limit {','.join(hosts)} {' '.join(extra)}"
          f"  # {time.monotonic() - since:.1f} s\n{output}")
    if not os.path.exists(recorded):
        sys.exit("ansible-playbook recorded no results")
    with open(recorded) as f:
        out = json.load(f)
    results = {h: {} for h in hosts}
    for r in out["results"]:
        results[r["host"]][r["task"]] = r["result"]
    return run.returncode, out["stats"], results, output


def playbook(scratch, inventory, hosts, *extra, canary=False):
    return finish_playbook(start_playbook(scratch, inventory, hosts, *extra, canary=canary))


def checked_playbook(scratch, inventory, hosts, *extra):
    """Runs the play in check mode, then for real; the files check mode
    says would change are those that changed, host by host, and a host
    fails in both or in neither. Returns the real run's."""
    _, check_stats, predicted, _ = playbook(scratch, inventory, hosts, "--check", *extra)
    real = playbook(scratch, inventory, hosts, *extra)
    _, stats, results, _ = real
    for host in hosts:
        said = predicted[host].get(DEPLOY, {}).get("changed_files")
        did = results[host].get(DEPLOY, {}).get("changed_files")
        check(said == did and (check_stats[host]["failures"] > 0) == (stats[host]["failures"] > 0),
              f"check mode {' '.join(extra)}, {host}: predicted {said}, changed {did}")
    return real


def check_fact(root, releases, running, what):
    """The local fact records `releases` as kept and `running` for both services."""
    with open(os.path.join(root, "facts.d", "ostrel.fact")) as f:
        fact = json.load(f)
    check(fact.get("releases") == releases and fact.get("services") == {"orders": running, "billing": running}
          and sorted(fact.get("digests", {})) == sorted(releases), f"{what}: fact {fact}")


# Passwords in orders' connection properties files: planted in
# application.properties as a key of its own and in a URL's query; in
# report-datasource.properties, as the examples have it, in a URL's user
# information and query.
SECRETS = ("Dp-9f3c1e", "Up-27a4d0", "s3cret")


def plant_secrets(path):
    with open(path) as f:
        text = f.read()
    text = text.replace("password=${ORDERS_DB_PASSWORD}", f"password={SECRETS[0]}")
    text = text.replace("serverTimezone=UTC", f"serverTimezone=UTC&password={SECRETS[1]}")
    assert SECRETS[0] in text and SECRETS[1] in text, text
    with open(path, "w") as f:
        f.write(text)


def check_secrets(output, result, first_lines, what):
    """The diff of each path in the task result starts with its first line
    (the plan's unified diff of a rewritten file starts "--- PATH"), and no
    password is in the playbook's output."""
    diffs = {}
    for d in result.get("diff", []):
        if "prepared" in d:
            diffs.setdefault(d["prepared"].split("\n", 1)[0][4:], d["prepared"])
        else:
            diffs.setdefault(d["after_header"], d["after"])
    for path, first_line in first_lines.items():
        check(diffs.get(path, "").startswith(first_line), f"{what}: diff of {path}: {diffs.get(path)!r}")
    shown = [secret for secret in SECRETS if secret in output]
    check(not shown, f"{what}: the output shows {shown}")


def relative(host_root, paths):
    return sorted(os.path.relpath(p, host_root) for p in paths)


def make_release_2(scratch):
    """R2: the example release with another mirzel.conf and a renamed
    multiplex driver."""
    subprocess.run([os.path.join(ROOT, "scripts", "pack-example-release"), os.path.join(scratch, R2), R2],
                   check=True)
    with open(os.path.join(scratch, R2, "mirzel.conf"), "a") as f:
        f.write("# release 2\n")
    path = os.path.join(scratch, R2, f"Korvane1.0-multiplex-{R2}.zip")
    with zipfile.ZipFile(path) as z:
        entries = [(i.filename, z.read(i)) for i in z.infolist()]
    with zipfile.ZipFile(path, "w") as z:
        for name, data in entries:
            z.writestr(name.replace("multiplex-driver-2.1.0", "multiplex-driver-2.2.0"), data)


def main():
    global ANSIBLE_PLAYBOOK
    ostrel = os.path.abspath(sys.argv[1])
    tools = (ostrel, os.path.abspath(sys.argv[2]))
    ANSIBLE_PLAYBOOK = sys.argv[3]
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
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_NOCOWS": "1",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "ANSIBLE_HOST_KEY_CHECKING": "0",
            "ANSIBLE_PIPELINING": "1",
            # Nothing written into the source tree by loading the plugins.
            "PYTHONDONTWRITEBYTECODE": "1",
        }.items():
            env[key] = value
        open(env["ANSIBLE_CONFIG"], "w").close()

        lint = subprocess.Popen([sys.argv[4], "--offline", "--nocolor", "--profile", "production"], cwd=HERE,
                                env=dict(env, XDG_CACHE_HOME=os.path.join(scratch, "cache")),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        subprocess.run([os.path.join(ROOT, "scripts", "pack-example-release"), os.path.join(scratch, R1), R1],
                       check=True)
        make_release_2(scratch)
        examples = os.path.join(ROOT, "examples", "services")
        roots = {h: os.path.join(scratch, h) for h in HOSTS}
        services = {h: os.path.join(roots[h], "services") for h in HOSTS}
        for host in HOSTS:
            shutil.copytree(examples, services[host], symlinks=True)
            plant_secrets(os.path.join(services[host], "orders/app/config/application.properties"))
        original = tree(services[D])
        marker = os.path.join(scratch, "restarted")
        # b: its service accounts own orders' settings; every service has a restart command.
        owner, group = ("nobody", "nogroup") if os.geteuid() == 0 else (os.geteuid(), os.getegid())
        b_vars = {
            "ostrel_ownership": {"orders": {"owner": owner, "group": group, "mode": "0640"}},
            "ostrel_restart": {name: {"command": ["sh", "-c", f"echo {name} >> {marker}"]}
                               for name in ("orders", "billing")},
        }

        # 1. R1 on a, b and c; beside it, d in check mode.
        inventory = write_inventory(scratch, tools, {B: b_vars})
        check_d = start_playbook(scratch, inventory, [D], "--check", "--diff")
        # A failed host fails its whole batch (site.yml's max_fail_percentage):
        # c runs on its own.
        status, stats, results, output = checked_playbook(scratch, inventory, [A, B], "--diff")
        check(status == 0, f"R1: exit status {status}, expected 0")
        c_status, c_stats, c_results, _ = checked_playbook(scratch, inventory, [C], "--diff")
        check(c_status == 2, f"R1, {C}: exit status {c_status}, expected 2 (the host failed)")
        stats.update(c_stats)
        results.update(c_results)
        app_properties = os.path.join(services[A], "orders/app/config/application.properties")
        check_secrets(output, results[A].get(DEPLOY, {}), {
            app_properties: f"replace from rewrite of {app_properties}, ",
            os.path.join(services[A], "orders/app/mirzel.conf"): "create from "}, f"R1 --diff, {A}")
        with zipfile.ZipFile(os.path.join(scratch, R1, f"Korvane1.0-mirzel-{R1}.zip")) as z:
            native = z.read("native/mirzel.linux.x86_64.so")
        for host in (A, B):
            check(stats[host]["failures"] == 0 and stats[host]["changed"] > 0, f"R1, {host}: {stats[host]}")
            with open(os.path.join(services[host], "orders/lib/native/mirzel.linux.x86_64.so"), "rb") as f:
                check(f.read() == native, f"R1, {host}: orders has not the new native library")
            with open(os.path.join(services[host], "orders/app/config/application.properties")) as f:
                check("=jdbc:mirzel:" in f.read(), f"R1, {host}: application.properties not rewritten")
            check_fact(roots[host], [R1], R1, f"R1, {host}")
        deployed_files = relative(roots[A], results[A].get(DEPLOY, {}).get("changed_files", []))
        for name in ("mirzel.conf", "palvantis.properties", "config/application.properties",
                     "config/report-datasource.properties"):
            st = os.stat(os.path.join(services[B], "orders/app", name))
            check((st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o640, *ids(owner, group)),
                  f"R1, {B}: orders/app/{name} has mode {st.st_mode & 0o7777:o}, owner {st.st_uid}:{st.st_gid}")
        st = os.stat(os.path.join(services[B], "billing/work/palvantis.properties"))
        check(st.st_mode & 0o7777 == 0o644, f"R1, {B}: billing's palvantis.properties mode {st.st_mode & 0o7777:o}")
        with open(marker) as f:
            check(sorted(f.read().split()) == ["billing", "orders"], f"R1, {B}: handler restarted {marker}")

        check(stats[C]["failures"] == 1, f"R1, {C}: {stats[C]}")
        check(tree(services[C]) == original, f"R1, {C}: the microservices changed")
        # The message is ostrel's own last one: run it again by hand on what
        # the role staged.
        work = os.path.join(roots[C], "work")
        by_hand = subprocess.run([ostrel, "-package_dir", os.path.join(work, "releases", R1),
                                  "-config_file", os.path.join(work, "config.json"), "-auto_create_dir"],
                                 cwd=work, capture_output=True, text=True,
                                 env=dict(env, OSTREL_STATE_DIR=os.path.join(roots[C], "state"),
                                          OSTREL_LOCK_DIR=os.path.join(roots[C], "lock")))
        lines = [line for line in by_hand.stderr.splitlines() if line]
        start = max(i for i, line in enumerate(lines) if TIMESTAMP.match(line))
        last = "\n".join([TIMESTAMP.sub("", lines[start])] + lines[start + 1:])
        msg = results[C].get(DEPLOY, {}).get("msg", "")
        check(by_hand.returncode == 1 and "安装失败" in last and "compare_service_url" in last,
              f"ostrel by hand: {by_hand.returncode} {last!r}")
        check(msg == last, f"R1, {C}: failed with {msg!r}, ostrel's last message is {last!r}")
        deployed_r1 = tree(services[A])

        # 2. a gets R2, b runs R1 again.
        inventory = write_inventory(scratch, tools, {A: {"ostrel_release_dir": os.path.join(scratch, R2)}, B: b_vars})
        os.remove(marker)
        status, stats, results, _ = checked_playbook(scratch, inventory, [A, B])
        check(status == 0, f"R2: exit status {status}, expected 0")
        changed = relative(services[A], results[A].get(DEPLOY, {}).get("changed_files", []))
        check(stats[A]["failures"] == 0 and {"orders/app/mirzel.conf", "billing/jars-extra/multiplex-driver-2.2.0.jar",
                                              "billing/jars-extra/multiplex-driver-2.1.0.jar"} <= set(changed),
              f"R2, {A}: {stats[A]}, changed {changed}")
        check_fact(roots[A], [R1, R2], R2, f"R2, {A}")
        check(stats[B]["failures"] == 0 and stats[B]["changed"] == 0, f"R1 again, {B}: {stats[B]}")
        check(not os.path.exists(marker), f"R1 again, {B}: the handler restarted services")

        # 2b. b with another mode for orders' files and the same release:
        # only the ownership step changes them, in check mode as for real.
        b_vars["ostrel_ownership"]["orders"]["mode"] = "0600"
        inventory = write_inventory(scratch, tools, {B: b_vars})
        status, stats, results, _ = checked_playbook(scratch, inventory, [B])
        changed = relative(services[B], results[B].get(DEPLOY, {}).get("changed_files", []))
        check(status == 0 and changed == ["orders/app/config/application.properties",
                                          "orders/app/config/report-datasource.properties",
                                          "orders/app/mirzel.conf", "orders/app/palvantis.properties"],
              f"ownership alone, {B}: {changed}")

        # d, never deployed, lists exactly the files R1 changed on a, with
        # their contents, and nothing is written.
        status, stats, results, output = finish_playbook(check_d)
        check(status == 0 and stats[D]["changed"] > 0, f"check mode, {D}: exit status {status}, {stats[D]}")
        predicted = results[D].get(DEPLOY, {})
        predicted_files = relative(roots[D], predicted.get("changed_files", []))
        check(predicted.get("changed") is True and predicted_files == deployed_files,
              f"check mode, {D}: predicted {predicted_files}, R1 changed {deployed_files} on {A}")
        app_properties = os.path.join(services[D], "orders/app/config/application.properties")
        check_secrets(output, predicted, {
            app_properties: f"replace from rewrite of {app_properties}, ",
            os.path.join(services[D], "orders/app/mirzel.conf"): "create from "}, f"check mode, {D}")
        # Only the package went to the host, into the role's release cache.
        check(tree(services[D]) == original and sorted(os.listdir(roots[D])) == ["services", "work"]
              and os.listdir(os.path.join(roots[D], "work")) == ["releases"]
              and os.listdir(os.path.join(roots[D], "work", "releases")) == [R1],
              f"check mode, {D}: the host changed")

        # 3. Back to R1 on a, keeping one release; b has lost its ostrel.
        # 4. The rollback again: no change.
        rollback = {"ostrel_release_dir": os.path.join(scratch, R2), "ostrel_release": R1, "ostrel_keep_releases": 1}
        missing = os.path.join(roots[B], "bin", "ostrel")
        inventory = write_inventory(scratch, tools, {A: rollback, B: dict(
            b_vars, ostrel_binary=missing, ostrel_release_dir=os.path.join(scratch, R2))})
        status, stats, results, _ = checked_playbook(scratch, inventory, [A])
        b_status, b_stats, b_results, _ = checked_playbook(scratch, inventory, [B])
        stats.update(b_stats)
        results.update(b_results)
        check(status == 0 and b_status == 2 and stats[A]["failures"] == 0 and stats[A]["changed"] > 0, f"rollback: {status} {stats[A]}")
        msg = results[B].get(PROBE, {}).get("msg", "")
        check(stats[B]["failures"] == 1 and msg == f"ostrel not found: {missing}", f"no ostrel, {B}: {msg!r}")
        # Found before the package was copied.
        kept = sorted(os.listdir(os.path.join(roots[B], "work", "releases")))
        check(kept == [R1], f"no ostrel, {B}: releases on the host {kept}")
        for attempt in ("rollback", "rollback again"):
            if attempt == "rollback again":
                status, stats, results, _ = checked_playbook(scratch, inventory, [A])
                check(status == 0 and stats[A]["failures"] == 0 and stats[A]["changed"] == 0, f"{attempt}: {stats[A]}")
            check(tree(services[A]) == deployed_r1, f"{attempt}: a's files are not R1's")
            # R2, the previous release, stays although one is to be kept.
            releases = [R2, R1]
            check_fact(roots[A], releases, R1, attempt)
            kept = sorted(os.listdir(os.path.join(roots[A], "work", "releases")))
            check(kept == sorted(releases), f"{attempt}: releases kept on a: {kept}")

        # 5. The canary batches of site.yml on c and d: c, the first host,
        # fails, and the rollout stops before d.
        status, stats, results, _ = playbook(scratch, inventory, [C, D], canary=True)
        check(status == 2 and stats[C]["failures"] == 1 and DEPLOY not in results[D]
              and tree(services[D]) == original and not os.path.exists(os.path.join(roots[D], "facts.d")),
              f"canary: {status} {stats}")

        # 6. d for real, billing's jar directory unwritable: orders is
        # installed, billing is not; the record says so and the recap counts
        # the change, the host fails.
        jars = os.path.join(services[D], "billing/jars")
        subprocess.run(["chattr", "+i", jars], check=True)
        try:
            inventory = write_inventory(scratch, tools, {})
            status, stats, results, _ = playbook(scratch, inventory, [D])
        finally:
            subprocess.run(["chattr", "-i", jars], check=True)
        deployed = results[D].get(DEPLOY, {})
        check(status == 2 and stats[D]["failures"] == 1 and stats[D]["changed"] > 0,
              f"part-way, {D}: {status} {stats[D]}")
        check(deployed.get("installed_services") == ["orders"] and deployed.get("changed_services") == ["orders"]
              and deployed.get("changed_files"), f"part-way, {D}: {deployed.get('installed_services')} "
              f"{deployed.get('changed_services')}")
        with open(os.path.join(roots[D], "facts.d", "ostrel.fact")) as f:
            fact = json.load(f)
        check(fact.get("services") == {"orders": R1} and fact.get("releases") == [R1], f"part-way, {D}: fact {fact}")
        console = deployed.get("console_file", "")
        with open(console) as f:
            kept = f.read()
        check(os.path.dirname(console) == os.path.join(roots[D], "work", "console") and kept == deployed.get("stderr")
              and deployed.get("console_tail") == kept.splitlines()[-40:], f"part-way, {D}: console {console}")

        # 7. b gets R2 by URL from an HTTP server on this machine, twice:
        # downloaded once, the same files as a got from the controller.
        served = os.path.join(scratch, "served")
        os.mkdir(served)
        archive = os.path.join(served, f"{R2}.tar.gz")
        subprocess.run(["tar", "-czf", archive, "-C", os.path.join(scratch, R2), "."], check=True)
        with open(archive, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        port = free_port()
        server_log = open(os.path.join(scratch, "http.log"), "w")
        server = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port)],
                                  cwd=served, stdout=server_log, stderr=subprocess.STDOUT)
        try:
            wait_for_port(port)
            by_url = {"ostrel_release_dir": "", "ostrel_release": R2, "ostrel_release_sha256": digest,
                      "ostrel_release_url": f"http://127.0.0.1:{port}/{R2}.tar.gz"}
            inventory = write_inventory(scratch, tools, {B: dict(b_vars, **by_url)})
            status, stats, results, _ = checked_playbook(scratch, inventory, [B])
            check(status == 0 and stats[B]["changed"] > 0, f"by URL, {B}: {status} {stats[B]}")
            status, stats, results, _ = playbook(scratch, inventory, [B])
            check(status == 0 and stats[B]["changed"] == 0, f"by URL again, {B}: {status} {stats[B]}")
        finally:
            server.terminate()
            server.wait()
            server_log.close()
        with open(os.path.join(scratch, "http.log")) as f:
            gets = [line for line in f if f"GET /{R2}.tar.gz" in line]
        check(len(gets) == 1, f"by URL, {B}: the archive was fetched {len(gets)} times")
        check(tree(os.path.join(roots[B], "work", "releases", R2)) == tree(os.path.join(scratch, R2)),
              f"by URL, {B}: the unpacked package differs")
        check_fact(roots[B], [R1, R2], R2, f"by URL, {B}")

        output = lint.communicate()[0]
        print(f"$ ansible-lint --profile production\n{output}")
        check(lint.returncode == 0 and "0 failure(s), 0 warning(s)" in output, "ansible-lint: not clean")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    if failures:
        sys.exit(f"{len(failures)} check(s) failed")
    print("ok")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port):
    stop = time.monotonic() + 10
    while time.monotonic() < stop:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    sys.exit(f"nothing listens on 127.0.0.1:{port}")


def ids(owner, group):
    import grp
    import pwd
    uid = owner if isinstance(owner, int) else pwd.getpwnam(owner).pw_uid
    gid = group if isinstance(group, int) else grp.getgrnam(group).gr_gid
    return uid, gid


if __name__ == "__main__":
    main()
