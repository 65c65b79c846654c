# SPDX-License-Identifier: Apache-2.0
# Copyright the ostrel developers. Licensed under the Apache License, Version 2.0.
"""What ostrel reads and writes, for the role's modules: the release package,
the microservice files an installation may touch, snapshots of them before
and after a run, the owner, group and mode the operator gives them, the
failure message of a run, and a prediction of a run for check mode (the file
plan applied to a virtual view of the host).

Standard library only, so that the unit tests import it as it is.
"""
import base64
import errno
import hashlib
import json
import os
import re
import stat
import zlib

ARCHIVE_NAME = re.compile(r"Korvane1.0-(comparison|multiplex|mirzel)-([^\.]+).zip")
KINDS = ("comparison", "multiplex", "mirzel")
TEMPLATES = ("mirzel.conf", "palvantis.properties")
PROXY_DRIVER = "com.dravion.korvane.mirzel.proxy.Driver"
TIMESTAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")

# The rows of the file plan that copy from an archive: (archive kind, install
# pattern, removal pattern, only when mirzel_enable). Row 1 goes to the native
# library directory, the others to every jar directory, in this order.
NATIVE_ROW = ("mirzel", r"mirzel\.linux\.x86_64\.(debug.)?so$", r"mirzel\.linux\.x86_64\.(debug.)?so$", False)
JAR_ROWS = (
    ("mirzel", r"sql-convert-runtime-fat-.*\.jar$", r"sql-convert-runtime-.*\.jar$", False),
    ("comparison", r"mirzel-compare-client-fat-.*\.jar$", r"mirzel-compare-client-.*\.jar$", False),
    ("multiplex", r"multiplex-filter-.*\.jar$", r"multiplex-filter-.*\.jar$", False),
    ("multiplex", r"multiplex-driver-.*\.jar$", r"multiplex-driver-.*\.jar$", False),
    ("mirzel", r"sql-convert-runtime-native.*linux.*\.jar$", r"sql-convert-runtime-native.*linux.*\.jar$", True),
)
# Every file name that an installation may remove or write in those trees.
TOUCHED = re.compile("|".join("(?:%s)" % row[2] for row in (NATIVE_ROW,) + JAR_ROWS))

# White space as ostrel trims it (the Unicode White_Space characters).
SPACE = "\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a" \
        "\u2028\u2029\u202f\u205f\u3000"

# Content a state keeps for check mode; larger files are read again when needed.
KEPT_CONTENT_LIMIT = 256 * 1024

# A file opened to be read or to have its owner and mode set: never through a
# link at its name, never waiting on a pipe, never the controlling terminal.
# (A descriptor opened with O_PATH cannot be given to fchown or fchmod.)
FILE_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
# A directory on the way to such a file.
DIRECTORY_FLAGS = os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


class PlanError(Exception):
    """A problem with the inputs that makes a prediction impossible."""


def trim(text):
    return text.strip(SPACE)


# ---------------------------------------------------------------------------
# The release package


def find_archives(package_dir):
    """{kind: path} of the archives in package_dir, found as ostrel finds
    them (the whole tree, names in byte order, links not entered). Raises
    PlanError with ostrel's reason when it would refuse the directory."""
    found = {}
    version = None

    def walk(directory):
        nonlocal version
        try:
            names = sorted(os.listdir(directory), key=os.fsencode)
        except OSError as e:
            raise PlanError("cannot read %s: %s" % (directory, e.strerror))
        for name in names:
            path = os.path.join(directory, name)
            if os.path.isdir(path) and not os.path.islink(path):
                walk(path)
                continue
            match = ARCHIVE_NAME.search(name)
            if not match:
                continue
            kind, this_version = match.group(1), match.group(2)
            if kind in found:
                raise PlanError("%s: two %s archives (%s and %s)" % (package_dir, kind, found[kind], path))
            if version is not None and version != this_version:
                raise PlanError("%s: archives of two versions (%s and %s)" % (package_dir, version, this_version))
            found[kind] = path
            version = this_version

    walk(package_dir)
    missing = [k for k in KINDS if k not in found]
    if missing:
        raise PlanError("%s holds no %s archive" % (package_dir, " and no ".join(missing)))
    return found, version


