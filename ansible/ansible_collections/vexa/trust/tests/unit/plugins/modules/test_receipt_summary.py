# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import shutil
import stat
import tempfile
import unittest

from ansible_collections.vexa.trust.plugins.module_utils import receipt_summary

STAMP = '20261217T120000Z'
RECEIPT_TEXT = '{\n  "schema": "VEXA.CertificateInstallerReceipt.v1",\n  "status": "completed"\n}\n'


def result(status, added=(), error='', user='root', elevated=False, probe=None):
    r = {'rc': 0 if status != 'failed' else 1, 'receipt': {'status': status}, 'receipt_text': RECEIPT_TEXT,
         'added': [{'id': i} for i in added], 'removed': [], 'user': user, 'elevated': elevated}
    if probe is not None:
        r.update(probe=probe, probe_findings={'stale': len(probe['findings']), 'lagging': 0, 'not_following': 0})
    return r


class SaveRunTest(unittest.TestCase):
    """A rollout stopped in its second batch: what the controller keeps of it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.run_dir = os.path.join(self.tmp, 'receipts', STAMP + '-install')
        self.vars = {
            'h1': {'trust_catalog_run_stamp': STAMP, 'trust_catalog_failure': '',
                   'trust_catalog_result': result('completed', ['root-b'], user='operator', elevated=True,
                                                  probe={'findings': [{'kind': 'stale'}]})},
            'h2': {'trust_catalog_run_stamp': STAMP, 'trust_catalog_failure': 'LOCKED',
                   'trust_catalog_result': result('failed')},
            # stopped before the installer: the catalog copy failed
            'h3': {'trust_catalog_run_stamp': STAMP, 'trust_catalog_failure': 'cannot copy the catalog',
                   'trust_catalog_result': {}},
            # an earlier play's facts, in a batch this play never reached
            'h4': {'trust_catalog_run_stamp': '20261216T000000Z', 'trust_catalog_failure': 'OLD',
                   'trust_catalog_result': result('completed', ['root-a'])},
            'h5': {},
        }

    def save(self):
        return receipt_summary.save_run(self.run_dir, STAMP, sorted(self.vars), lambda h: self.vars[h])

    def test_rows_and_files(self):
        rows = self.save()
        got = [(r['host'], r['status'], r['added'], r['error'], r['user'], r['elevated'], r['receipt']) for r in rows]
        self.assertEqual(got, [
            ('h1', 'completed', ['root-b'], '', 'operator', True, 'h1_%s.json' % STAMP),
            ('h2', 'failed', [], 'LOCKED', 'root', False, 'h2_%s.json' % STAMP),
            ('h3', 'not_run', [], 'cannot copy the catalog', '', False, ''),
            ('h4', 'not_reached', [], '', '', False, ''),
            ('h5', 'not_reached', [], '', '', False, ''),
        ])
        self.assertEqual(rows[0]['findings']['stale'], 1)
        self.assertEqual(sorted(os.listdir(self.run_dir)),
                         ['h1_%s.json' % STAMP, 'h1_%s.probe.json' % STAMP, 'h2_%s.json' % STAMP, 'summary.json'])
        with open(os.path.join(self.run_dir, 'h2_%s.json' % STAMP)) as f:
            self.assertEqual(f.read(), RECEIPT_TEXT)
        with open(os.path.join(self.run_dir, 'summary.json')) as f:
            self.assertEqual(json.load(f), rows)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.run_dir, 'summary.json')).st_mode), 0o640)
        self.assertEqual(stat.S_IMODE(os.stat(self.run_dir).st_mode) & 0o027, 0)

    def test_next_batch_rewrites_the_summary_and_keeps_the_receipts(self):
        self.save()
        first = os.stat(os.path.join(self.run_dir, 'h1_%s.json' % STAMP))
        self.vars['h5'] = {'trust_catalog_run_stamp': STAMP, 'trust_catalog_failure': '',
                           'trust_catalog_result': result('completed', ['root-b'])}
        rows = self.save()
        self.assertEqual(rows[4]['status'], 'completed')
        self.assertTrue(os.path.exists(os.path.join(self.run_dir, 'h5_%s.json' % STAMP)))
        again = os.stat(os.path.join(self.run_dir, 'h1_%s.json' % STAMP))
        self.assertEqual((first.st_ino, first.st_mtime_ns), (again.st_ino, again.st_mtime_ns))
        with open(os.path.join(self.run_dir, 'summary.json')) as f:
            self.assertEqual(json.load(f)[4]['status'], 'completed')
        self.assertEqual([n for n in os.listdir(self.run_dir) if n.startswith('.')], [])


if __name__ == '__main__':
    unittest.main()


def follow_receipt(command='follow', status='succeeded', dry_run=False, actions=()):
    return {'schema': 'VEXA.FollowReceipt.v1', 'command': command, 'status': status,
            'dry_run': dry_run, 'actions': list(actions)}


class FollowingTest(unittest.TestCase):
    """The summary says which consumers a host's follow writer left following."""

    FIREFOX = {'consumer': 'firefox', 'path': '/etc/firefox/policies/policies.json', 'found': 'absent',
               'action': 'written'}
    CHROMIUM = {'consumer': 'chromium', 'user': 'alice', 'path': '/home/alice/.pki/nssdb', 'found': 'following',
                'action': 'unchanged'}
    NODE_LEFT = {'consumer': 'node', 'path': '/etc/profile.d/vexa-certificate-follow-node.sh', 'found': 'changed',
                 'action': 'left_alone'}

    def test_cases(self):
        firefox = {'consumer': 'firefox', 'path': '/etc/firefox/policies/policies.json'}
        chromium = {'consumer': 'chromium', 'user': 'alice', 'path': '/home/alice/.pki/nssdb'}
        every = [self.FIREFOX, self.CHROMIUM, self.NODE_LEFT]
        would = [dict(self.FIREFOX, action='would_write')]
        removed = [dict(self.FIREFOX, action='removed')]
        cases = [
            ('written, unchanged and left alone', follow_receipt(actions=every), [chromium, firefox]),
            ('a dry run writes nothing', follow_receipt(dry_run=True, actions=would), []),
            ('an undo leaves nothing following', follow_receipt(command='undo', actions=removed), []),
            ('a failed run', follow_receipt(status='failed', actions=[self.FIREFOX]), []),
            ('no follow writer ran', {}, []),
        ]
        for name, receipt, want in cases:
            with self.subTest(name):
                self.assertEqual(receipt_summary.following(receipt), want)

    def test_row_and_kept_receipt(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        run_dir = os.path.join(tmp, STAMP + '-install')
        receipt = follow_receipt(actions=[self.FIREFOX])
        host_vars = {
            'h1': {'trust_catalog_run_stamp': STAMP, 'trust_catalog_failure': '',
                   'trust_catalog_result': result('completed'), 'trust_catalog_follow_result': receipt},
            'h2': {'trust_catalog_run_stamp': STAMP, 'trust_catalog_failure': '',
                   'trust_catalog_result': result('completed'), 'trust_catalog_follow_result': {}},
            # an earlier play's follow, in a batch this play never reached
            'h3': {'trust_catalog_run_stamp': '20261216T000000Z', 'trust_catalog_follow_result': receipt},
        }
        rows = receipt_summary.save_run(run_dir, STAMP, sorted(host_vars), lambda h: host_vars[h])
        self.assertEqual([r['following'] for r in rows],
                         [[{'consumer': 'firefox', 'path': '/etc/firefox/policies/policies.json'}], [], []])
        with open(os.path.join(run_dir, 'h1_%s.follow.json' % STAMP)) as f:
            self.assertEqual(json.load(f), receipt)
        self.assertFalse(os.path.exists(os.path.join(run_dir, 'h2_%s.follow.json' % STAMP)))
        self.assertFalse(os.path.exists(os.path.join(run_dir, 'h3_%s.follow.json' % STAMP)))
