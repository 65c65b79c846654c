#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs site.yml over SSH against three hosts on this machine: one sshd per
loopback address (127.0.0.2, .3, .4), each host with its own services root
and tool state. The controller's SSH connections go through a counting
proxy (ssh's ProxyCommand), which gives the bytes the controller sent to
each host; every play's wall time and those bytes are printed.

  1. check mode on x and y, never deployed, then R1 for real: check mode
     names the files the real run changes;
  2. R2 on x, y and z in one batch (check mode first, as in 3 and 4), z with an install configuration ostrel
     refuses: z fails with ostrel's message, x and y have R2;
  3. x rolls back to R1;
  4. y gets R2 again as an archive by URL from an HTTP server on 127.0.0.1
     after R2 was removed from its cache: the controller sends next to
     nothing, and a second run fetches nothing.

Each release's mirzel archive is padded with 4 MiB that do not compress, so
that the package outweighs the tasks; OSTREL_SSH_TEST_PAD_MIB=N pads it with
N MiB instead, to measure a large release (not in CI), and
OSTREL_SSH_TEST_COMPRESS=1 turns SSH compression on, as Ansible's default
ssh_args do.

Usage: ssh_test.py OSTREL OSTRELCTL ANSIBLE_PLAYBOOK
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ansible_test as t  # noqa: E402

ADDRESSES = {"x": "127.0.0.2", "y": "127.0.0.3", "z": "127.0.0.4"}
R1, R2 = t.R1, t.R2

# The proxy: copies between ssh and the host's sshd, and keeps the count of
# the bytes from ssh (the controller) in COUNT_PREFIX.PID, updated as they
# pass.
PROXY = r'''
import os, selectors, socket, sys
host, port, count_file = sys.argv[1], int(sys.argv[2]), "%s.%d" % (sys.argv[3], os.getpid())
s = socket.create_connection((host, port))
fd = os.open(count_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
sent = 0
sel = selectors.DefaultSelector()
sel.register(0, selectors.EVENT_READ)
sel.register(s, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        if key.fileobj == 0:
            data = os.read(0, 1 << 16)
            if not data:
                s.shutdown(socket.SHUT_WR)
                sel.unregister(0)
                continue
            s.sendall(data)
            sent += len(data)
            os.pwrite(fd, b"%20d" % sent, 0)
        else:
            data = s.recv(1 << 16)
            if not data:
                sys.exit(0)
            os.write(1, data)
'''


def start_sshd(scratch, name, address, port, client_pub):
    d = os.path.join(scratch, "sshd-" + name)
    os.mkdir(d)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, "host_key")], check=True)
    shutil.copy(client_pub, os.path.join(d, "authorized_keys"))
    config = os.path.join(d, "sshd_config")
    with open(config, "w") as f:
        f.write(f"""ListenAddress {address}:{port}
HostKey {d}/host_key
PidFile {d}/sshd.pid
AuthorizedKeysFile {d}/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
LogLevel VERBOSE
Subsystem sftp /usr/lib/openssh/sftp-server
""")
    log = open(os.path.join(d, "sshd.log"), "w")
    return subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stdout=log, stderr=subprocess.STDOUT)


def wait_for(address, port):
    import socket
    stop = time.monotonic() + 10
    while time.monotonic() < stop:
        with socket.socket() as s:
            if s.connect_ex((address, port)) == 0:
                return
        time.sleep(0.05)
    sys.exit(f"no sshd on {address}:{port}")


def sent_bytes(counts_dir, host):
    """Bytes the controller has sent to `host` over all its connections."""
    total = 0
    for name in os.listdir(counts_dir):
        if name.startswith(host + "."):
            with open(os.path.join(counts_dir, name)) as f:
                text = f.read().strip()
            total += int(text or 0)
    return total


def pad(package_dir, mib):
    """Adds mib MiB of random bytes, stored, to the package's mirzel archive."""
    archive = [n for n in os.listdir(package_dir) if n.startswith("Korvane1.0-mirzel-")][0]
    with zipfile.ZipFile(os.path.join(package_dir, archive), "a") as z:
        with z.open("pad/random.bin", "w") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))