def read_package(package_dir):
    """The release package as check mode needs it, JSON-ready: its version,
    its top-level file names, every archive entry (name, CRC-32, size), the
    two templates (base64, or None when missing) and a digest of all that."""
    import zipfile

    archives, version = find_archives(package_dir)
    listing = {}
    for kind, path in archives.items():
        try:
            with zipfile.ZipFile(path) as z:
                listing[kind] = [[i.filename, i.CRC, i.file_size] for i in z.infolist() if not i.is_dir()]
        except (OSError, zipfile.BadZipFile) as e:
            raise PlanError("cannot read %s: %s" % (path, e))
    templates = {}
    for name in TEMPLATES:
        try:
            with open(os.path.join(package_dir, name), "rb") as f:
                templates[name] = base64.b64encode(f.read()).decode("ascii")
        except FileNotFoundError:
            templates[name] = None
    files = sorted(n for n in os.listdir(package_dir) if os.path.isfile(os.path.join(package_dir, n)))
    package = {"version": version, "files": files, "archives": listing, "templates": templates}
    # What the installation takes from the package, in one value: a package
    # rebuilt under the same version has another digest.
    package["digest"] = hashlib.sha1(json.dumps(package, sort_keys=True).encode("utf-8")).hexdigest()
    return package


# ---------------------------------------------------------------------------
# The install configuration


def selected(services, names):
    """The entries ostrel installs: all with no names, else those whose
    trimmed service_name is one of the comma-separated, trimmed names."""
    entries = [e for e in services if isinstance(e, dict)]
    if not names:
        return entries
    wanted = {trim(n) for n in names.split(",")}
    return [e for e in entries if isinstance(e.get("service_name"), str) and trim(e["service_name"]) in wanted]


def _text(value):
    return value if isinstance(value, str) and value else None


def _jar_dirs(entry):
    dirs = entry.get("mirzel_jar_dir")
    if not isinstance(dirs, list):
        return []
    return [d["dir"] for d in dirs if isinstance(d, dict) and _text(d.get("dir"))]


def _config_files(entry):
    files = entry.get("config_file")
    if not isinstance(files, list):
        return []
    return [f for f in files if isinstance(f, dict) and _text(f.get("file"))]


def service_files(entry, work_dir):
    """The files of one entry that ostrel writes as a whole and whose
    ownership the operator may set: the two templates and the connection
    properties files, as absolute paths."""
    out = []
    config_dir = _text(entry.get("user.dir"))
    if config_dir:
        out += [os.path.join(work_dir, config_dir, name) for name in TEMPLATES]
    out += [os.path.join(work_dir, f["file"]) for f in _config_files(entry)]
    return [os.path.normpath(p) for p in out]


def watched(entries, work_dir):
    """(trees, files): the directory trees in which an installation removes
    and writes archive files, and the single files it writes."""
    trees, files = [], []
    for entry in entries:
        for d in [_text(entry.get("mirzel_lib_full_path"))] + _jar_dirs(entry):
            if d:
                trees.append(os.path.normpath(os.path.join(work_dir, d)))
        files += service_files(entry, work_dir)
    return sorted(set(trees)), sorted(set(files))


# ---------------------------------------------------------------------------
# Snapshots: what the files are, before and after


def _walk_files(top):
    """Paths of the non-directories below top, links not entered (top itself
    is entered when it is a link to a directory, as writes go through it)."""
    out = []
    try:
        with os.scandir(top) as it:
            entries = list(it)
    except OSError:
        return out
    for e in entries:
        if e.is_dir(follow_symlinks=False):
            out += _walk_files(e.path)
        else:
            out.append(e.path)
    return out


