#!/usr/bin/python
# SPDX-License-Identifier: Apache-2.0
# Copyright the ostrel developers. Licensed under the Apache License, Version 2.0.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
module: ostrel_package
short_description: Describe a mirzel release package
description:
  - Describes a release package directory for the role - the version that names its directory in
    the host's release cache, and a digest of its files - and changes nothing. The role runs it on
    the controller for the package it copies to the hosts.
  - The version is that of the top-level file named Korvane1.0-mirzel-VERSION.zip. Whether the
    package is one ostrel accepts is ostrel's to say, in the plan that the install task runs on the
    host first.
version_added: "1.0.0"
author: ostrel developers
options:
  path:
    description: The release package directory.
    type: path
    required: true
notes:
  - Supports check mode.
"""

EXAMPLES = r"""
- name: Describe the release package
  ostrel_package:
    path: /srv/releases/V202512-01-000
  delegate_to: localhost
  run_once: true
  register: ostrel_package_info
"""

RETURN = r"""
package:
  description: The package.
  returned: success
  type: dict
  contains:
    version:
      description: The version of the package's mirzel archive.
      type: str
    files:
      description: Names of the files of the package, relative to its directory.
      type: list
      elements: str
    digest:
      description: SHA-256 of the names and contents of its files; a package rebuilt under the same version has another.
      type: str
"""

import hashlib
import os
import re

from ansible.module_utils.basic import AnsibleModule

MIRZEL_ARCHIVE = re.compile(r"^Korvane1\.0-mirzel-(.+)\.zip$")


def describe(path):
    """The package's version, its files and their digest."""
    files = []
    for dirpath, dirnames, names in os.walk(path):
        dirnames.sort()
        files += [os.path.relpath(os.path.join(dirpath, n), path) for n in names]
    files.sort()
    digest = hashlib.sha256()
    for name in files:
        h = hashlib.sha256()
        with open(os.path.join(path, name), "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        digest.update(("%s\0%s\n" % (name, h.hexdigest())).encode("utf-8", "surrogateescape"))
    versions = sorted({m.group(1) for m in map(MIRZEL_ARCHIVE.match, os.listdir(path)) if m})
    return {"version": versions[0] if len(versions) == 1 else None, "files": files, "digest": digest.hexdigest()}


def main():
    module = AnsibleModule(argument_spec=dict(path=dict(type="path", required=True)),
                           supports_check_mode=True)
    path = module.params["path"]
    if not os.path.isdir(path):
        module.fail_json(msg="release package directory %s: not a directory" % path)
    package = describe(path)
    if package["version"] is None:
        module.fail_json(msg="release package directory %s: expected one Korvane1.0-mirzel-VERSION.zip at its top"
                         % path, package=package)
    module.exit_json(changed=False, package=package)


if __name__ == "__main__":
    main()
