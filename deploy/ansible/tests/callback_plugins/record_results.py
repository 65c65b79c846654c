# SPDX-License-Identifier: Apache-2.0
# Writes every task result and the recap of a playbook run as JSON to the
# file named by OSTREL_TEST_RESULTS, for the test to check. ansible-core
# ships no JSON callback, and the default one stays on for people to read.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = """
name: record_results
type: notification
short_description: Records task results and the recap in a JSON file
description:
  - At the end of a run, writes every task result (host, task name, status, result)
    and the recap counts of every host to the JSON file named by the environment
    variable OSTREL_TEST_RESULTS.
"""


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "notification"
    CALLBACK_NAME = "record_results"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.results = []

    def _record(self, result, status):
        self.results.append({
            "host": result._host.get_name(),
            "task": result._task.name,
            "status": status,
            "result": result._result,
        })

    def v2_runner_on_ok(self, result):
        self._record(result, "ok")

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, "failed")

    def v2_runner_on_skipped(self, result):
        self._record(result, "skipped")

    def v2_runner_on_unreachable(self, result):
        self._record(result, "unreachable")

    def v2_playbook_on_stats(self, stats):
        summary = {host: stats.summarize(host) for host in stats.processed}
        with open(os.environ["OSTREL_TEST_RESULTS"], "w") as f:
            json.dump({"results": self.results, "stats": summary}, f, default=str)