def main():
    ostrel, ostrelctl, t.ANSIBLE_PLAYBOOK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    if not os.path.exists("/usr/sbin/sshd"):
        sys.exit("sshd is missing: install openssh-server (scripts/install-deps ansible)")
    scratch = tempfile.mkdtemp(prefix="ostrel-ssh-")
    servers = []
    timings = []
    try:
        env = os.environ
        ssh_dir = os.path.join(scratch, "ssh")
        counts = os.path.join(scratch, "counts")
        os.makedirs(ssh_dir)
        os.makedirs(counts)
        client_key = os.path.join(ssh_dir, "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", client_key], check=True)
        proxy = os.path.join(ssh_dir, "count_proxy.py")
        with open(proxy, "w") as f:
            f.write(PROXY)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege separation directory
        ports = {h: t.free_port() for h in ADDRESSES}
        for h, address in ADDRESSES.items():
            servers.append(start_sshd(scratch, h, address, ports[h], client_key + ".pub"))
        for h, address in ADDRESSES.items():
            wait_for(address, ports[h])

        with open(os.path.join(scratch, "ansible.cfg"), "w") as f:
            # As the example ansible.cfg: connection reuse, no compression.
            # OSTREL_SSH_TEST_COMPRESS=1: Ansible's default, with -C, to compare.
            compress = "-C " if os.environ.get("OSTREL_SSH_TEST_COMPRESS") == "1" else ""
            f.write(f"[ssh_connection]\nssh_args = {compress}-o ControlMaster=auto -o ControlPersist=60s\n"
                    f"control_path_dir = {scratch}/cp\npipelining = True\n")
        for key, value in {
            "ANSIBLE_HOME": os.path.join(scratch, "ansible-home"),
            "ANSIBLE_LOCAL_TEMP": os.path.join(scratch, "ansible-local-tmp"),
            "ANSIBLE_CONFIG": os.path.join(scratch, "ansible.cfg"),
            "ANSIBLE_CALLBACK_PLUGINS": os.path.join(t.HERE, "tests", "callback_plugins"),
            "ANSIBLE_CALLBACKS_ENABLED": "record_results",
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "PYTHONDONTWRITEBYTECODE": "1",
        }.items():
            env[key] = value

        for release in (R1, R2):
            subprocess.run([os.path.join(t.ROOT, "scripts", "pack-example-release"), os.path.join(scratch, release),
                            release], check=True)
            pad(os.path.join(scratch, release), int(os.environ.get("OSTREL_SSH_TEST_PAD_MIB") or 4))
        with open(os.path.join(scratch, R2, "mirzel.conf"), "a") as f:
            f.write("# release 2\n")
        examples = os.path.join(t.ROOT, "examples", "services")
        roots = {h: os.path.join(scratch, h) for h in ADDRESSES}
        services = {h: os.path.join(roots[h], "services") for h in ADDRESSES}
        for h in ADDRESSES:
            shutil.copytree(examples, services[h], symlinks=True)
        original = t.tree(services["x"])

        def inventory(overrides):
            hosts = {}
            for h, address in ADDRESSES.items():
                root = roots[h]
                hosts[h] = {
                    "ansible_host": address,
                    "ansible_port": ports[h],
                    "ansible_ssh_common_args": (f"-o ProxyCommand='{sys.executable} {proxy} %h %p "
                                                f"{counts}/{h}' -o StrictHostKeyChecking=no "
                                                f"-o UserKnownHostsFile=/dev/null"),
                    "ansible_remote_tmp": os.path.join(root, "ansible-tmp"),
                    "mirzel_services_root": services[h],
                    "ostrel_work_dir": os.path.join(root, "work"),
                    "ostrel_fact_dir": os.path.join(root, "facts.d"),
                    "ostrel_state_dir": os.path.join(root, "state"),
                    "ostrel_lock_dir": os.path.join(root, "lock"),
                    "ostrel_release_dir": os.path.join(scratch, R1),
                    "ostrel_binary": ostrel,
                    "ostrel_ctl_binary": ostrelctl,
                    "ostrel_ownership": {},
                    "ostrel_restart": {},
                }
                hosts[h].update(overrides.get(h, {}))
            doc = {"mirzel_hosts": {"hosts": hosts, "vars": {
                "ansible_user": "root",
                "ansible_ssh_private_key_file": client_key,
                "ansible_python_interpreter": sys.executable,
            }}}
            path = os.path.join(scratch, "hosts.json")
            with open(path, "w") as f:
                json.dump(doc, f)
            return path

        def checked_play(what, hosts, inv):
            """The play in check mode, then for real: check mode names the
            files the real run changes, and fails the hosts it fails."""
            _, check_stats, predicted, _ = play("check mode, " + what, hosts, "--check", inv=inv)
            out = play(what, hosts, inv=inv)
            for h in hosts:
                said = predicted[h].get(t.DEPLOY, {}).get("changed_files")
                did = out[2][h].get(t.DEPLOY, {}).get("changed_files")
                t.check(said == did and (check_stats[h]["failures"] > 0) == (out[1][h]["failures"] > 0),
                        f"{what}, {h}: check mode predicted {said}, the run changed {did}")
            return out

        def play(what, hosts, *extra, inv):
            before = {h: sent_bytes(counts, h) for h in hosts}
            since = time.monotonic()
            out = t.playbook(scratch, inv, hosts, *extra)
            elapsed = time.monotonic() - since
            sent = {h: sent_bytes(counts, h) - before[h] for h in hosts}
            timings.append((what, elapsed, sent))
            return out

        # 1. Check mode on never-deployed hosts, then the real run.
        inv = inventory({})
        _, check_stats, predicted, _ = play("check mode, R1 (copy)", ["x", "y"], "--check", inv=inv)
        for h in ("x", "y"):
            check_results = predicted[h].get(t.DEPLOY, {})
            t.check(check_stats[h]["failures"] == 0 and check_results.get("changed_files"),
                    f"check mode, {h}: {check_stats[h]}")
            t.check(t.tree(services[h]) == original, f"check mode, {h}: the microservices changed")
        status, stats, results, _ = play("R1 (copy)", ["x", "y"], inv=inv)
        t.check(status == 0, f"R1: exit status {status}")
        for h in ("x", "y"):
            t.check(results[h].get(t.DEPLOY, {}).get("changed_files") == predicted[h].get(t.DEPLOY, {}).get(
                "changed_files"), f"R1, {h}: check mode and the real run differ")
            t.check_fact(roots[h], [R1], R1, f"R1, {h}")
        deployed_r1 = t.tree(services["x"])

        # 2. R2 on x, y and z in one batch; z's configuration is refused.
        inv = inventory({h: {"ostrel_release_dir": os.path.join(scratch, R2)} for h in ADDRESSES} | {
            "z": {"ostrel_release_dir": os.path.join(scratch, R2),
                  "ostrel_services": [{"service_name": "orders", "user.dir": services["z"] + "/orders/app"}]}})
        status, stats, results, _ = checked_play("R2 (copy), z failing", ["x", "y", "z"], inv=inv)
        msg = results["z"].get(t.DEPLOY, {}).get("msg", "")
        t.check(status == 2 and stats["z"]["failures"] == 1 and "compare_service_url" in msg,
                f"R2, z: {status} {stats['z']} {msg!r}")
        t.check(t.tree(services["z"]) == original, "R2, z: the microservices changed")
        for h in ("x", "y"):
            t.check("orders/app/mirzel.conf" in "".join(
                os.path.relpath(p, services[h]) for p in results[h].get(t.DEPLOY, {}).get("changed_files", [])),
                f"R2, {h}: {results[h].get(t.DEPLOY, {}).get('changed_files')}")
            t.check_fact(roots[h], [R1, R2], R2, f"R2, {h}")

        # 3. x back to R1.
        inv = inventory({"x": {"ostrel_release": R1, "ostrel_release_dir": ""}})
        status, stats, results, _ = checked_play("rollback to R1", ["x"], inv=inv)
        t.check(status == 0 and stats["x"]["changed"] > 0 and t.tree(services["x"]) == deployed_r1,
                f"rollback, x: {status} {stats['x']}")
        t.check_fact(roots["x"], [R2, R1], R1, "rollback, x")

        # 4. y: R2's package leaves the cache, and comes back by URL.
        served = os.path.join(scratch, "served")
        os.mkdir(served)
        archive = os.path.join(served, f"{R2}.tar")
        subprocess.run(["tar", "-cf", archive, "-C", os.path.join(scratch, R2), "."], check=True)
        with open(archive, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        shutil.rmtree(os.path.join(roots["y"], "work", "releases", R2))
        port = t.free_port()
        http_log = open(os.path.join(scratch, "http.log"), "w")
        server = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port)],
                                  cwd=served, stdout=http_log, stderr=subprocess.STDOUT)
        servers.append(server)
        t.wait_for_port(port)
        by_url = {"ostrel_release_dir": "", "ostrel_release": R2, "ostrel_release_sha256": digest,
                  "ostrel_release_url": f"http://127.0.0.1:{port}/{R2}.tar"}
        inv = inventory({"y": by_url})
        for attempt in ("R2 by URL", "R2 by URL again"):
            status, stats, results, _ = checked_play(attempt, ["y"], inv=inv)
            t.check(status == 0, f"{attempt}, y: {status} {stats['y']}")
        t.check(t.tree(os.path.join(roots["y"], "work", "releases", R2)) == t.tree(os.path.join(scratch, R2)),
                "by URL, y: the package differs")
        with open(os.path.join(scratch, "http.log")) as f:
            gets = [line for line in f if f"GET /{R2}.tar" in line]
        t.check(len(gets) == 1, f"by URL, y: fetched {len(gets)} times")
        # The package is larger than what the controller sends besides it,
        # the tasks: copied, it is part of what x was sent; by URL, not.
        package_bytes = sum(os.path.getsize(os.path.join(scratch, R2, n)) for n in os.listdir(os.path.join(scratch, R2)))
        sent = {what: by_host for what, _, by_host in timings}
        copy_sent, url_sent = sent["check mode, R2 (copy), z failing"]["x"], sent["check mode, R2 by URL"]["y"]
        t.check(url_sent < package_bytes < copy_sent, f"bytes: R2 copied {copy_sent}, by URL {url_sent}, "
                f"package {package_bytes}")
    finally:
        for s in servers:
            s.terminate()
            s.wait()
        print(f"{'play':<36} {'wall s':>7}  bytes sent by the controller per host")
        for what, elapsed, sent in timings:
            print(f"{what:<36} {elapsed:7.1f}  " + ", ".join(f"{h} {n}" for h, n in sent.items()))
        subprocess.run(["sh", "-c", f"for s in {scratch}/cp/*; do [ -S \"$s\" ] && ssh -o ControlPath=\"$s\" "
                        "-O exit x 2>/dev/null; done; true"])
        shutil.rmtree(scratch, ignore_errors=True)
    if t.failures:
        sys.exit(f"{len(t.failures)} check(s) failed")
    print("ok")


if __name__ == "__main__":
    main()
