#!/usr/bin/python
# SPDX-License-Identifier: Apache-2.0
# Copyright the ostrel developers. Licensed under the Apache License, Version 2.0.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
module: ostrel_deploy
short_description: Install a mirzel release into the microservices of a host with ostrel
description:
  - Runs ostrel with an argument list (no shell) in I(chdir) and reports C(changed) only when a
    file of the microservices changed - content, mode, owner or group, compared before and after
    the run. Files are the native library and jars ostrel may remove or write below the library
    and jar directories, the two templates in each C(user.dir) and the connection properties files.
  - After the run, sets the owner, group and mode that I(ownership) gives per service on the files
    ostrel writes whole (the two templates and the connection properties files); ostrel itself
    keeps the mode, owner and group of a properties file it rewrites. They are set through a descriptor, and no
    symbolic link is followed, neither at a file's name nor on the way to it; a file behind a link,
    or with more than one hard link, is left as it is with a warning (C(ownership_skipped)).
  - On failure, C(msg) is the last console message of ostrel, or says that the program is missing
    or cannot be run and why.
  - Writes I(config_file) from I(services) before the run, and after a successful run the record
    I(record_file) (a local fact - the kept releases, the release of each service, the digest of
    each kept package), removing from I(releases_dir) the releases beyond I(keep_releases). These
    count in C(changed) when they change; C(changed_files) lists only microservice files.
  - In check mode ostrel does not run. The module predicts from the archives' entry CRCs, the
    templates and ostrel's rewrite rules which files the run would add, change or remove, and
    shows them with C(--diff). The prediction assumes that ostrel's checks pass.
  - The diff never shows the content of the templates and properties files (connection
    properties files hold passwords), nor a checksum of it, only whether it changed and the mode,
    owner and group; archive files show size and CRC-32.
version_added: "1.0.0"
author: ostrel developers
options:
  binary:
    description: Path of the ostrel program on the host.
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
  package:
    description:
      - The release package as M(ostrel_package) describes it. Check mode uses it when
        I(package_dir) is not on the host yet.
    type: dict
notes:
  - Supports check mode and diff mode.
"""

EXAMPLES = r"""
- name: Install the release
  ostrel_deploy:
    binary: /usr/bin/ostrel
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
rc:
  description: Exit status of ostrel.
  returned: when ostrel ran
  type: int
stderr:
  description: The console output of ostrel.
  returned: when ostrel ran
  type: str