def _link_state(path):
    try:
        return {"kind": "link", "target": os.readlink(path)}
    except OSError:
        return {"kind": "unreadable"}


def file_state(path, with_content=False):
    """What a path holds: None when nothing, else a dict with its kind, and
    for a regular file sha1, size, mode, uid and gid (content on request,
    for check mode). A link at the name is described, never read through."""
    try:
        st = os.lstat(path)
    except OSError:
        return None
    if stat.S_ISLNK(st.st_mode):
        return _link_state(path)
    if not stat.S_ISREG(st.st_mode):
        return {"kind": "other", "mode": stat.S_IMODE(st.st_mode)}
    h = hashlib.sha1()
    crc = 0
    try:
        # The name may have become a link or a pipe since the lstat: the
        # descriptor's own status is what counts.
        with open(os.open(path, FILE_FLAGS), "rb") as f:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode):
                return {"kind": "other", "mode": stat.S_IMODE(st.st_mode)}
            content = bytearray() if with_content and st.st_size <= KEPT_CONTENT_LIMIT else None
            for block in iter(lambda: f.read(1 << 16), b""):
                h.update(block)
                crc = zlib.crc32(block, crc)
                if content is not None:
                    content += block
    except OSError as e:
        return _link_state(path) if e.errno == errno.ELOOP else {"kind": "unreadable"}
    state = {"kind": "file", "sha1": h.hexdigest(), "crc": crc, "size": st.st_size,
             "mode": stat.S_IMODE(st.st_mode), "uid": st.st_uid, "gid": st.st_gid}
    if content is not None:
        state["content"] = bytes(content)
    return state


def snapshot(trees, files):
    """{path: state} of every file an installation may touch."""
    out = {}
    for top in trees:
        for path in _walk_files(top):
            if TOUCHED.search(os.path.basename(path)):
                out[path] = file_state(path)
    for path in files:
        out[path] = file_state(path)
    return {p: s for p, s in out.items() if s is not None}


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


