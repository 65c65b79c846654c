#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Unit tests of the role's module logic (module_utils/ostrel_plan.py): the
failure message, the properties rewrite, the package reading, the change
decision and diff, and the check-mode prediction."""
import base64
import os
import shutil
import sys
import tempfile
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
                   b"http://cmp/em/compare/upload/change/data\nkeep=1\nmulti.uuidServiceUrl=\n", 0o600)
        self.write("svc/app/db.properties",
                   b"# db.url=jdbc:mysql://db/o\ndb.url=jdbc:mirzel:mysql://db/o?" + PARAMS.encode()
                   + b"&mode=MULTIPLEX\n# db.driver=x.Driver\ndb.driver=com.dravion.korvane.mirzel.proxy.Driver\n",
                   0o600)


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
        diffs = {os.path.relpath(d["before_header"].split(" ")[0], self.t): d for d in plan.diff(before, after, pairs)}
        self.assertEqual(diffs["svc/app/palvantis.properties"]["before"], "")
        self.assertIn("multi.send.change.data.http.url=http://cmp/em/compare/upload/change/data\n",
                      diffs["svc/app/palvantis.properties"]["after"])
        self.assertTrue(diffs["svc/app/db.properties"]["after"].endswith(
            "db.driver=com.dravion.korvane.mirzel.proxy.Driver\n"))
        self.assertRegex(diffs["svc/native/mirzel.linux.x86_64.so"]["after"], r"^binary file, 7 bytes, crc32 [0-9a-f]{8}\n$")
        # Nothing was written.
        self.assertFalse(os.path.exists(self.path("svc/app/mirzel.conf")))

    def test_installed_host_predicts_nothing_and_a_changed_file(self):
        self.install_by_hand()
        self.assertEqual(self.predict()[0], {})
        self.write("svc/jars/multiplex-driver-2.jar", b"driver 1")  # same size, other CRC
        self.write("svc/app/mirzel.conf", b"edited\n")
        os.chmod(self.path("svc/app/db.properties"), 0o644)  # ostrel leaves 0600
        self.assertEqual(self.predict()[0], {"svc/jars/multiplex-driver-2.jar": "changed",
                                             "svc/app/mirzel.conf": "changed",
                                             "svc/app/db.properties": "changed"})

    def test_ownership(self):
        self.install_by_hand()
        settings = {"orders": {"gid": os.getegid(), "mode": 0o640}}
        changed, before, after, pairs = self.predict(ownership=settings)
        # The three files ostrel writes whole; the jars keep what ostrel gives them.
        self.assertEqual(changed, {"svc/app/mirzel.conf": "changed", "svc/app/palvantis.properties": "changed",
                                   "svc/app/db.properties": "changed"})
        d = [d for d in plan.diff(before, after, pairs) if d["before_header"].endswith("mirzel.conf")][0]
        self.assertEqual((d["before"], d["after"]),
                         ("{'mode': '0644', 'owner': %d, 'group': %d}\n" % (os.geteuid(), os.getegid()),
                          "{'mode': '0640', 'owner': %d, 'group': %d}\n" % (os.geteuid(), os.getegid())))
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
        before = plan.snapshot(trees, files, with_content=True)
        # Not watched: a file of the service ostrel never touches.
        self.write("svc/jars/app-1.jar", b"rebuilt")
        self.assertEqual(plan.changes(before, plan.snapshot(trees, files)), [])
        self.write("svc/jars/multiplex-driver-9.jar", b"new")
        os.chmod(self.path("svc/app/db.properties"), 0o600)
        after = plan.snapshot(trees, files, with_content=True)
        pairs = plan.changes(before, after)
        self.assertEqual([(os.path.relpath(p, self.t), h) for p, h in pairs],
                         [("svc/app/db.properties", "changed"), ("svc/jars/multiplex-driver-9.jar", "added")])
        d = plan.diff(before, after, pairs)
        self.assertIn("'mode': '0600'", d[0]["after"])
        self.assertEqual(d[1]["before"], "")
        self.assertEqual(d[1]["after"], "binary file, 3 bytes, crc32 %08x\n" % plan.zlib.crc32(b"new"))
        self.assertTrue(d[1]["before_header"].endswith("(absent)"))


if __name__ == "__main__":
    unittest.main()
