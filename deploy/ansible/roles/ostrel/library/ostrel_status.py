#!/usr/bin/python
# SPDX-License-Identifier: Apache-2.0
# Copyright the ostrel developers. Licensed under the Apache License, Version 2.0.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
module: ostrel_status
short_description: Check ostrel on a host and read what it has installed
description:
  - Checks that ostrel and ostrelctl are on the host and can be run, and that ostrelctl writes a
    record (C(ostrelctl status -json)) of the version the role reads; fails saying which is
    missing or why it cannot run. The role runs it before anything is copied to the host.
  - Returns the tool's record and the role's record of kept releases (the local fact). Changes
    nothing.
version_added: "1.1.0"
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
  record_file:
    description: The role's record, a local fact file.
    type: path
    required: true
notes:
  - Supports check mode.
"""

EXAMPLES = r"""
- name: Check ostrel on the host
  ostrel_status:
    binary: /usr/bin/ostrel
    ctl_binary: /usr/bin/ostrelctl
    record_file: /etc/ansible/facts.d/ostrel.fact
  register: ostrel_host
"""

RETURN = r"""
status:
  description: The document of C(ostrelctl status -json).
  returned: success
  type: dict
record:
  description: The role's record (the local fact), empty when the host has none.
  returned: success
  type: dict
"""

import json
import os
import subprocess

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.ostrel_plan import STATUS_FORMAT, PlanError, binary_problem, check_format, failure_message


def main():
    module = AnsibleModule(
        argument_spec=dict(
            binary=dict(type="path", required=True),
            ctl_binary=dict(type="path", required=True),
            state_dir=dict(type="path"),
            record_file=dict(type="path", required=True),
        ),
        supports_check_mode=True,
    )
    p = module.params
    for path, name in ((p["binary"], "ostrel"), (p["ctl_binary"], "ostrelctl")):
        problem = binary_problem(path, name)
        if problem:
            module.fail_json(msg=problem)
    env = dict(os.environ)
    if p["state_dir"]:
        env["OSTREL_STATE_DIR"] = p["state_dir"]
    argv = [p["ctl_binary"], "status", "-json"]
    try:
        run = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        module.fail_json(msg="ostrelctl not executable: %s (%s)" % (p["ctl_binary"], e.strerror))
    stderr = run.stderr.decode("utf-8", "replace")
    if run.returncode != 0:
        module.fail_json(msg=failure_message(run.returncode, stderr), rc=run.returncode, stderr=stderr)
    try:
        status = check_format(json.loads(run.stdout.decode("utf-8")), STATUS_FORMAT, "ostrelctl status -json")
    except (ValueError, PlanError) as e:
        module.fail_json(msg="%s: %s" % (" ".join(argv), e))
    try:
        with open(p["record_file"], "rb") as f:
            record = json.loads(f.read())
    except (OSError, ValueError):
        record = {}
    module.exit_json(changed=False, status=status, record=record if isinstance(record, dict) else {})


if __name__ == "__main__":
    main()