def set_ownership(path, settings):
    """Gives the regular file at the absolute, normalised `path` the uid,
    gid and mode in `settings` (each optional) through a descriptor. No
    symbolic link is followed, neither at the name nor on the way: every
    directory is opened relative to the one before it, so a name swapped
    for a link at any moment is refused, never followed. A file with more
    than one hard link is refused too (it may be another file's name).

    Returns None when done or when nothing is at the path, else a text that
    says why the file was left alone. Raises OSError (with the path) when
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
        # After the owner: a change of owner clears set-user-ID bits.
        mode = stat.S_IMODE(os.fstat(fd).st_mode)
        if settings.get("mode", mode) != mode:
            os.fchmod(fd, settings["mode"])
    except OSError as e:
        raise OSError(e.errno, e.strerror, path)
    finally:
        os.close(fd)
    return None


# ---------------------------------------------------------------------------
# Changes and the diff


def _same_content(a, b):
    """Whether two file states hold the same bytes (a predicted archive file
    knows only the CRC-32 and size of its entry)."""
    if "sha1" in a and "sha1" in b:
        return a["sha1"] == b["sha1"]
    return (a["crc"], a["size"]) == (b["crc"], b["size"])


def _same(a, b):
    if a is None or b is None:
        return a is b
    if a.get("kind") == "file" and b.get("kind") == "file":
        return _same_content(a, b) and all(a[k] == b[k] for k in ("mode", "uid", "gid"))
    return all(a.get(k) == b.get(k) for k in ("kind", "mode", "target"))


def changes(before, after):
    """[(path, 'added' | 'removed' | 'changed')] by path."""
    out = []
    for path in sorted(set(before) | set(after)):
        a, b = before.get(path), after.get(path)
        if a is None:
            out.append((path, "added"))
        elif b is None:
            out.append((path, "removed"))
        elif not _same(a, b):
            out.append((path, "changed"))
    return out


def _describe(state, shown):
    if state is None:
        return ""
    if state["kind"] == "link":
        return "symbolic link to %s\n" % state["target"]
    if state["kind"] != "file":
        return "%s\n" % state["kind"]
    if not shown:
        return "content not shown\n"
    return "binary file, %d bytes, crc32 %08x\n" % (state["size"], state["crc"])


def _attributes(state):
    if not state or state.get("kind") != "file":
        return ""
    return "%s\n" % {"mode": "%04o" % state["mode"], "owner": state["uid"], "group": state["gid"]}


def diff(before, after, changed, whole_files):
    """Ansible's diff list for the changed paths. An archive file shows its
    size and CRC-32, or its attributes when only those changed. A file in
    `whole_files` (the templates and properties files, which hold passwords)
    never shows its content, nor anything computed from it: only whether the
    content changed, and its attributes."""
    out = []
    for path, how in changed:
        a, b = before.get(path), after.get(path)
        shown = path not in whole_files
        text_a, text_b = _describe(a, shown), _describe(b, shown)
        if not shown:
            if text_a == text_b and a.get("kind") == "file" and not _same_content(a, b):
                text_b = "content changed, not shown\n"
            text_a, text_b = text_a + _attributes(a), text_b + _attributes(b)
        elif how == "changed" and text_a == text_b:
            text_a, text_b = _attributes(a), _attributes(b)
        out.append({"before_header": path if a else "%s (absent)" % path,
                    "after_header": path if b else "%s (removed)" % path,
                    "before": text_a, "after": text_b})
    return out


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
# Properties files, rewritten as ostrel rewrites them


def _lines(data):
    """The lines of a properties file, as ostrel reads them."""
    if not data:
        return []
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    out = []
    for i, line in enumerate(lines):
        if line.endswith(b"\r"):
            line = line[:-1]
        out.append(line)
    return out


def _key_line(line):
    """(key, value) of a key line, or None for a comment or other line."""
    text = line.decode("utf-8", "surrogateescape")
    if trim(text).startswith("#") or "=" not in text:
        return None
    key, value = text.split("=", 1)
    return trim(key), trim(value)


def _replace(out, old, new):
    if old == new:
        out.append(old)
    else:
        out += [b"# " + old, new]


def join_dialects(entry):
    dialects = entry.get("multiplex_target_dialects") or []
    return ",".join(d if isinstance(d, str) else str(d) for d in dialects)


def mirzel_url(url, entry):
    """The mirzel form of a JDBC URL for an entry."""
    source = entry.get("source_dialect", "")
    target = entry.get("target_dialect", "")
    multiplex = entry.get("multiplex") is True
    managed = "sourceDialect=%s&targetDialect=%s&multiplexTargetDialects=%s" % (source, target, join_dialects(entry))
    if not url.startswith("jdbc:mirzel:"):
        rest = url[5:] if url.startswith("jdbc:") else url
        inner, _, query = rest.partition("?")
        params = (query + "&" if query else "") + managed + ("&mode=MULTIPLEX" if multiplex else "")
        return "jdbc:mirzel:%s?%s" % (inner, params)
    base, _, query = url[len("jdbc:mirzel:"):].partition("?")
    kept, mode = [], None
    for piece in query.split("&"):
        piece = trim(piece)
        if not piece:
            continue
        if piece.startswith("mode="):
            mode = piece[5:]
        elif not piece.startswith(("sourceDialect=", "targetDialect=", "multiplexTargetDialects=")):
            kept.append(piece)
    params = kept + [managed]
    if multiplex:
        params.append("mode=MULTIPLEX")
    elif mode is not None and mode != "MULTIPLEX":
        params.append("mode=" + mode)
    return "jdbc:mirzel:%s?%s" % (base, "&".join(params))


def rewrite_connection_file(data, url_key, driver_key, entry):
    """The bytes of a connection properties file after ostrel's rewrite."""
    out = []
    for line in _lines(data):
        kv = _key_line(line)
        if kv and kv[0] == url_key:
            new = "%s=%s" % (kv[0], mirzel_url(kv[1], entry))
            _replace(out, line, new.encode("utf-8", "surrogateescape"))
        elif kv and kv[0] == driver_key:
            _replace(out, line, ("%s=%s" % (kv[0], PROXY_DRIVER)).encode("utf-8", "surrogateescape"))
        else:
            out.append(line)
    return b"".join(line + b"\n" for line in out)


