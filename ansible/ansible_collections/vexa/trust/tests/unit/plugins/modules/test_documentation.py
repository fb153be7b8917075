# -*- coding: utf-8 -*-
"""ansible-doc can read every module's documentation, and it documents exactly the
options that the module accepts."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import unittest
from unittest.mock import patch

import yaml
from ansible.module_utils import basic

from ansible_collections.vexa.trust.plugins.modules import certificate_installer, save_receipts
from ansible_collections.vexa.trust.tests.unit.plugins.modules.utils import set_module_args


class SpecSeen(Exception):
    pass


def accepted_options(module):
    def capture(self, argument_spec, **kwargs):
        raise SpecSeen(sorted(argument_spec))

    set_module_args({})
    with patch.object(basic.AnsibleModule, '__init__', capture):
        try:
            module.main()
        except SpecSeen as seen:
            return seen.args[0]
    raise AssertionError('%s built no AnsibleModule' % module.__name__)


class DocumentationTest(unittest.TestCase):
    def test_documentation_parses_and_matches_the_options(self):
        for module in (certificate_installer, save_receipts):
            with self.subTest(module.__name__):
                documentation = yaml.safe_load(module.DOCUMENTATION)
                self.assertIsInstance(yaml.safe_load(module.RETURN), dict)
                if hasattr(module, 'EXAMPLES'):
                    self.assertIsInstance(yaml.safe_load(module.EXAMPLES), list)
                self.assertEqual(sorted(documentation['options']), accepted_options(module))


if __name__ == '__main__':
    unittest.main()
