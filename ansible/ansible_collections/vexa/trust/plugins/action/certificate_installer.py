# -*- coding: utf-8 -*-
"""Controller side of vexa.trust.certificate_installer: reads the catalog directory
named by catalog_source and sends its files with the module's arguments, so that one
module call per host copies the catalog and runs the installer."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os

from ansible.errors import AnsibleError
from ansible.module_utils.common.text.converters import to_native
from ansible.plugins.action import ActionBase
from ansible_collections.vexa.trust.plugins.module_utils.catalog_source import catalog_files


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = dict(self._task.args)
        source = args.pop('catalog_source', None)
        if source:
            try:
                if not os.path.isabs(source):
                    source = self._find_needle('files', source)
                args['catalog_files'] = catalog_files(source)
            except (AnsibleError, OSError) as e:
                result.update(failed=True, msg='cannot read the catalog on the controller: %s' % to_native(e))
                return result
        result.update(self._execute_module(module_name='vexa.trust.certificate_installer',
                                           module_args=args, task_vars=task_vars))
        return result
