#!/usr/bin/python
# SPDX-License-Identifier: Apache-2.0
# Copyright the ostrel developers. Licensed under the Apache License, Version 2.0.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
module: ostrel_deploy
short_description: Install a mirzel release into the microservices of a host with ostrel
description:
  - Runs C(ostrelctl plan -json) with the options of the run, then ostrel with an argument list
    (no shell) in I(chdir), and reports C(changed) only when a file of the microservices changed.
    The changed files are the plan's, for the microservices whose record (C(ostrelctl status -json))
    the run wrote, and the files whose mode, owner or group the ownership step changed.
  - After the run, sets the owner, group and mode that I(ownership) gives per service on the two
    templates in its C(user.dir) and its connection properties files, through a descriptor, following
    no symbolic link, neither at a file's name nor on the way to it; a file behind a link, or with
    more than one hard link, is left as it is with a warning (C(ownership_skipped)).
  - On failure, C(msg) is the last console message of ostrel (or of the plan, which runs ostrel's
    checks), or says that a program is missing or cannot be run and why; C(console_tail) holds the
    last lines of the console. Each run's console is kept in I(console_dir).
  - Writes I(config_file) from I(services) before the run, and after it the record I(record_file)
    (a local fact - the kept releases, the release each service runs as the tool's record says, the
    digest of each kept package), removing from I(releases_dir) the releases beyond I(keep_releases)
    after a successful run. These count in C(changed) when they change; C(changed_files) lists only
    microservice files.
  - In check mode ostrel does not run; the plan alone gives the changed files and the diff, the
    configuration being staged in a temporary file.
  - The diff shows, per changed file, only what is done to it, its size, source, mode and owner,
    and with I(show_plan_diffs) the plan's unified diff of each properties file it rewrites.
version_added: "1.0.0"
author: ostrel developers
options:
  binary:
    description: Path of the ostrel program on the host.
    type: path
    required: true
  ctl_binary:
    description: Path of the companion program ostrelctl on the host.
    type: path
    required: true
  state_dir:
    description: The tool's state directory (C(OSTREL_STATE_DIR)); unset - the tool's default.
    type: path
  lock_dir:
    description: The tool's lock directory (C(OSTREL_LOCK_DIR)); unset - the tool's default.
    type: path
  show_plan_diffs:
    description:
      - Add the plan's unified diff of each rewritten properties file to the diff. The tool masks
        passwords in URLs in it, but shows the other lines of the file as they are, a password
        property among them.
    type: bool
    default: false
  console_dir:
    description: Directory that keeps the console of each run, named RELEASE-TIME.log.
    type: path
    required: true
  package_dir:
    description: The release package on the host (C(-package_dir)).
    type: path
    required: true
  config_file:
    description: The install configuration on the host (C(-config_file)), written from I(services) as JSON.
    type: path
    required: true
  release:
    description: Version of the release in I(package_dir), for the record.
    type: str
    required: true
  digest:
    description: Digest of the package copied for I(release) (M(ostrel_package)); omitted for a rollback.
    type: str
  record_file:
    description: The record, a local fact file such as C(/etc/ansible/facts.d/ostrel.fact).
    type: path
    required: true
  releases_dir:
    description: Directory holding one directory per kept release.
    type: path
    required: true
  keep_releases:
    description: How many releases stay, most recently deployed first; releases a service runs stay too.
    type: int
    default: 3
  chdir:
    description: Directory where ostrel runs; relative paths of I(services) start there.
    type: path
    required: true
  services:
    description: The entries of the install configuration (the content of I(config_file)).
    type: list
    elements: dict
    required: true
  service_names:
    description: Names of the services to install (C(-service_name)); empty installs every entry.
    type: list
    elements: str
    default: []
  auto_create_dir:
    description: Pass C(-auto_create_dir).
    type: bool
    default: false
  silence:
    description: Pass C(-silence).
    type: bool
    default: false
  ownership:
    description:
      - Per service name, a dict with any of C(owner) (user name or id), C(group) (group name or id)
        and C(mode) (octal text such as C("0640")) for the files ostrel writes whole.
    type: dict
    default: {}
