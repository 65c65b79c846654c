# SPDX-License-Identifier: Apache-2.0
# Copyright the ostrel developers. Licensed under the Apache License, Version 2.0.
"""What the role keeps for itself, for its modules: the files whose owner,
group and mode the operator sets and the step that sets them, reading the
plan (ostrelctl plan -json) and the record (ostrelctl status -json) that the
tool gives, the diff shown from the plan, the failure message of a run, and
the role's record of the kept release packages.

Which files an installation touches and what it makes of them is the tool's
to say: nothing here repeats its rules.

Standard library only, so that the unit tests import it as it is.
"""
import errno
import os
import re
import stat

TEMPLATES = ("mirzel.conf", "palvantis.properties")
TIMESTAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
# The versions of the companion program's JSON documents the role reads.
PLAN_FORMAT = 1
STATUS_FORMAT = 1

# A file opened to have its owner and mode set: never through a link at its
# name, never waiting on a pipe, never the controlling terminal. (A
# descriptor opened with O_PATH cannot be given to fchown or fchmod.)
FILE_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
# A directory on the way to such a file.
DIRECTORY_FLAGS = os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


class PlanError(Exception):
    """A plan or record of the companion program that the role cannot read."""


# ---------------------------------------------------------------------------
# The files of the operator's ownership settings


def _text(value):
    return value if isinstance(value, str) and value else None


def service_files(entry, work_dir):
    """The files of one entry of the install configuration whose owner,
    group and mode the operator sets: the two templates in its user.dir and
    its connection properties files, as absolute paths."""
    out = []
    config_dir = _text(entry.get("user.dir"))
    if config_dir:
        out += [os.path.join(work_dir, config_dir, name) for name in TEMPLATES]
    files = entry.get("config_file")
    for f in files if isinstance(files, list) else []:
        if isinstance(f, dict) and _text(f.get("file")):
            out.append(os.path.join(work_dir, f["file"]))
    return [os.path.normpath(p) for p in out]


# ---------------------------------------------------------------------------
# The owner, group and mode the operator gives a file


def _refusal(name, directory, error):
    """Why `name` in `directory` could not be opened without following a
    link. Opened with O_NOFOLLOW, a link at the last name fails with ELOOP;
    opened with O_DIRECTORY too, with ENOTDIR, as anything but a directory
    does: a directory seen there now was a link when it was opened."""
    if error.errno == errno.ELOOP:
        return "is a symbolic link (not followed)"
    if error.errno == errno.ENOTDIR:
        try:
            mode = os.stat(name, dir_fd=directory, follow_symlinks=False).st_mode
        except OSError:
            mode = stat.S_IFLNK
        if stat.S_ISLNK(mode) or stat.S_ISDIR(mode):
            return "is a symbolic link (not followed)"
        return "is not a directory"
    return "cannot be opened: %s" % error.strerror


def set_ownership(path, settings, changed=None):
    """Gives the regular file at the absolute, normalised `path` the uid,
    gid and mode in `settings` (each optional) through a descriptor. No
    symbolic link is followed, neither at the name nor on the way: every
    directory is opened relative to the one before it, so a name swapped
    for a link at any moment is refused, never followed. A file with more
    than one hard link is refused too (it may be another file's name).

    Returns None when done or when nothing is at the path, else a text that
    says why the file was left alone; appends `path` to the list `changed`
    when its owner, group or mode was changed. Raises OSError (with the path) when
    the owner or mode cannot be set."""
    parts = [p for p in path.split(os.sep) if p]
    if not parts:
        return "%s is not a regular file" % path
    directory = os.open(os.sep, DIRECTORY_FLAGS)
    try:
        for i, name in enumerate(parts):
            last = i == len(parts) - 1
            try:
                fd = os.open(name, FILE_FLAGS if last else DIRECTORY_FLAGS, dir_fd=directory)
            except FileNotFoundError:
                return None
            except OSError as e:
                return "%s %s" % (os.sep + os.sep.join(parts[:i + 1]), _refusal(name, directory, e))
            if last:
                break
            os.close(directory)
            directory = fd
    finally:
        os.close(directory)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            return "%s is not a regular file" % path
        if st.st_nlink != 1:
            return "%s has %d hard links" % (path, st.st_nlink)
        uid, gid = settings.get("uid", st.st_uid), settings.get("gid", st.st_gid)
        if (uid, gid) != (st.st_uid, st.st_gid):
            os.fchown(fd, uid, gid)
            if changed is not None:
                changed.append(path)
        # After the owner: a change of owner clears set-user-ID bits.
        mode = stat.S_IMODE(os.fstat(fd).st_mode)
        if settings.get("mode", mode) != mode:
            os.fchmod(fd, settings["mode"])
            if changed is not None and path not in changed:
                changed.append(path)
    except OSError as e:
        raise OSError(e.errno, e.strerror, path)
    finally:
        os.close(fd)
    return None


# ---------------------------------------------------------------------------
# The failure message of a run


def failure_message(rc, stderr):
    """The message of a failed run: the last console message (its line with
    a time stamp and the lines that continue it, the stamp dropped) or, for
    a command line ostrel refused (status 2), its first line."""
    lines = [line for line in stderr.splitlines() if line.strip()]
    starts = [i for i, line in enumerate(lines) if TIMESTAMP.match(line)]
    if starts:
        return "\n".join([TIMESTAMP.sub("", lines[starts[-1]])] + lines[starts[-1] + 1:])
    if lines:
        return lines[0]
    return "ostrel ended with status %d and printed nothing" % rc


