#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Unit tests of the role's module logic (module_utils/ostrel_plan.py): the
failure message, the properties rewrite, the package reading, the change
decision and diff, the check-mode prediction, and the ownership step against
a service account that swaps names for links (as root)."""
import base64
import collections
import ctypes
import os
import shutil
import signal
import stat
import sys
import tempfile
import time
import traceback
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "roles", "ostrel", "module_utils"))

import ostrel_plan as plan  # noqa: E402

ENTRY = {"source_dialect": "mysql", "target_dialect": "POSTGRESQL", "multiplex": True,
         "multiplex_target_dialects": ["mysql", "POSTGRESQL"]}
PARAMS = "sourceDialect=mysql&targetDialect=POSTGRESQL&multiplexTargetDialects=mysql,POSTGRESQL"


class FailureMessageTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # The last stamped line and the lines that continue it, without the stamp.
            (1, "2026/01/02 03:04:05 开始安装服务:  orders\n2026/01/02 03:04:06 安装失败，错误：\n"
                "\tfirst problem\n\tsecond problem\n", "安装失败，错误：\n\tfirst problem\n\tsecond problem"),
            # The option parser: its first line names the option; the usage follows.
            (2, "flag provided but not defined: -nope\nUsage of ostrel:\n  -package_dir string\n",
             "flag provided but not defined: -nope"),
            (1, "", "ostrel ended with status 1 and printed nothing"),
        ]
        for rc, stderr, want in cases:
            with self.subTest(stderr=stderr):
                self.assertEqual(plan.failure_message(rc, stderr), want)


class RewriteTest(unittest.TestCase):
    def test_mirzel_url(self):
        off = dict(ENTRY, multiplex=False)
        cases = [
            ("jdbc:mysql://db:3306/o?useSSL=false", ENTRY,
             "jdbc:mirzel:mysql://db:3306/o?useSSL=false&" + PARAMS + "&mode=MULTIPLEX"),
            ("mysql://db/o", off, "jdbc:mirzel:mysql://db/o?" + PARAMS),
            ("jdbc:mirzel:mysql://db/o?useSSL=false&sourceDialect=oracle&mode=X", off,
             "jdbc:mirzel:mysql://db/o?useSSL=false&" + PARAMS + "&mode=X"),
            ("jdbc:mirzel:mysql://db/o?mode=MULTIPLEX&a=1", off, "jdbc:mirzel:mysql://db/o?a=1&" + PARAMS),
            ("jdbc:mirzel:mysql://db/o? useSSL=false & &a=1&a=2", ENTRY,
             "jdbc:mirzel:mysql://db/o?useSSL=false&a=1&a=2&" + PARAMS + "&mode=MULTIPLEX"),
        ]
        for url, entry, want in cases:
            with self.subTest(url=url):
                self.assertEqual(plan.mirzel_url(url, entry), want)

    def test_connection_file_rewritten_once(self):
        data = (b"# db\r\n  # db.url=commented\r\ndb.url = jdbc:mysql://db/o\r\n"
                b"db.driver=com.example.Driver\r\nother=1")
        once = plan.rewrite_connection_file(data, "db.url", "db.driver", ENTRY)
        self.assertEqual(once, (
            b"# db\n  # db.url=commented\n# db.url = jdbc:mysql://db/o\n"
            b"db.url=jdbc:mirzel:mysql://db/o?" + PARAMS.encode() + b"&mode=MULTIPLEX\n"
            b"# db.driver=com.example.Driver\ndb.driver=com.dravion.korvane.mirzel.proxy.Driver\nother=1\n"))
        self.assertEqual(plan.rewrite_connection_file(once, "db.url", "db.driver", ENTRY), once)

    def test_set_property(self):
        self.assertEqual(plan.set_property(b"a=1\nk = v\n", "k", "w"), b"a=1\n# k = v\nk=w\n")
        self.assertEqual(plan.set_property(b"a=1", "k", ""), b"a=1\nk=\n")
        self.assertEqual(plan.set_property(b"k=w\n", "k", "w"), b"k=w\n")
        self.assertEqual(plan.comparison_values({"compare_service_url": " cmp:8080// ", "uuid_service_url": " "}),
                         ("cmp:8080/em/compare/upload/change/data", ""))


def attributes(mode):
    return "{'mode': '%04o', 'owner': %d, 'group': %d}\n" % (mode, os.geteuid(), os.getegid())


def make_zip(path, entries):
    with zipfile.ZipFile(path, "w") as z:
        for name, data in entries.items():
            z.writestr(name, data)


class Fixture(unittest.TestCase):
    """A package directory and one service below a scratch directory."""

    def setUp(self):
        self.t = tempfile.mkdtemp(prefix="ostrel-plan-")
        self.addCleanup(shutil.rmtree, self.t)
        self.pkg = self.path("pkg")
        os.makedirs(self.pkg)
        self.archives = {
            "comparison": {"lib/mirzel-compare-client-fat-2.jar": b"compare 2"},
            "multiplex": {"lib/multiplex-driver-2.jar": b"driver 2", "lib/multiplex-filter-2.jar": b"filter 2"},
            "mirzel": {"native/mirzel.linux.x86_64.so": b"\x7fELF 2\0", "jars/sql-convert-runtime-fat-2.jar": b"fat 2",
                       "jars/sql-convert-runtime-native-linux-2.jar": b"native 2", "README.txt": b"readme"},
        }
        for kind, entries in self.archives.items():
            make_zip(os.path.join(self.pkg, "Korvane1.0-%s-V2.zip" % kind), entries)
        self.write("pkg/mirzel.conf", b"conf 2\n")
        self.write("pkg/palvantis.properties", b"multi.send.change.data.http.url=\nkeep=1\n")
        self.entry = dict(ENTRY, service_name="orders", **{
            "user.dir": "svc/app", "mirzel_lib_full_path": "svc/native",
            "mirzel_jar_dir": [{"dir": "svc/jars"}], "mirzel_enable": True,
            "config_file": [{"file": "svc/app/db.properties", "url_key": "db.url", "driver_key": "db.driver"}],
            "compare_service_url": "http://cmp/", "uuid_service_url": ""})
        for d in ("svc/app", "svc/native", "svc/jars"):
            os.makedirs(self.path(d))
        self.write("svc/app/db.properties", b"db.url=jdbc:mysql://db/o\ndb.driver=x.Driver\n")
        self.write("svc/jars/app-1.jar", b"the service")
        self.write("svc/jars/old/sql-convert-runtime-1.jar", b"old runtime")
        self.package = plan.read_package(self.pkg)

    def path(self, rel):
        return os.path.join(self.t, rel)

    def write(self, rel, data, mode=0o644):
        os.makedirs(os.path.dirname(self.path(rel)), exist_ok=True)
        with open(self.path(rel), "wb") as f:
            f.write(data)
        os.chmod(self.path(rel), mode)

    def predict(self, entries=None, ownership=None):
        before, after = plan.predict(entries or [self.entry], self.package, self.t, ownership,
                                     umask=0o022, uid=os.geteuid(), gid=os.getegid())
        changed = plan.changes(before, after)
        return {os.path.relpath(p, self.t): how for p, how in changed}, before, after, changed

    def install_by_hand(self):
        """Writes what an installation leaves, as ostrel documents it."""
        for kind, entries in self.archives.items():
            for name, data in entries.items():
                base = name.rsplit("/", 1)[-1]
                dest = "svc/native" if base.endswith(".so") else "svc/jars" if base.endswith(".jar") else None
                if dest:
                    self.write(os.path.join(dest, base), data)
        os.remove(self.path("svc/jars/old/sql-convert-runtime-1.jar"))
        self.write("svc/app/mirzel.conf", b"conf 2\n")
        self.write("svc/app/palvantis.properties",
                   b"# multi.send.change.data.http.url=\nmulti.send.change.data.http.url="
                   b"http://cmp/em/compare/upload/change/data\nkeep=1\nmulti.uuidServiceUrl=\n", 0o644)
        self.write("svc/app/db.properties",
                   b"# db.url=jdbc:mysql://db/o\ndb.url=jdbc:mirzel:mysql://db/o?" + PARAMS.encode()
                   + b"&mode=MULTIPLEX\n# db.driver=x.Driver\ndb.driver=com.dravion.korvane.mirzel.proxy.Driver\n",
                   0o644)


class PackageTest(Fixture):
    def test_read_package(self):
        p = self.package
        self.assertEqual(p["version"], "V2")
        self.assertIn(["lib/multiplex-driver-2.jar", plan.zlib.crc32(b"driver 2"), 8], p["archives"]["multiplex"])
        self.assertEqual(base64.b64decode(p["templates"]["mirzel.conf"]), b"conf 2\n")
        self.assertEqual(p["files"][-2:], ["mirzel.conf", "palvantis.properties"])

    def test_refused_packages(self):
        cases = [
            ("sub/Korvane1.0-mirzel-V2.zip", "two mirzel archives"),
            ("Korvane1.0-mirzel-V2.zip.sha256", "two mirzel archives"),  # not anchored at the end
            ("old-Korvane1.0-comparison-V1.zip", "two comparison archives"),  # nor at the start
        ]
        for extra, want in cases:
            with self.subTest(extra=extra):
                self.write(os.path.join("pkg", extra), b"x")
                with self.assertRaisesRegex(plan.PlanError, want):
                    plan.find_archives(self.pkg)
                os.remove(self.path(os.path.join("pkg", extra)))
        os.rename(os.path.join(self.pkg, "Korvane1.0-mirzel-V2.zip"), os.path.join(self.pkg, "Korvane1.0-mirzel-V3.zip"))
        with self.assertRaisesRegex(plan.PlanError, "two versions"):
            plan.find_archives(self.pkg)
        os.remove(os.path.join(self.pkg, "Korvane1.0-mirzel-V3.zip"))
        with self.assertRaisesRegex(plan.PlanError, "holds no mirzel archive"):
            plan.find_archives(self.pkg)


class PredictTest(Fixture):
    def test_never_deployed_lists_everything_it_adds(self):
        changed, before, after, pairs = self.predict()
        self.assertEqual(changed, {
            "svc/native/mirzel.linux.x86_64.so": "added",
            "svc/jars/sql-convert-runtime-fat-2.jar": "added",
            "svc/jars/sql-convert-runtime-native-linux-2.jar": "added",
            "svc/jars/mirzel-compare-client-fat-2.jar": "added",
            "svc/jars/multiplex-driver-2.jar": "added",
            "svc/jars/multiplex-filter-2.jar": "added",
            "svc/jars/old/sql-convert-runtime-1.jar": "removed",
            "svc/app/mirzel.conf": "added",
            "svc/app/palvantis.properties": "added",
            "svc/app/db.properties": "changed",
        })
        whole = plan.watched([self.entry], self.t)[1]
        diffs = {os.path.relpath(d["before_header"].split(" ")[0], self.t): d
                 for d in plan.diff(before, after, pairs, whole)}
        # Files written whole show no content, only that it changed, and their attributes.
        self.assertEqual([diffs["svc/app/palvantis.properties"][k] for k in ("before", "after")],
                         ["", "content not shown\n" + attributes(0o644)])
        self.assertEqual([diffs["svc/app/db.properties"][k] for k in ("before", "after")],
                         ["content not shown\n" + attributes(0o644),
                          "content changed, not shown\n" + attributes(0o644)])
        self.assertRegex(diffs["svc/native/mirzel.linux.x86_64.so"]["after"], r"^binary file, 7 bytes, crc32 [0-9a-f]{8}\n$")
        # Nothing was written.
        self.assertFalse(os.path.exists(self.path("svc/app/mirzel.conf")))

    def test_installed_host_predicts_nothing_and_a_changed_file(self):
        self.install_by_hand()
        self.assertEqual(self.predict()[0], {})
        self.write("svc/jars/multiplex-driver-2.jar", b"driver 1")  # same size, other CRC
        self.write("svc/app/mirzel.conf", b"edited\n")
        # A rewrite keeps the bits of the file it replaces: a mode set by hand stays.
        os.chmod(self.path("svc/app/db.properties"), 0o600)
        self.assertEqual(self.predict()[0], {"svc/jars/multiplex-driver-2.jar": "changed",
                                             "svc/app/mirzel.conf": "changed"})

    def test_ownership(self):
        self.install_by_hand()
        settings = {"orders": {"gid": os.getegid(), "mode": 0o640}}
        changed, before, after, pairs = self.predict(ownership=settings)
        # The three files ostrel writes whole; the jars keep what ostrel gives them.
        self.assertEqual(changed, {"svc/app/mirzel.conf": "changed", "svc/app/palvantis.properties": "changed",
                                   "svc/app/db.properties": "changed"})
        whole = plan.watched([self.entry], self.t)[1]
        d = [d for d in plan.diff(before, after, pairs, whole) if d["before_header"].endswith("mirzel.conf")][0]
        self.assertEqual((d["before"], d["after"]),
                         ("content not shown\n" + attributes(0o644), "content not shown\n" + attributes(0o640)))
        for rel in ("svc/app/mirzel.conf", "svc/app/palvantis.properties", "svc/app/db.properties"):
            os.chmod(self.path(rel), 0o640)
        self.assertEqual(self.predict(ownership=settings)[0], {})

    def test_inner_jar_dir_emptied_by_the_outer_one(self):
        # The later removal walk of svc/jars takes the jars just copied into
        # svc/jars/inner, and they are not copied there again.
        self.install_by_hand()
        os.makedirs(self.path("svc/jars/inner"))
        entry = dict(self.entry, mirzel_jar_dir=[{"dir": "svc/jars/inner"}, {"dir": "svc/jars"}])
        self.assertEqual(self.predict([entry])[0], {})

    def test_selection_and_disabled_native_runtime(self):
        self.install_by_hand()
        other = dict(self.entry, service_name="billing", mirzel_enable=False)
        self.assertEqual(plan.selected([self.entry, other, "junk"], " billing , x"), [other])
        self.assertEqual(plan.selected([self.entry, other], ""), [self.entry, other])
        # Without mirzel_enable the native runtime jar goes and does not come back.
        self.assertEqual(self.predict([other])[0], {"svc/jars/sql-convert-runtime-native-linux-2.jar": "removed"})


class ChangesTest(Fixture):
    def test_snapshots_decide_changed(self):
        trees, files = plan.watched([self.entry], self.t)
        before = plan.snapshot(trees, files)
        # Not watched: a file of the service ostrel never touches.
        self.write("svc/jars/app-1.jar", b"rebuilt")
        self.assertEqual(plan.changes(before, plan.snapshot(trees, files)), [])
        self.write("svc/jars/multiplex-driver-9.jar", b"new")
        os.chmod(self.path("svc/app/db.properties"), 0o600)
        after = plan.snapshot(trees, files)
        pairs = plan.changes(before, after)
        self.assertEqual([(os.path.relpath(p, self.t), h) for p, h in pairs],
                         [("svc/app/db.properties", "changed"), ("svc/jars/multiplex-driver-9.jar", "added")])
        d = plan.diff(before, after, pairs, files)
        self.assertEqual((d[0]["before"], d[0]["after"]),
                         ("content not shown\n" + attributes(0o644), "content not shown\n" + attributes(0o600)))
        self.assertEqual(d[1]["before"], "")
        self.assertEqual(d[1]["after"], "binary file, 3 bytes, crc32 %08x\n" % plan.zlib.crc32(b"new"))
        self.assertTrue(d[1]["before_header"].endswith("(absent)"))

# The service's account in the attacks: an unused uid and gid (no account needs to exist).
SERVICE = 64999
LIBC = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2


def as_service(action):
    """Runs action() in a child acting as SERVICE; returns the child's pid.
    The child exits 0 when action returns, 1 when it raises."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.setgroups([])
            os.setresgid(SERVICE, SERVICE, SERVICE)
            os.setresuid(SERVICE, SERVICE, SERVICE)
            action()
            status = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(status)
    return pid


