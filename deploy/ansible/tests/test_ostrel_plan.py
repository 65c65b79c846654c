#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Unit tests of the role's module logic (module_utils/ostrel_plan.py): the
failure message, the properties rewrite, the package reading, the change
decision and diff, the check-mode prediction, and the ownership step against
a service account that swaps names for links (as root)."""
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "roles", "ostrel", "module_utils"))

import ostrel_plan as plan  # noqa: E402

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


def plan_document(root, files, diffs=()):
    """A plan as ostrelctl plan -json prints it: one service, orders, with
    `files` as (action, relative path, mode, uid, gid)."""
    return {"format_version": 1, "services": [{
        "service": "orders", "user_dir": os.path.join(root, "app"), "made_dirs": [],
        "files": [{"action": a, "path": os.path.join(root, p), "source": "" if a == "remove" else "R1/x",
                   "size": 3, "sha256": "00", "mode": m, "uid": u, "gid": g} for a, p, m, u, g in files],
        "diffs": [{"path": os.path.join(root, p), "unified": d} for p, d in diffs]}],
        "warnings": [], "summary": {}}


class PlanReadingTest(unittest.TestCase):
    def setUp(self):
        self.t = tempfile.mkdtemp(prefix="ostrel-plan-")
        self.addCleanup(shutil.rmtree, self.t)
        os.makedirs(os.path.join(self.t, "app"))
        self.conf = os.path.join(self.t, "app", "mirzel.conf")
        self.db = os.path.join(self.t, "app", "db.properties")
        for path in (self.conf, self.db):
            with open(path, "w") as f:
                f.write("x\n")
            os.chmod(path, 0o644)
        self.me = (os.geteuid(), os.getegid())

    def test_changed_files_are_the_plans(self):
        doc = plan_document(self.t, [("unchanged", "app/mirzel.conf", 0o644, *self.me),
                                     ("replace", "lib/a.jar", 0o644, *self.me),
                                     ("remove", "lib/old.jar", 0o644, *self.me),
                                     ("create", "app/palvantis.properties", 0o644, *self.me)])
        changes = plan.planned_changes(doc, "/elsewhere")
        self.assertEqual([(f["action"], os.path.relpath(f["path"], self.t)) for f in changes["orders"]],
                         [("replace", "lib/a.jar"), ("remove", "lib/old.jar"), ("create", "app/palvantis.properties")])

    def test_ownership_changes_after_the_plan(self):
        """The ownership step changes what the plan leaves differently from
        the settings: a file the plan rewrites is judged by the plan's mode,
        one the plan leaves alone (or does not name) by what is on disk."""
        doc = plan_document(self.t, [("replace", "app/mirzel.conf", 0o600, *self.me),
                                     ("unchanged", "app/db.properties", 0o640, *self.me)])
        os.chmod(self.db, 0o640)
        cases = [
            ({"mode": 0o640}, [self.conf]),
            ({"mode": 0o600}, [self.db]),
            ({"uid": self.me[0], "gid": self.me[1]}, []),
        ]
        for settings, want in cases:
            with self.subTest(settings=settings):
                targets = {self.conf: settings, self.db: settings, os.path.join(self.t, "app", "absent"): settings}
                changes = plan.ownership_changes(doc, targets, self.t)
                self.assertEqual(sorted(changes), want)
        self.assertEqual(plan.ownership_changes(doc, {self.conf: {"mode": 0o640}}, self.t)[self.conf],
                         ((0o600, *self.me), (0o640, *self.me)))

    def test_diff_shows_no_content(self):
        doc = plan_document(self.t, [("replace", "app/db.properties", 0o644, *self.me),
                                     ("remove", "app/mirzel.conf", 0o644, *self.me)],
                            diffs=[("app/db.properties", "--- db\n+++ db\n-a=******\n+b=******\n")])
        changes = {f["path"]: f for f in plan.planned_changes(doc, self.t)["orders"]}
        shown = dict(plan.diff(changes, {}, {}))
        self.assertEqual(shown[self.db]["after"], "replace from R1/x, 3 bytes, mode 0644, owner %d:%d\n" % self.me)
        self.assertEqual(shown[self.db]["before"], "2 bytes, mode 0644, owner %d:%d\n" % self.me)
        self.assertTrue(shown[self.conf]["after_header"].endswith("(removed)"))
        # With the plan's diffs: its unified text comes first, as the tool made it.
        with_diffs = plan.diff(changes, {self.db: doc["services"][0]["diffs"][0]["unified"]}, {})
        self.assertEqual([d.get("prepared", "")[:6] for p, d in with_diffs if p == self.db], ["--- db", ""])
        owned = plan.diff({}, {}, {self.conf: ((0o644, *self.me), (0o640, 0, 0))})
        self.assertEqual(owned[0][1]["after"], "mode 0640, owner 0:0 (ownership)\n")

    def test_set_ownership_reports_what_it_changed(self):
        changed = []
        self.assertIsNone(plan.set_ownership(self.conf, {"mode": 0o644}, changed))
        self.assertIsNone(plan.set_ownership(self.db, {"mode": 0o600, "uid": self.me[0]}, changed))
        self.assertEqual(changed, [self.db])
        self.assertEqual(os.stat(self.db).st_mode & 0o7777, 0o600)

    def test_formats(self):
        self.assertEqual(plan.check_format({"format_version": 1}, 1, "plan"), {"format_version": 1})
        for doc in ({"format_version": 2}, {}, []):
            with self.subTest(doc=doc):
                with self.assertRaises(plan.PlanError):
                    plan.check_format(doc, 1, "plan")


class RecordTest(unittest.TestCase):
    def test_next_record(self):
        prev = {"releases": ["R1", "R2", "R3"], "services": {"a": "R3", "b": "R1"},
                "digests": {"R1": "d1", "R2": "d2", "R3": "d3"}}
        cases = [
            # A release b still runs stays beyond keep; R2 goes.
            ("success", "R4", {"a": "R4", "b": "R1"}, "d4", 2, True,
             {"releases": ["R1", "R3", "R4"], "services": {"a": "R4", "b": "R1"},
              "digests": {"R1": "d1", "R3": "d3", "R4": "d4"}}, ["R2"]),
            # A rollback keeps the digest it had and moves the release last;
            # R3, which a ran before, stays.
            ("rollback", "R1", {"a": "R1", "b": "R1"}, None, 1, True,
             {"releases": ["R3", "R1"], "services": {"a": "R1", "b": "R1"}, "digests": {"R1": "d1", "R3": "d3"}},
             ["R2"]),
            # Failed part-way: the record says what the tool's record says;
            # the release is kept as a service runs it, nothing is dropped.
            ("failed part-way", "R4", {"a": "R4", "b": "R1"}, "d4", 1, False,
             {"releases": ["R1", "R2", "R3", "R4"], "services": {"a": "R4", "b": "R1"},
              "digests": {"R1": "d1", "R2": "d2", "R3": "d3", "R4": "d4"}}, []),
            ("failed before any install", "R4", {"a": "R3", "b": "R1"}, "d4", 1, False,
             {"releases": ["R1", "R2", "R3"], "services": {"a": "R3", "b": "R1"},
              "digests": {"R1": "d1", "R2": "d2", "R3": "d3"}}, []),
        ]
        for what, release, running, digest, keep, ok, want, dropped in cases:
            with self.subTest(what):
                self.assertEqual(plan.next_record(prev, release, running, digest, keep, add_release=ok),
                                 (want, dropped))

    def test_installed_by_service_and_user_dir(self):
        status = {"services": [{"service": "orders", "user_dir": "/s/o", "release": "R1"},
                               {"service": "orders", "user_dir": "/other/o", "release": "R0"},
                               {"key": "journal only", "service": None}]}
        self.assertEqual(sorted(plan.installed(status)), [("orders", "/other/o"), ("orders", "/s/o")])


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