notes:
  - Supports check mode and diff mode.
"""

EXAMPLES = r"""
- name: Install the release
  ostrel_deploy:
    binary: /usr/bin/ostrel
    ctl_binary: /usr/bin/ostrelctl
    console_dir: /var/lib/ostrel-role/console
    package_dir: /var/lib/ostrel/releases/V202512-01-000
    config_file: /var/lib/ostrel/config.json
    release: V202512-01-000
    record_file: /etc/ansible/facts.d/ostrel.fact
    releases_dir: /var/lib/ostrel/releases
    chdir: /var/lib/ostrel
    services: "{{ ostrel_services }}"
    ownership:
      orders: {owner: orders, group: orders, mode: "0640"}
"""

RETURN = r"""
changed_files:
  description: Paths of the microservice files that changed (or would change in check mode).
  returned: always
  type: list
  elements: str
changed_services:
  description: Names of the services with a changed file.
  returned: always
  type: list
  elements: str
ownership_skipped:
  description: Files whose owner, group and mode were not set (a warning says why), when ostrel ran.
  returned: when ostrel ran
  type: list
  elements: str
services:
  description: Names of the entries that ostrel installs (selected by I(service_names)).
  returned: success
  type: list
  elements: str
record:
  description: The record as written to I(record_file) (in check mode, as it would be).
  returned: success
  type: dict
removed_releases:
  description: Releases removed from I(releases_dir) (in check mode, that would be).
  returned: success
  type: list
  elements: str
msg:
  description: What happened; on failure the last console message of ostrel or why it could not run.
  returned: always
  type: str
installed_services:
  description: Names of the services whose record the run wrote (the tool installed them).
  returned: when ostrel ran
  type: list
  elements: str
console_file:
  description: Where the console of the run is kept on the host.
  returned: when ostrel ran
  type: str
install_failed:
  description: Set when ostrel or the ownership step failed (files may have changed before).
  returned: when ostrel failed
  type: bool
console_tail:
  description: The last lines of the console.
  returned: when ostrel failed
  type: list
  elements: str
plan:
  description: The plan of the run (C(ostrelctl plan -json)).
  returned: in check mode
  type: dict
rc:
  description: Exit status of ostrel.
  returned: when ostrel ran
  type: int
stderr:
  description: The console output of ostrel.
  returned: when ostrel ran
  type: str
