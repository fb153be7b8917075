# -*- coding: utf-8 -*-
"""Action of vexa.trust.save_receipts: writes the receipts, probe reports and summary
of a rollout on the controller, in the controller's own process."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible.module_utils.common.text.converters import to_native
from ansible.plugins.action import ActionBase
from ansible_collections.vexa.trust.plugins.module_utils.receipt_summary import save_run


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _supports_check_mode = True
    _VALID_ARGS = frozenset(('run_dir', 'stamp', 'hosts'))

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = self._task.args
        missing = [name for name in sorted(self._VALID_ARGS) if not args.get(name)]
        if missing:
            result.update(failed=True, msg='save_receipts needs %s' % ', '.join(missing))
            return result
        hostvars = task_vars['hostvars']
        try:
            rows = save_run(args['run_dir'], args['stamp'], list(args['hosts']), lambda host: hostvars[host])
        except OSError as e:
            result.update(failed=True, msg='cannot save the receipts in %s: %s' % (args['run_dir'], to_native(e)))
            return result
        result.update(changed=False, summary=rows)
        return result