def set_property(data, key, value):
    """The bytes of a properties file after ostrel sets key=value in it."""
    out, found = [], False
    new = ("%s=%s" % (key, value)).encode("utf-8", "surrogateescape")
    for line in _lines(data):
        kv = _key_line(line)
        if kv and kv[0] == key:
            _replace(out, line, new)
            found = True
        else:
            out.append(line)
    if not found:
        out.append(new)
    return b"".join(line + b"\n" for line in out)


def comparison_values(entry):
    compare = trim(str(entry.get("compare_service_url") or "")).rstrip("/")
    uuid = trim(str(entry.get("uuid_service_url") or ""))
    return (compare + "/em/compare/upload/change/data",
            uuid.rstrip("/") + "/ukagent/putSyncUuid" if uuid else "")


# ---------------------------------------------------------------------------
# Check mode: the file plan on a virtual view of the host


class _View(object):
    """The host's files as a run would leave them: real files read on first
    use, writes and removals kept in memory."""

    def __init__(self, umask, uid, gid):
        self.new_mode = 0o666 & ~umask
        self.uid, self.gid = uid, gid
        self.real = {}
        self.now = {}

    def get(self, path):
        if path not in self.now:
            state = file_state(path, with_content=True)
            self.real[path] = state
            self.now[path] = state
        return self.now[path]

    def remember(self, path):
        self.get(path)

    def content(self, path):
        state = self.get(path)
        if state is None or state.get("kind") != "file":
            return None
        if "content" not in state:
            with open(path, "rb") as f:
                return f.read()
        return state["content"]

    def put(self, path, state):
        self.remember(path)
        self.now[path] = state

    def files_below(self, top):
        """Non-directories below top as the removal walk sees them (a link
        given without a trailing separator is not entered)."""
        norm = os.path.normpath(top)
        if os.path.islink(norm) and not top.endswith("/"):
            return []
        for path in _walk_files(norm):
            self.remember(os.path.normpath(path))
        prefix = norm + os.sep
        return sorted(p for p, s in self.now.items() if s is not None and p.startswith(prefix))


def _copy_rows(view, archives, rows, dest, enabled):
    for kind, install, removal, needs_enable in rows:
        if needs_enable and not enabled:
            continue
        for path in view.files_below(dest):
            if re.search(removal, os.path.basename(path)):
                view.put(path, None)
        for name, crc, size in archives[kind]:
            if name.endswith("/"):
                continue
            base = name.rsplit("/", 1)[-1]
            if re.search(install, base):
                view.put(os.path.normpath(os.path.join(dest, base)),
                         {"kind": "file", "crc": crc, "size": size, "mode": view.new_mode,
                          "uid": view.uid, "gid": view.gid})


def _join(work_dir, path):
    """A path of the install configuration from where ostrel runs, keeping
    a trailing separator (it decides whether a link is walked)."""
    return os.path.join(work_dir, path)


def _write_whole(view, path, data, keep_attributes, template=False):
    """A file written whole: a rewrite keeps the bits, owner and group of the
    file it replaces; a template that replaces nothing belongs to the owner of
    its directory (when the run may give it away)."""
    old = view.get(path)
    h = hashlib.sha1(data)
    state = {"kind": "file", "sha1": h.hexdigest(), "crc": zlib.crc32(data), "size": len(data),
             "content": data, "mode": view.new_mode, "uid": view.uid, "gid": view.gid}
    if old is not None and old.get("kind") == "file" and keep_attributes:
        state.update(mode=old["mode"], uid=old["uid"], gid=old["gid"])
    elif template and view.uid == 0:
        st = os.stat(os.path.dirname(path))
        state.update(uid=st.st_uid, gid=st.st_gid)
    view.put(path, state)


