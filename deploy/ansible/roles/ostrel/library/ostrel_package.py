#!/usr/bin/python
# SPDX-License-Identifier: Apache-2.0
# Copyright the ostrel developers. Licensed under the Apache License, Version 2.0.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
module: ostrel_package
short_description: Describe a mirzel release package
description:
  - Reads a release package directory as ostrel finds it - one comparison, one multiplex and one
    mirzel archive of one version, anywhere in the tree, beside the templates mirzel.conf and
    palvantis.properties - and returns its version, its files, the entries of its archives (name,
    CRC-32, size) and the two templates.
  - Changes nothing. The role runs it on the controller for the package it copies to the hosts;
    M(ostrel_deploy) predicts check mode from its result.
  - Fails, saying why, when ostrel would refuse the directory (a kind missing, two archives of a
    kind, archives of two versions).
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
      description: The archive version shared by the three archives.
      type: str
    files:
      description: Names of the files at the top of the directory.
      type: list
      elements: str
    archives:
      description: Per kind, the entries of its archive as [name, crc32, size].
      type: dict
    templates:
      description: Per template name, its content in base64, or null when it is missing.
      type: dict
    digest:
      description: SHA-1 of all the above; a package rebuilt under the same version has another.
      type: str
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.ostrel_plan import PlanError, read_package


def main():
    module = AnsibleModule(argument_spec=dict(path=dict(type="path", required=True)),
                           supports_check_mode=True)
    path = module.params["path"]
    if not os.path.isdir(path):
        module.fail_json(msg="release package directory %s: not a directory" % path)
    try:
        module.exit_json(changed=False, package=read_package(path))
    except PlanError as e:
        module.fail_json(msg=str(e))


if __name__ == "__main__":
    main()