"""

import datetime
import grp
import json
import os
import pwd
import shutil
import stat
import subprocess
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.ostrel_plan import (PLAN_FORMAT, STATUS_FORMAT, PlanError, binary_problem, check_format, diff,
                                              failure_message, installed, next_record, ownership_changes,
                                              planned_changes, record_key, service_files, set_ownership)

# Console lines returned on failure, the last ones of the run.
CONSOLE_TAIL = 40


def resolve_ownership(module, ownership):
    """{service: {uid, gid, mode}} with names looked up and modes parsed."""
    out = {}
    for service, settings in ownership.items():
        if not isinstance(settings, dict):
            module.fail_json(msg="ownership of service %s: expected a dict of owner, group, mode" % service)
        unknown = set(settings) - {"owner", "group", "mode"}
        if unknown:
            module.fail_json(msg="ownership of service %s: unknown keys %s" % (service, ", ".join(sorted(unknown))))
        numeric = {}
        owner, group, mode = settings.get("owner"), settings.get("group"), settings.get("mode")
        try:
            if owner is not None:
                numeric["uid"] = int(owner) if str(owner).isdigit() else pwd.getpwnam(str(owner)).pw_uid
            if group is not None:
                numeric["gid"] = int(group) if str(group).isdigit() else grp.getgrnam(str(group)).gr_gid
        except KeyError:
            module.fail_json(msg="ownership of service %s: no such %s" % (
                service, "user %s" % owner if "uid" not in numeric else "group %s" % group))
        if mode is not None:
            try:
                numeric["mode"] = int(str(mode), 8)
                if not 0 <= numeric["mode"] <= 0o7777:
                    raise ValueError
            except ValueError:
                module.fail_json(msg="ownership of service %s: mode %r is not an octal mode such as \"0640\""
                                 % (service, mode))
        out[str(service).strip()] = numeric
    return out


def check_binary(module, path, name):
    problem = binary_problem(path, name)
    if problem:
        module.fail_json(msg=problem, changed_files=[], changed_services=[])


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def write_file(path, data, mode=0o644):
    """Writes data through a temporary file, a sync and a rename; returns
    whether the content changed."""
    if read_file(path) == data:
        return False
    directory = os.path.dirname(path)
    os.makedirs(directory, mode=0o755, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".ostrel-", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, mode)
        os.rename(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    return True


def json_bytes(value):
    return (json.dumps(value, indent=2, ensure_ascii=False, sort_keys=True) + "\n").encode("utf-8")


class Tool(object):
    """Runs ostrel and its companion program with the role's environment."""

    def __init__(self, module):
        p = module.params
        self.module = module
        self.env = dict(os.environ)
        for key, value in (("OSTREL_STATE_DIR", p["state_dir"]), ("OSTREL_LOCK_DIR", p["lock_dir"])):
            if value:
                self.env[key] = value

    def run(self, argv, stderr=subprocess.PIPE):
        try:
            return subprocess.run(argv, cwd=self.module.params["chdir"], env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=stderr)
        except OSError as e:
            self.module.fail_json(msg="cannot run %s: %s" % (argv[0], e.strerror))

    def document(self, argv, want, what):
        """The JSON document a run of the companion program prints, or a
        failure of the host with the run's last console message."""
        run = self.run(argv)
        stderr = run.stderr.decode("utf-8", "replace")
        if run.returncode != 0:
            self.module.fail_json(msg=failure_message(run.returncode, stderr), rc=run.returncode, stderr=stderr,
                                  cmd=argv, changed_files=[], changed_services=[])
        try:
            return check_format(json.loads(run.stdout.decode("utf-8")), want, what), stderr
        except (ValueError, PlanError) as e:
            self.module.fail_json(msg="%s: %s" % (" ".join(argv), e))


def ownership_targets(entries, plan, chdir, ownership):
    """{path: settings} of the planned services' files that the operator's
    ownership settings name, per service of the plan."""
    planned = {s["service"] for s in plan.get("services", [])}
    targets = {}
    for entry in entries:
        name = str(entry.get("service_name", "")).strip()
        if name in planned and ownership.get(name):
            for path in service_files(entry, chdir):
                targets[path] = ownership[name]
    return targets


def running_releases(status, entries):
    """{service: release} of the host's entries, as the tool's record says."""
    records = installed(status)
    out = {}
    for entry in entries:
        record = records.get(record_key(entry.get("service_name", ""), entry.get("user.dir", "")))
        if record is not None and record.get("release"):
            out[str(entry["service_name"]).strip()] = record["release"]
    return out


def keep_console(p, stderr):
    """Writes a run's console to console_dir, named by the release and the
    time, and returns its path."""
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%S.%fZ")
    path = os.path.join(p["console_dir"], "%s-%s.log" % (p["release"], stamp))
    write_file(path, stderr, mode=0o600)
    return path


def drop_consoles(p, kept):
    """Removes the consoles of releases that are no longer kept."""
    try:
        names = os.listdir(p["console_dir"])
    except OSError:
        return
    for name in names:
        if name.endswith(".log") and name.rsplit("-", 1)[0] not in kept:
            os.remove(os.path.join(p["console_dir"], name))


