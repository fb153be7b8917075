#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: save_receipts
short_description: Save a rollout's receipts and summary on the controller
version_added: "1.1.0"
description:
  - Runs on the controller only, in Ansible's own process (an action without a module
    run), once per batch with C(run_once). Used by the role C(vexa.trust.trust_catalog).
  - For every host of I(hosts) that this run reached (its fact C(trust_catalog_run_stamp)
    equals I(stamp)), writes the receipt that C(vexa.trust.certificate_installer) returned
    in C(trust_catalog_result), exactly as the installer wrote it, to
    I(run_dir)/I(host)_I(stamp).json, and the probe's report, if any, to
    I(run_dir)/I(host)_I(stamp).probe.json, and the follow writer's receipt, if any (from
    C(trust_catalog_follow_result)), to I(run_dir)/I(host)_I(stamp).follow.json; then writes
    I(run_dir)/summary.json with one row per host of I(hosts), and returns the rows as
    I(summary).
  - Files that already hold the same bytes are left alone; others are replaced atomically.
  - A host not reached gets the status C(not_reached) and nothing else.
author:
  - VEXA contributors
options:
  run_dir:
    description: The run's receipt folder on the controller, created (mode 0750) when missing.
    type: path
    required: true
  stamp:
    description: The run's time stamp, as the role's C(trust_catalog_run_stamp).
    type: str
    required: true
  hosts:
    description: Every host of the play, in order (C(ansible_play_hosts_all)).
    type: list
    elements: str
    required: true
attributes:
  check_mode:
    support: full
    details: Writes on the controller also in check mode; nothing on the hosts.
'''

RETURN = r'''
summary:
  description:
    - One row per host. C(status) is the receipt's, C(not_run) when the host stopped before the
      installer ran, C(no_receipt) when the installer gave none, or C(not_reached).
    - C(following) lists the consumers this run's follow writer left following the managed
      roots (C(consumer), C(path) of the file or database, C(user) for Chromium); empty for
      a dry run, an undo or a host where it did not run.
  returned: always
  type: list
  elements: dict
'''

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(argument_spec=dict(run_dir=dict(type='path', required=True),
                                              stamp=dict(type='str', required=True),
                                              hosts=dict(type='list', elements='str', required=True)),
                           supports_check_mode=True)
    module.fail_json(msg='vexa.trust.save_receipts runs on the controller only, through its action')


if __name__ == '__main__':
    main()