def apply_ownership(state, settings):
    """The state with the operator's owner, group and mode (numeric)."""
    if state is None or state.get("kind") != "file":
        return state
    state = dict(state)
    for key, field in (("uid", "uid"), ("gid", "gid"), ("mode", "mode")):
        if settings.get(key) is not None:
            state[field] = settings[key]
    return state


def predict(entries, package, work_dir, ownership=None, umask=0o022, uid=0, gid=0):
    """(before, after) snapshots of the files a run with these entries would
    touch, assuming ostrel's checks pass. `package` is what read_package
    returns; `ownership` maps a service name to numeric uid/gid/mode."""
    ownership = ownership or {}
    archives = package["archives"]
    templates = {k: (base64.b64decode(v) if v is not None else None) for k, v in package["templates"].items()}
    view = _View(umask, uid, gid)
    for entry in entries:
        lib = _text(entry.get("mirzel_lib_full_path"))
        config_dir = _text(entry.get("user.dir"))
        if lib:
            _copy_rows(view, archives, (NATIVE_ROW,), _join(work_dir, lib), False)
        if config_dir and templates.get("mirzel.conf") is not None:
            _write_whole(view, os.path.normpath(os.path.join(work_dir, config_dir, "mirzel.conf")),
                         templates["mirzel.conf"], True, template=True)
        for d in _jar_dirs(entry):
            _copy_rows(view, archives, JAR_ROWS, _join(work_dir, d), entry.get("mirzel_enable") is True)
        if config_dir and templates.get("palvantis.properties") is not None:
            path = os.path.normpath(os.path.join(work_dir, config_dir, "palvantis.properties"))
            _write_whole(view, path, templates["palvantis.properties"], True, template=True)
            compare, uuid = comparison_values(entry)
            data = set_property(view.content(path), "multi.send.change.data.http.url", compare)
            _write_whole(view, path, set_property(data, "multi.uuidServiceUrl", uuid), True)
        for f in _config_files(entry):
            path = os.path.normpath(os.path.join(work_dir, f["file"]))
            data = view.content(path)
            if data is None:
                continue
            new = rewrite_connection_file(data, f.get("url_key"), f.get("driver_key"), entry)
            _write_whole(view, path, new, True)
        settings = ownership.get(trim(str(entry.get("service_name", ""))))
        if settings:
            for path in service_files(entry, work_dir):
                view.put(path, apply_ownership(view.get(path), settings))
    before = {p: s for p, s in view.real.items() if s is not None}
    after = {p: s for p, s in view.now.items() if s is not None}
    return before, after


# ---------------------------------------------------------------------------
# The record of a host: the local fact ostrel


def next_record(previous, release, services, digest, keep):
    """(record, dropped): the record after `services` got `release`, and the
    releases to remove from the host. Releases are kept most recently
    deployed last; the last `keep` stay, and so does any release a service
    still runs. `digest` is that of the package copied for the release, or
    None when it was not copied (a rollback keeps the digest it had)."""
    previous = previous if isinstance(previous, dict) else {}
    releases = [r for r in previous.get("releases", []) if isinstance(r, str) and r != release] + [release]
    running = dict(previous.get("services") or {})
    running.update({name: release for name in services})
    kept = [r for r in releases if r in releases[-keep:] or r in running.values()]
    digests = dict(previous.get("digests") or {})
    if digest is not None:
        digests[release] = digest
    record = {"releases": kept, "services": running, "digests": {r: digests[r] for r in kept if r in digests}}
    return record, [r for r in releases if r not in kept]