def main():
    module = AnsibleModule(
        argument_spec=dict(
            binary=dict(type="path", required=True),
            ctl_binary=dict(type="path", required=True),
            state_dir=dict(type="path"),
            lock_dir=dict(type="path"),
            package_dir=dict(type="path", required=True),
            config_file=dict(type="path", required=True),
            release=dict(type="str", required=True),
            digest=dict(type="str"),
            record_file=dict(type="path", required=True),
            releases_dir=dict(type="path", required=True),
            console_dir=dict(type="path", required=True),
            keep_releases=dict(type="int", default=3),
            chdir=dict(type="path", required=True),
            services=dict(type="list", elements="dict", required=True),
            service_names=dict(type="list", elements="str", default=[]),
            auto_create_dir=dict(type="bool", default=False),
            silence=dict(type="bool", default=False),
            ownership=dict(type="dict", default={}),
            show_plan_diffs=dict(type="bool", default=False),
        ),
        supports_check_mode=True,
    )
    p = module.params
    ownership = resolve_ownership(module, p["ownership"])
    check_binary(module, p["binary"], "ostrel")
    check_binary(module, p["ctl_binary"], "ostrelctl")
    chdir = p["chdir"]
    tool = Tool(module)
    config = json_bytes(p["services"])
    entries = [e for e in p["services"] if isinstance(e, dict)]
    try:
        previous = json.loads(read_file(p["record_file"]) or b"{}")
    except ValueError:
        previous = {}

    # The plan of this run, from the configuration the run reads; in check
    # mode that is a temporary copy, as config_file is left as it is.
    config_changed = read_file(p["config_file"]) != config
    if module.check_mode:
        staged = tempfile.NamedTemporaryFile(prefix="ostrel-config-", suffix=".json")
        staged.write(config)
        staged.flush()
        config_path = staged.name
    else:
        write_file(p["config_file"], config)
        config_path = p["config_file"]
    options = ["-package_dir", p["package_dir"], "-config_file", config_path]
    if p["service_names"]:
        options += ["-service_name", ",".join(p["service_names"])]
    if p["auto_create_dir"]:
        options.append("-auto_create_dir")
    if p["silence"]:
        options.append("-silence")
    plan, _ = tool.document([p["ctl_binary"], "plan"] + options + ["-json"], PLAN_FORMAT, "the plan")
    status, _ = tool.document([p["ctl_binary"], "status", "-json"], STATUS_FORMAT, "the record")
    planned = planned_changes(plan, chdir)
    # The plan's unified diffs mask passwords in URLs but not the value of a
    # password property shown as context: off unless the operator asks.
    diffs = {os.path.normpath(os.path.join(chdir, d["path"])): d["unified"]
             for s in plan.get("services", []) for d in s.get("diffs", [])} if p["show_plan_diffs"] else {}
    names = [s["service"] for s in plan.get("services", [])]
    targets = ownership_targets(entries, plan, chdir, ownership)
    owned = ownership_changes(plan, targets, chdir)
    shown = diff({f["path"]: f for files in planned.values() for f in files}, diffs, owned) if module._diff else []

    def files_of(services):
        files = {f["path"] for s in services for f in planned.get(s, [])}
        return sorted(files)

    if module.check_mode:
        staged.close()
        changed_files = sorted(set(files_of(names)) | set(owned))
        running = running_releases(status, entries)
        running.update({name: p["release"] for name in names})
        record, dropped = next_record(previous, p["release"], running, p["digest"], max(1, p["keep_releases"]))
        dropped = [r for r in dropped if os.path.isdir(os.path.join(p["releases_dir"], r))]
        result = dict(changed=bool(changed_files) or config_changed or record != previous or bool(dropped),
                      changed_files=changed_files,
                      changed_services=services_with(changed_files, planned, entries, chdir),
                      services=names, record=record, removed_releases=dropped, plan=plan,
                      msg="check mode: %d microservice file(s) would change" % len(changed_files))
        if module._diff:
            result["diff"] = [d for path, d in shown if path in changed_files]
        module.exit_json(**result)

    argv = [p["binary"]] + options
    with tempfile.TemporaryFile() as console:
        run = tool.run(argv, stderr=console)
        console.seek(0)
        stderr_bytes = console.read()
    stderr = stderr_bytes.decode("utf-8", "replace")
    console_file = keep_console(p, stderr_bytes)
    after, _ = tool.document([p["ctl_binary"], "status", "-json"], STATUS_FORMAT, "the record")
    # The services this run installed: those whose record the run wrote.
    before_records, after_records = installed(status), installed(after)
    done = [s["service"] for s in plan.get("services", [])
            if after_records.get(record_key(s["service"], s["user_dir"])) not in
            (None, before_records.get(record_key(s["service"], s["user_dir"])))]
    changed_files = set(files_of(done))
    skipped, ownership_error, ownership_changed = [], None, []
    for path, settings in sorted(targets.items()):
        # After a failed run, only in the services it installed; after a
        # successful one in all, those it left as they were too.
        if run.returncode != 0 and owner_service(path, entries, chdir) not in done:
            continue
        try:
            why = set_ownership(path, settings, ownership_changed)
        except OSError as e:
            ownership_error = "cannot set the ownership of %s: %s" % (e.filename, e.strerror)
            break
        if why is not None:
            module.warn("ownership not set on %s: %s" % (path, why))
            skipped.append(path)
    changed_files = sorted(changed_files | set(ownership_changed))
    running = running_releases(after, entries)
    ok = run.returncode == 0 and ownership_error is None
    record, dropped = next_record(previous, p["release"], running, p["digest"], max(1, p["keep_releases"]),
                                  add_release=ok)
    dropped = [r for r in dropped if os.path.isdir(os.path.join(p["releases_dir"], r))]
    record_changed = write_file(p["record_file"], json_bytes(record))
    for release in dropped:
        shutil.rmtree(os.path.join(p["releases_dir"], release))
        archive = os.path.join(p["releases_dir"], release + ".archive")
        if os.path.exists(archive):
            os.remove(archive)
    drop_consoles(p, record["releases"])
    result = dict(changed=bool(changed_files) or config_changed or record_changed or bool(dropped),
                  changed_files=changed_files,
                  changed_services=services_with(changed_files, planned, entries, chdir),
                  ownership_skipped=skipped, services=names, installed_services=done, record=record,
                  removed_releases=dropped, rc=run.returncode, stderr=stderr, console_file=console_file, cmd=argv)
    if module._diff:
        result["diff"] = [d for path, d in shown if path in changed_files]
    if run.returncode != 0 or ownership_error:
        result["install_failed"] = True
    if run.returncode != 0:
        result["console_tail"] = stderr.splitlines()[-CONSOLE_TAIL:]
        module.fail_json(msg=failure_message(run.returncode, stderr), **result)
    if ownership_error:
        module.fail_json(msg=ownership_error, **result)
    result["msg"] = ("%d microservice file(s) changed" % len(changed_files) if changed_files
                     else "no microservice file changed")
    module.exit_json(**result)


def owner_service(path, entries, chdir):
    for entry in entries:
        if path in service_files(entry, chdir):
            return str(entry.get("service_name", "")).strip()
    return None


def services_with(changed_files, planned, entries, chdir):
    """Names of the services with a changed file: by the plan, or by the
    ownership step on a file that the service's entry names."""
    changed = set(changed_files)
    names = [s for s, files in planned.items() if any(f["path"] in changed for f in files)]
    for path in sorted(changed):
        name = owner_service(path, entries, chdir)
        if name is not None and name in planned and name not in names:
            names.append(name)
    return names


if __name__ == "__main__":
    main()