"""

import grp
import json
import os
import pwd
import shutil
import stat
import subprocess
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.ostrel_plan import (PlanError, changes, diff, failure_message, next_record,
                                              predict, read_package, selected, service_files, set_ownership,
                                              snapshot, trim, watched)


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
        out[trim(str(service))] = numeric
    return out


def check_binary(module, path):
    try:
        st = os.stat(path)
    except FileNotFoundError:
        module.fail_json(msg="ostrel not found: %s" % path)
    except OSError as e:
        module.fail_json(msg="ostrel not found: %s (%s)" % (path, e.strerror))
    if stat.S_ISDIR(st.st_mode):
        module.fail_json(msg="ostrel not executable: %s is a directory" % path)
    if not os.access(path, os.X_OK):
        module.fail_json(msg="ostrel not executable: %s (mode %04o)" % (path, stat.S_IMODE(st.st_mode)))


def apply_ownership(module, entries, chdir, ownership):
    """Sets the operator's owner, group and mode on each service's files;
    returns the files left alone, each with a warning that says why."""
    skipped = []
    for entry in entries:
        settings = ownership.get(trim(str(entry.get("service_name", ""))))
        if not settings:
            continue
        for path in service_files(entry, chdir):
            why = set_ownership(path, settings)
            if why is not None:
                module.warn("ownership not set on %s: %s" % (path, why))
                skipped.append(path)
    return skipped


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def write_file(path, data):
    """Writes data through a temporary file and a rename, mode 0644;
    returns whether the content changed."""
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
        os.chmod(tmp, 0o644)
        os.rename(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    return True


def json_bytes(value):
    return (json.dumps(value, indent=2, ensure_ascii=False, sort_keys=True) + "\n").encode("utf-8")


def bookkeeping(module, installed, write):
    """The record after this run and the releases it drops; writes and
    removes them unless `write` is false. Returns (record, dropped, changed)."""
    p = module.params
    try:
        previous = json.loads(read_file(p["record_file"]) or b"{}")
    except ValueError:
        previous = {}
    record, dropped = next_record(previous, p["release"], installed, p["digest"], max(1, p["keep_releases"]))
    dropped = [r for r in dropped if os.path.isdir(os.path.join(p["releases_dir"], r))]
    data = json_bytes(record)
    changed = bool(dropped) or read_file(p["record_file"]) != data
    if write:
        write_file(p["record_file"], data)
        for release in dropped:
            shutil.rmtree(os.path.join(p["releases_dir"], release))
    return record, dropped, changed


def current_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def services_of(changed, entries, chdir):
    """Names of the entries whose trees or files hold a changed path."""
    names = []
    for entry in entries:
        trees, files = watched([entry], chdir)
        if any(p in files or any(p.startswith(t + os.sep) for t in trees) for p, _ in changed):
            name = trim(str(entry.get("service_name", "")))
            if name not in names:
                names.append(name)
    return names


def main():
    module = AnsibleModule(
        argument_spec=dict(
            binary=dict(type="path", required=True),
            package_dir=dict(type="path", required=True),
            config_file=dict(type="path", required=True),
            release=dict(type="str", required=True),
            digest=dict(type="str"),
            record_file=dict(type="path", required=True),
            releases_dir=dict(type="path", required=True),
            keep_releases=dict(type="int", default=3),
            chdir=dict(type="path", required=True),
            services=dict(type="list", elements="dict", required=True),
            service_names=dict(type="list", elements="str", default=[]),
            auto_create_dir=dict(type="bool", default=False),
            silence=dict(type="bool", default=False),
            ownership=dict(type="dict", default={}),
            package=dict(type="dict"),
        ),
        supports_check_mode=True,
    )
    p = module.params
    ownership = resolve_ownership(module, p["ownership"])
    check_binary(module, p["binary"])
    chdir = p["chdir"]
    names = ",".join(p["service_names"])
    entries = selected(p["services"], names)
    installed = [trim(str(e.get("service_name", ""))) for e in entries]
    config = json_bytes(p["services"])

    if module.check_mode:
        try:
            package = read_package(p["package_dir"]) if os.path.isdir(p["package_dir"]) else p["package"]
            if package is None:
                module.fail_json(msg="package directory %s is not on the host" % p["package_dir"])
            before, after = predict(entries, package, chdir, ownership, umask=current_umask(),
                                    uid=os.geteuid(), gid=os.getegid())
        except PlanError as e:
            module.fail_json(msg=str(e))
        changed = changes(before, after)
        record, dropped, record_changed = bookkeeping(module, installed, write=False)
        result = dict(changed=bool(changed) or record_changed or read_file(p["config_file"]) != config,
                      changed_files=[c[0] for c in changed], changed_services=services_of(changed, entries, chdir),
                      services=installed, record=record, removed_releases=dropped,
                      msg="check mode: %d microservice file(s) would change" % len(changed))
        if module._diff:
            result["diff"] = diff(before, after, changed, watched(entries, chdir)[1])
        module.exit_json(**result)

    config_changed = write_file(p["config_file"], config)
    trees, files = watched(entries, chdir)
    before = snapshot(trees, files)
    argv = [p["binary"], "-package_dir", p["package_dir"], "-config_file", p["config_file"]]
    if names:
        argv += ["-service_name", names]
    if p["auto_create_dir"]:
        argv.append("-auto_create_dir")
    if p["silence"]:
        argv.append("-silence")
    try:
        run = subprocess.run(argv, cwd=chdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    except OSError as e:
        module.fail_json(msg="ostrel not executable: %s (%s)" % (p["binary"], e.strerror))
    stderr = run.stderr.decode("utf-8", "replace")
    try:
        skipped, ownership_error = apply_ownership(module, entries, chdir, ownership), None
    except OSError as e:
        skipped, ownership_error = [], "cannot set the ownership of %s: %s" % (e.filename, e.strerror)
    after = snapshot(trees, files)
    changed = changes(before, after)
    result = dict(changed=bool(changed) or config_changed, changed_files=[c[0] for c in changed],
                  changed_services=services_of(changed, entries, chdir), ownership_skipped=skipped,
                  rc=run.returncode, stderr=stderr, cmd=argv)
    if module._diff:
        result["diff"] = diff(before, after, changed, files)
    if run.returncode != 0:
        module.fail_json(msg=failure_message(run.returncode, stderr), **result)
    if ownership_error:
        module.fail_json(msg=ownership_error, **result)
    record, dropped, record_changed = bookkeeping(module, installed, write=True)
    result.update(changed=bool(changed) or config_changed or record_changed, services=installed, record=record,
                  removed_releases=dropped)
    result["msg"] = "%d microservice file(s) changed" % len(changed) if changed else "no microservice file changed"
    module.exit_json(**result)


if __name__ == "__main__":
    main()