def exchange(a, b):
    if LIBC.renameat2(AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b), RENAME_EXCHANGE) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), a)


@unittest.skipUnless(os.geteuid() == 0, "the attacks need root and another uid")
class OwnershipAttackTest(unittest.TestCase):
    """The service's account owns svc/ and svc/app/ and renames what it likes
    in them; root asks for SERVICE:SERVICE 0640 on svc/app/mirzel.conf, a
    root-only 0600 file as ostrel leaves it. The decoys stand for system
    files: root-only 0600 files in a directory only root can write."""

    SETTINGS = {"uid": SERVICE, "gid": SERVICE, "mode": 0o640}

    def make_tree(self):
        self.t = tempfile.mkdtemp(prefix="ostrel-own-")
        self.addCleanup(shutil.rmtree, self.t)
        os.chmod(self.t, 0o755)
        self.svc, self.app = os.path.join(self.t, "svc"), os.path.join(self.t, "svc", "app")
        self.conf = os.path.join(self.app, "mirzel.conf")
        self.decoy = os.path.join(self.t, "system", "decoy")
        self.decoy_dir = os.path.join(self.t, "system", "conf")
        os.makedirs(self.app)
        os.makedirs(self.decoy_dir)
        for d in (self.svc, self.app):
            os.chown(d, SERVICE, SERVICE)
        for path in (self.conf, self.decoy, os.path.join(self.decoy_dir, "mirzel.conf")):
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write("x\n")

    def decoys(self):
        return {p: (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
                for p in (self.decoy, os.path.join(self.decoy_dir, "mirzel.conf")) for st in [os.lstat(p)]}

    def test_a_link_is_never_followed(self):
        def link_at_name():
            os.remove(self.conf)
            os.symlink(self.decoy, self.conf)

        def link_on_the_way():
            os.rename(self.app, self.app + ".old")
            os.symlink(self.decoy_dir, self.app)

        def hard_link_at_name():
            os.remove(self.conf)
            os.link(self.decoy, self.conf)

        cases = [
            (link_at_name, True, "conf", " is a symbolic link (not followed)"),
            (link_on_the_way, True, "app", " is a symbolic link (not followed)"),
            # Made by root: the kernel's protected_hardlinks stops the
            # service's account here, but it is not on everywhere.
            (hard_link_at_name, False, "conf", " has 2 hard links"),
        ]
        for plant, by_service, name, why in cases:
            with self.subTest(plant.__name__):
                self.make_tree()
                before = self.decoys()
                if by_service:
                    self.assertEqual(os.waitpid(as_service(plant), 0)[1], 0)
                else:
                    plant()
                self.assertEqual(plan.set_ownership(self.conf, self.SETTINGS), getattr(self, name) + why)
                self.assertEqual(self.decoys(), before)

    def test_names_swapped_for_links_meanwhile(self):
        # RENAME_EXCHANGE in a tight loop: the file and a link to a decoy
        # trade names, or svc/app and a link to a directory of decoys.
        cases = [("the file", "conf", "decoy"), ("a directory on the way", "app", "decoy_dir")]
        for what, name, target in cases:
            with self.subTest(swapped=what):
                self.make_tree()
                before = self.decoys()
                outcomes = self.race(getattr(self, name), getattr(self, target))
                self.assertEqual(self.decoys(), before, "after %s" % dict(outcomes))
                # Both sides of the race were met, and nothing else happened.
                self.assertEqual(sorted(outcomes), ["refused", "set"], dict(outcomes))

    def race(self, name, target):
        """Runs the ownership step while the service's account swaps `name`
        with a link to `target`; returns how often it set the real file and
        how often it refused a link."""
        flip = name + ".flip"
        ready_r, ready_w = os.pipe()

        def swap():
            os.close(ready_r)
            os.symlink(target, flip)
            os.write(ready_w, b"x")
            stop = time.monotonic() + 30
            while time.monotonic() < stop:
                for _ in range(1000):
                    exchange(name, flip)

        real = os.open(self.conf, os.O_RDONLY)  # the file whatever its name
        self.addCleanup(os.close, real)
        pid = as_service(swap)
        os.close(ready_w)
        outcomes = collections.Counter()
        try:
            self.assertEqual(os.read(ready_r, 1), b"x")
            stop = time.monotonic() + 5
            while sum(outcomes.values()) < 200 or len(outcomes) < 2 and time.monotonic() < stop:
                os.fchown(real, 0, 0)
                os.fchmod(real, 0o600)
                why = plan.set_ownership(self.conf, self.SETTINGS)
                st = os.fstat(real)
                if why is None and (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (SERVICE, SERVICE, 0o640):
                    outcomes["set"] += 1
                elif why is not None and "is a symbolic link" in why and (st.st_uid, st.st_mode & 0o7777) == (0, 0o600):
                    outcomes["refused"] += 1
                else:
                    outcomes["%s, real file %o" % (why, st.st_mode)] += 1
        finally:
            os.close(ready_r)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        return outcomes


if __name__ == "__main__":
    unittest.main()