# ---------------------------------------------------------------------------
# The plan and the record of the companion program


def binary_problem(path, name):
    """Why the program `name` at `path` cannot be run, or None."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return "%s not found: %s" % (name, path)
    except OSError as e:
        return "%s not found: %s (%s)" % (name, path, e.strerror)
    if stat.S_ISDIR(st.st_mode):
        return "%s not executable: %s is a directory" % (name, path)
    if not os.access(path, os.X_OK):
        return "%s not executable: %s (mode %04o)" % (name, path, stat.S_IMODE(st.st_mode))
    return None


def check_format(document, want, what):
    if not isinstance(document, dict) or document.get("format_version") != want:
        raise PlanError("%s: format_version %r, the role reads %d" % (
            what, document.get("format_version") if isinstance(document, dict) else None, want))
    return document


def planned_changes(plan, work_dir):
    """{service: [file, ...]}: the files of the plan that change (its
    actions other than unchanged), paths made absolute from work_dir."""
    out = {}
    for service in plan.get("services", []):
        files = out.setdefault(service["service"], [])
        for f in service.get("files", []):
            if f.get("action") != "unchanged":
                files.append(dict(f, path=os.path.normpath(os.path.join(work_dir, f["path"]))))
    return out


def planned_state(plan, work_dir):
    """{path: (mode, uid, gid)} of every file the plan leaves in place."""
    out = {}
    for service in plan.get("services", []):
        for f in service.get("files", []):
            if f.get("action") != "remove":
                out[os.path.normpath(os.path.join(work_dir, f["path"]))] = (f["mode"], f["uid"], f["gid"])
    return out


def attributes(path):
    """(mode, uid, gid) of the regular file at path (not followed), or None."""
    try:
        st = os.lstat(path)
    except OSError:
        return None
    if not stat.S_ISREG(st.st_mode):
        return None
    return stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid


def with_ownership(state, settings):
    mode, uid, gid = state
    return settings.get("mode", mode), settings.get("uid", uid), settings.get("gid", gid)


def ownership_changes(plan, targets, work_dir):
    """{path: (before, after)} for the files of `targets` ({path: numeric
    settings}) whose mode, owner or group the ownership step would change
    after the plan's installation."""
    after_plan = planned_state(plan, work_dir)
    out = {}
    for path, settings in targets.items():
        state = after_plan.get(path) or attributes(path)
        if state is not None and with_ownership(state, settings) != state:
            out[path] = (state, with_ownership(state, settings))
    return out


def record_key(service, user_dir):
    return (str(service).strip(), str(user_dir).strip())


def installed(status):
    """{(service, user_dir): status entry} of the record."""
    return {record_key(s.get("service", ""), s.get("user_dir", "")): s
            for s in status.get("services", []) if s.get("service") is not None}


def _owner(mode, uid, gid):
    return "mode %04o, owner %d:%d" % (mode, uid, gid)


def diff(changes, diffs, ownership):
    """[(path, Ansible diff entry)]. A file in `diffs` shows the plan's unified
    diff (its secrets masked by the tool); every file shows what the plan
    does to it, its size, source, mode and owner, never its content."""
    out = []
    for path in sorted(set(changes) | set(ownership)):
        f = changes.get(path)
        if path in diffs:
            out.append((path, {"prepared": diffs[path]}))
        before = attributes(path)
        text_before = "%d bytes, %s\n" % (os.lstat(path).st_size, _owner(*before)) if before else ""
        if f is None:
            text_after = "%s (ownership)\n" % _owner(*ownership[path][1])
        elif f["action"] == "remove":
            text_after = ""
        else:
            state = ownership.get(path, (None, (f["mode"], f["uid"], f["gid"])))[1]
            source = " from %s" % f["source"] if f.get("source") else ""
            text_after = "%s%s, %d bytes, %s\n" % (f["action"], source, f["size"], _owner(*state))
        out.append((path, {"before_header": path if before else "%s (absent)" % path,
                           "after_header": path if text_after else "%s (removed)" % path,
                           "before": text_before, "after": text_after}))
    return out


# ---------------------------------------------------------------------------
# The record of a host: the local fact ostrel


def next_record(previous, release, running, digest, keep, add_release=True):
    """(record, dropped): the record after a run, and the releases to remove
    from the host. `running` is {service: release} as the tool's record has
    it. Releases are kept most recently deployed last; the last `keep` stay,
    and so do any release a service runs and the previous release (the last
    deployed that no service runs). `digest` is that of the package
    copied for the release, or None when it was not copied (a rollback keeps
    the digest it had). Without `add_release` (a failed run) the release is
    added only when a service runs it, and nothing is dropped."""
    previous = previous if isinstance(previous, dict) else {}
    releases = [r for r in previous.get("releases", []) if isinstance(r, str)]
    if add_release or release in running.values():
        releases = [r for r in releases if r != release] + [release]
    # The previous release, the last deployed that no service runs, stays
    # for a rollback.
    previous_release = [r for r in releases if r not in running.values()][-1:]
    kept = [r for r in releases
            if not add_release or r in releases[-keep:] or r in running.values() or r in previous_release]
    digests = dict(previous.get("digests") or {})
    if digest is not None and release in kept:
        digests[release] = digest
    record = {"releases": kept, "services": dict(sorted(running.items())),
              "digests": {r: digests[r] for r in kept if r in digests}}
    return record, [r for r in releases if r not in kept]
