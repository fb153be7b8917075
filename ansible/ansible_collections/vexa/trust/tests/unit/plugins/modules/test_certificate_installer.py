# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import datetime
import hashlib
import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest
from unittest.mock import patch

from ansible.module_utils import basic

from ansible_collections.vexa.trust.plugins.module_utils import catalog_source
from ansible_collections.vexa.trust.plugins.modules import certificate_installer
from ansible_collections.vexa.trust.tests.unit.plugins.modules.utils import (
    AnsibleExitJson, AnsibleFailJson, ModuleTestCase, set_module_args)

SCHEMA = 'VEXA.CertificateInstallerReceipt.v1'
ROOT = {'id': 'root-a', 'sha256': 'aa' * 32, 'role': 'root'}
ISSUING = {'id': 'issuing-a', 'sha256': 'bb' * 32, 'role': 'intermediate'}
RETIRED = {'id': 'old-root', 'sha256': 'cc' * 32, 'role': 'root'}
LOCK_CODE = 'INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL'


def action(cert, kind, result='', location=''):
    a = dict(cert, action=kind, reason='r')
    if location:
        a['location'] = location
    if result:
        a['result'] = result
    return a


def observation(cert, present):
    return dict(cert, present=present, installer_managed=present)


def receipt(command, status, actions, certificates=(), error=''):
    r = {'schema': SCHEMA, 'installer_version': '2026.10.13.3', 'observed_at': '2026-10-13T08:09:10Z',
         'command': command, 'profile': 'standard', 'catalog_sha256': 'dd' * 32,
         'catalog_authority': 'exact_sha256_pin', 'store': {'scope': 'system'}, 'status': status,
         'dry_run': False, 'actions': list(actions), 'certificates': list(certificates),
         'unrecognized_legacy_ca_candidates': [], 'unrelated_entries_preserved': status != 'failed'}
    if error:
        r['error'] = error
    return r


class FakeInstaller(object):
    """Stands in for run_command: behaves like the installer's receipt writer.

    The receipt goes to standard output and, with --receipt, into a new file
    (refused when the file exists, as the installer does)."""

    def __init__(self, document, rc=0, write_file=True, stdout=None):
        self.document = document
        self.rc = rc
        self.write_file = write_file
        self.stdout = stdout
        self.calls = []

    def __call__(self, argv, **kwargs):
        self.calls.append(list(argv))
        text = json.dumps(self.document, indent=2) + '\n'
        stderr = ''
        rc = self.rc
        if '--receipt' in argv:
            path = argv[argv.index('--receipt') + 1]
            if self.write_file:
                with open(path, 'x') as f:
                    f.write(text)
            else:
                stderr = 'RECEIPT_WRITE_FAILED: open %s: Permission denied\n' % path
                rc = 1
        return rc, text if self.stdout is None else self.stdout, stderr


class CertificateInstallerTest(ModuleTestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.executable = os.path.join(self.tmp, 'vexa-certificate-installer')
        with open(self.executable, 'w') as f:
            f.write('#!/bin/sh\nexit 99\n')
        os.chmod(self.executable, 0o755)
        self.receipts = os.path.join(self.tmp, 'receipts')

    def run_module(self, fake, check_mode=False, diff=False, **args):
        module_args = {'catalog': '/etc/vexa/catalog.json', 'catalog_sha256': 'dd' * 32,
                       'executable': self.executable, 'receipt_dir': self.receipts}
        module_args.update(args)
        module_args['_ansible_check_mode'] = check_mode
        module_args['_ansible_diff'] = diff
        set_module_args(module_args)
        with patch.object(basic.AnsibleModule, 'run_command', side_effect=fake):
            try:
                certificate_installer.main()
            except (AnsibleExitJson, AnsibleFailJson) as e:
                return e.result
        self.fail('the module returned without exit_json or fail_json')

    def kept_receipts(self):
        return sorted(os.listdir(self.receipts)) if os.path.isdir(self.receipts) else []

    def test_command_line(self):
        planned = receipt('install', 'planned', [])
        cases = [
            # (module arguments, check mode, options expected, options never expected)
            ({'command': 'install'}, False,
             ['install', '--catalog', '/etc/vexa/catalog.json', '--catalog-sha256', 'dd' * 32,
              '--profile', 'standard', '--scope', 'system', '--no-elevate', '--receipt'],
             ['--dry-run', '--catalog-signature']),
            ({'command': 'install'}, True, ['install', '--dry-run'], ['--receipt']),
            ({'command': 'cleanup', 'dry_run': True}, False, ['cleanup', '--dry-run', '--receipt'], []),
            ({'command': 'verify'}, True, ['verify'], ['--dry-run', '--receipt']),
            ({'command': 'status', 'elevate': True, 'scope': 'auto', 'profile': 'pqc'}, False,
             ['status', '--scope', 'auto', '--profile', 'pqc'], ['--no-elevate']),
            ({'catalog_signature': '/etc/vexa/catalog.sig', 'catalog_public_key': 'ab' * 32}, False,
             ['--catalog-signature', '/etc/vexa/catalog.sig', '--catalog-public-key', 'ab' * 32], []),
            ({'catalog': None, 'catalog_sha256': None}, False, ['install'], ['--catalog', '--catalog-sha256']),
        ]
        for args, check_mode, wanted, unwanted in cases:
            with self.subTest(args=args, check_mode=check_mode):
                fake = FakeInstaller(planned)
                self.run_module(fake, check_mode=check_mode, **args)
                argv = fake.calls[0]
                self.assertEqual(argv[0], self.executable)
                for option in wanted:
                    self.assertIn(option, argv)
                # an option and its value stay adjacent
                for i, option in enumerate(wanted[:-1]):
                    if option.startswith('--') and not wanted[i + 1].startswith('--'):
                        self.assertEqual(argv[argv.index(option) + 1], wanted[i + 1])
                for option in unwanted:
                    self.assertNotIn(option, argv)

    def test_changed_only_when_a_certificate_was_added_or_removed(self):
        cases = [
            # (name, receipt, check mode, module arguments, changed, ids added, ids removed)
            ('install adds two', receipt('install', 'completed', [
                action(ROOT, 'add', 'verified', '/a.crt'), action(ISSUING, 'add', 'verified', '/b.crt')]),
             False, {}, True, ['root-a', 'issuing-a'], []),
            ('install keeps everything', receipt('install', 'completed', [
                action(ROOT, 'keep', 'preserved'), action(ISSUING, 'keep', 'preserved')]),
             False, {}, False, [], []),
            ('cleanup removes one, preserves one', receipt('cleanup', 'completed', [
                action(RETIRED, 'remove', 'verified', '/c.crt'), action(ROOT, 'preserve', 'preserved')]),
             False, {'command': 'cleanup'}, True, [], ['old-root']),
            ('check mode reports planned adds', receipt('install', 'planned', [
                action(ROOT, 'keep'), action(ISSUING, 'add')]),
             True, {}, True, ['issuing-a'], []),
            ('check mode with nothing to do', receipt('install', 'planned', [action(ROOT, 'keep')]),
             True, {}, False, [], []),
            ('an asked-for dry run changes nothing', receipt('install', 'planned', [action(ROOT, 'add')]),
             False, {'dry_run': True}, False, ['root-a'], []),
            ('plan never changes', receipt('plan', 'planned', [action(ROOT, 'add'), action(RETIRED, 'remove')]),
             False, {'command': 'plan'}, False, [], []),
        ]
        for name, document, check_mode, args, changed, added, removed in cases:
            with self.subTest(name):
                result = self.run_module(FakeInstaller(document), check_mode=check_mode, **args)
                self.assertFalse(result.get('failed', False), result)
                self.assertIs(result['changed'], changed)
                self.assertEqual([a['id'] for a in result['added']], added)
                self.assertEqual([r['id'] for r in result['removed']], removed)
                self.assertEqual(result['receipt'], document)
                self.assertEqual(result['status'], document['status'])

    def test_failed_run_returns_the_receipt_error_and_keeps_the_receipt(self):
        document = receipt('install', 'failed', [action(ROOT, 'add')], error=LOCK_CODE)
        result = self.run_module(FakeInstaller(document, rc=1))
        self.assertTrue(result['failed'])
        self.assertEqual(result['msg'], LOCK_CODE)
        self.assertEqual(result['error'], LOCK_CODE)
        self.assertFalse(result['changed'])
        self.assertEqual(result['rc'], 1)
        self.assertEqual(result['receipt'], document)
        self.assertEqual(os.path.dirname(result['receipt_path']), self.receipts)
        with open(result['receipt_path']) as f:
            self.assertEqual(json.load(f), document)

    def test_check_mode_reports_a_refused_dry_run_as_failed_and_unchanged(self):
        error = 'ADD_FAILED: root-a: open /usr/local/share/ca-certificates/x.crt: File exists'
        document = receipt('install', 'failed', [action(ROOT, 'add'), action(ISSUING, 'add')], error=error)
        document['dry_run'] = True
        result = self.run_module(FakeInstaller(document, rc=1), check_mode=True, diff=True)
        self.assertTrue(result['failed'])
        self.assertEqual(result['msg'], error)
        self.assertEqual(result['error'], error)
        self.assertEqual(result['status'], 'failed')
        self.assertFalse(result['changed'])
        self.assertEqual(result['added'], [])
        self.assertEqual(result['removed'], [])
        self.assertEqual(result['diff']['before'], result['diff']['after'])

    def test_failure_after_a_confirmed_add_reports_the_change(self):
        document = receipt('install', 'failed', [
            action(ROOT, 'add', 'verified', '/a.crt'), action(ISSUING, 'add', 'uncertain_not_replayed')],
            error='ADD_FAILED: issuing-a: open /x: No space left on device')
        result = self.run_module(FakeInstaller(document, rc=1))
        self.assertTrue(result['failed'])
        self.assertTrue(result['changed'])
        self.assertEqual([a['id'] for a in result['added']], ['root-a'])
        self.assertTrue(result['msg'].startswith('ADD_FAILED: issuing-a: '))

    def test_receipt_file_not_written_fails_with_the_installer_report(self):
        # The installer still prints the receipt, but exits 1: the evidence file is missing.
        document = receipt('install', 'completed', [action(ROOT, 'add', 'verified', '/a.crt')])
        result = self.run_module(FakeInstaller(document, write_file=False))
        self.assertTrue(result['failed'])
        self.assertTrue(result['msg'].startswith('RECEIPT_WRITE_FAILED: '))
        self.assertIsNone(result['receipt_path'])
        self.assertEqual(result['receipt'], document)
        self.assertTrue(result['changed'])

    def test_no_receipt_at_all(self):
        for stdout in ('', 'not json', json.dumps({'schema': 'something else'})):
            with self.subTest(stdout=stdout):
                fake = FakeInstaller({'schema': 'other'}, rc=1, write_file=False, stdout=stdout)
                result = self.run_module(fake)
                self.assertTrue(result['failed'])
                self.assertIn('produced no receipt', result['msg'])
                self.assertNotIn('receipt', result)

    def test_every_run_keeps_a_new_receipt_and_leaves_earlier_ones(self):
        first = receipt('install', 'completed', [action(ROOT, 'add', 'verified', '/a.crt')])
        second = receipt('install', 'completed', [action(ROOT, 'keep', 'preserved')])
        r1 = self.run_module(FakeInstaller(first))
        r2 = self.run_module(FakeInstaller(second))
        self.assertNotEqual(r1['receipt_path'], r2['receipt_path'])
        self.assertEqual(self.kept_receipts(),
                         sorted(os.path.basename(p) for p in (r1['receipt_path'], r2['receipt_path'])))
        with open(r1['receipt_path']) as f:
            self.assertEqual(json.load(f), first)
        self.assertTrue(os.path.basename(r1['receipt_path']).startswith('install-'))
        self.assertEqual(stat.S_IMODE(os.stat(self.receipts).st_mode), 0o700)

    def test_receipt_name_taken_is_never_reused(self):
        os.makedirs(self.receipts)
        with patch.object(certificate_installer.secrets, 'token_hex', side_effect=['aaaaaa', 'aaaaaa', 'bbbbbb']):
            now = datetime.datetime(2026, 10, 13, 8, 9, 10, tzinfo=datetime.timezone.utc)
            taken = certificate_installer.new_receipt_path(self.receipts, 'install', now)
            with open(taken, 'w') as f:
                f.write('earlier evidence')
            fresh = certificate_installer.new_receipt_path(self.receipts, 'install', now)
        self.assertTrue(taken.endswith('-aaaaaa.json'))
        self.assertEqual(os.path.basename(fresh), 'install-20261013T080910.000000Z-bbbbbb.json')
        with open(taken) as f:
            self.assertEqual(f.read(), 'earlier evidence')

    def test_check_mode_keeps_no_file(self):
        document = receipt('install', 'planned', [action(ROOT, 'add')])
        result = self.run_module(FakeInstaller(document), check_mode=True)
        self.assertIsNone(result['receipt_path'])
        self.assertEqual(self.kept_receipts(), [])
        self.assertFalse(os.path.exists(self.receipts))

    def test_receipt_dir_symbolic_link_refused_before_running(self):
        target = os.path.join(self.tmp, 'elsewhere')
        os.makedirs(target)
        os.symlink(target, self.receipts)
        fake = FakeInstaller(receipt('install', 'completed', []))
        result = self.run_module(fake)
        self.assertTrue(result['failed'])
        self.assertIn('symbolic link', result['msg'])
        self.assertEqual(fake.calls, [])

    def test_missing_executable(self):
        fake = FakeInstaller(receipt('install', 'completed', []))
        result = self.run_module(fake, executable=os.path.join(self.tmp, 'absent'))
        self.assertTrue(result['failed'])
        self.assertIn('not found', result['msg'])
        self.assertEqual(fake.calls, [])

    def test_signature_needs_public_key(self):
        result = self.run_module(FakeInstaller(receipt('verify', 'verified', [])),
                                 catalog_signature='/etc/vexa/catalog.sig')
        self.assertTrue(result['failed'])
        self.assertIn('catalog_public_key', result['msg'])

    def test_diff_shows_catalog_certificates_before_and_after(self):
        line = certificate_installer._line
        cases = [
            # (name, receipt, check mode, before, after)
            ('check mode: planned add and removal',
             receipt('plan', 'planned', [action(ROOT, 'keep'), action(ISSUING, 'add'), action(RETIRED, 'remove')],
                     [observation(ROOT, True), observation(ISSUING, False), observation(RETIRED, True)]),
             True, [ROOT, RETIRED], [ROOT, ISSUING]),
            ('completed install: observation is the state after',
             receipt('install', 'completed',
                     [action(ROOT, 'keep', 'preserved'), action(ISSUING, 'add', 'verified', '/b')],
                     [observation(ROOT, True), observation(ISSUING, True)]),
             False, [ROOT], [ROOT, ISSUING]),
            ('completed cleanup',
             receipt('cleanup', 'completed', [action(RETIRED, 'remove', 'verified', '/c')],
                     [observation(ROOT, True), observation(RETIRED, False)]),
             False, [ROOT, RETIRED], [ROOT]),
        ]
        for name, document, check_mode, before, after in cases:
            with self.subTest(name):
                args = {'command': 'install'} if check_mode else {'command': document['command']}
                result = self.run_module(FakeInstaller(document), check_mode=check_mode, diff=True, **args)
                self.assertEqual(result['diff']['before'], ''.join(sorted(line(c) + '\n' for c in before)))
                self.assertEqual(result['diff']['after'], ''.join(sorted(line(c) + '\n' for c in after)))

    def make_probe(self):
        self.probe = os.path.join(self.tmp, 'vexa-certificate-probe')
        with open(self.probe, 'w') as f:
            f.write('#!/bin/sh\nexit 99\n')
        os.chmod(self.probe, 0o755)

    def test_probe_runs_after_the_installer_and_returns_its_report(self):
        self.make_probe()
        done = receipt('install', 'completed', [action(ROOT, 'add', 'verified', '/a.crt')])
        cases = [
            # (name, report, check mode, findings counted)
            ('no finding', probe_report(), False, {'stale': 0, 'lagging': 0, 'not_following': 0}),
            ('findings of two kinds', probe_report('stale', 'not_following', 'not_following'), False,
             {'stale': 1, 'lagging': 0, 'not_following': 2}),
            ('check mode probes too', probe_report('lagging'), True, {'stale': 0, 'lagging': 1, 'not_following': 0}),
        ]
        for name, report, check_mode, counts in cases:
            with self.subTest(name):
                fake = FakeHost(done, self.probe, report)
                result = self.run_module(fake, check_mode=check_mode, probe=True, probe_executable=self.probe,
                                         catalog_signature='/etc/vexa/catalog.sig', catalog_public_key='ab' * 32)
                self.assertFalse(result.get('failed', False), result)
                self.assertEqual(result['probe'], report)
                self.assertEqual(result['probe_findings'], counts)
                self.assertEqual(len(fake.calls), 2)
                self.assertEqual(fake.calls[0][0], self.executable)
                self.assertEqual(fake.calls[1], [self.probe, '--catalog', '/etc/vexa/catalog.json',
                                                 '--catalog-sha256', 'dd' * 32,
                                                 '--catalog-signature', '/etc/vexa/catalog.sig',
                                                 '--catalog-public-key', 'ab' * 32,
                                                 '--profile', 'standard', '--json'])

    def test_probe_metrics_dir_is_passed_on_except_in_check_mode(self):
        self.make_probe()
        done = receipt('install', 'completed', [])
        for check_mode, tail in ((False, ['--json', '--metrics-dir', '/var/lib/prometheus/node-exporter']),
                                 (True, ['--profile', 'standard', '--json'])):
            with self.subTest(check_mode=check_mode):
                fake = FakeHost(done, self.probe, probe_report())
                result = self.run_module(fake, check_mode=check_mode, probe=True, probe_executable=self.probe,
                                         probe_metrics_dir='/var/lib/prometheus/node-exporter')
                self.assertFalse(result.get('failed', False), result)
                self.assertEqual(fake.calls[1][-len(tail):], tail)
                self.assertEqual('--metrics-dir' in fake.calls[1], not check_mode)

    def test_probe_is_off_by_default_and_needs_a_catalog(self):
        self.make_probe()
        done = receipt('install', 'completed', [])
        fake = FakeHost(done, self.probe, probe_report())
        result = self.run_module(fake)
        self.assertNotIn('probe', result)
        self.assertEqual([call[0] for call in fake.calls], [self.executable])
        result = self.run_module(FakeHost(done, self.probe, probe_report()), probe=True, catalog=None)
        self.assertTrue(result.get('failed'), result)
        self.assertIn('catalog', result['msg'])

    def test_a_probe_that_cannot_run_fails_the_task(self):
        self.make_probe()
        done = receipt('install', 'completed', [])
        cases = [
            ('refused catalog', dict(probe_rc=1, probe_stdout=''), 'CATALOG_PIN_REQUIRED_OR_MISMATCH'),
            ('usage error', dict(probe_rc=64, probe_stdout=''), 'exit status 64'),
            ('not a report', dict(probe_rc=0, probe_stdout='{"schema": "other"}'), 'no report'),
        ]
        for name, behaviour, message in cases:
            with self.subTest(name):
                result = self.run_module(FakeHost(done, self.probe, **behaviour), probe=True,
                                         probe_executable=self.probe)
                self.assertTrue(result.get('failed'), result)
                self.assertIn(message, result['msg'])
                self.assertEqual(result['receipt']['status'], 'completed')
        result = self.run_module(FakeHost(done, self.probe, probe_report()), probe=True,
                                 probe_executable=os.path.join(self.tmp, 'missing'))
        self.assertTrue(result.get('failed'), result)
        self.assertIn('probe not found', result['msg'])

    def test_no_probe_after_a_failed_installer_run(self):
        self.make_probe()
        failed = receipt('install', 'failed', [], error=LOCK_CODE)
        fake = FakeHost(failed, self.probe, probe_report())
        fake.rc = 1
        result = self.run_module(fake, probe=True, probe_executable=self.probe)
        self.assertTrue(result.get('failed'), result)
        self.assertEqual(result['msg'], LOCK_CODE)
        self.assertEqual(len(fake.calls), 1)


PROBE_SCHEMA = 'VEXA.ConsumerTrustReport.v1'


def probe_report(*kinds):
    findings = [{'kind': kind, 'store': 'java:/etc/ssl/certs/java/cacerts', 'consumer': 'java',
                 'remedy': 'r'} for kind in kinds]
    return {'schema': PROBE_SCHEMA, 'catalog_sha256': 'dd' * 32, 'stores': [], 'certificates': [],
            'findings': findings}


class CatalogSourceTest(ModuleTestCase):
    """The catalog sent from the controller in the module call: written, checked,
    staged in check mode, refused where its paths or bytes are wrong."""

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.executable = os.path.join(self.tmp, 'vexa-certificate-installer')
        with open(self.executable, 'w') as f:
            f.write('#!/bin/sh\nexit 99\n')
        os.chmod(self.executable, 0o755)
        self.source = os.path.join(self.tmp, 'source')
        os.makedirs(os.path.join(self.source, 'der'))
        os.makedirs(os.path.join(self.source, '.git'))
        for name, data in (('catalog.json', b'{"catalog": 1}\n'), ('der/root-a.der', b'\x30\x82\x00\x01'),
                           ('.hidden', b'x'), ('.git/config', b'x')):
            with open(os.path.join(self.source, name), 'wb') as f:
                f.write(data)
        os.symlink('catalog.json', os.path.join(self.source, 'link.json'))
        self.files = catalog_source.catalog_files(self.source)
        self.dest = os.path.join(self.tmp, 'host', 'catalog')

    def run_module(self, fake, check_mode=False, files=None, **args):
        module_args = {'catalog': os.path.join(self.dest, 'catalog.json'), 'catalog_sha256': 'dd' * 32,
                       'executable': self.executable, 'receipt_dir': os.path.join(self.tmp, 'receipts'),
                       'catalog_files': self.files if files is None else files}
        module_args.update(args)
        module_args['_ansible_check_mode'] = check_mode
        set_module_args(module_args)
        with patch.object(basic.AnsibleModule, 'run_command', side_effect=fake):
            try:
                certificate_installer.main()
            except (AnsibleExitJson, AnsibleFailJson) as e:
                return e.result
        self.fail('the module returned without exit_json or fail_json')

    def host_files(self):
        found = {}
        for top, _, names in os.walk(self.dest):
            for name in names:
                path = os.path.join(top, name)
                with open(path, 'rb') as f:
                    found[os.path.relpath(path, self.dest)] = (f.read(), stat.S_IMODE(os.stat(path).st_mode))
        return found

    def test_controller_side_lists_regular_files_only(self):
        self.assertEqual([f['path'] for f in self.files], ['catalog.json', 'der/root-a.der'])
        self.assertEqual(self.files[1]['sha256'], hashlib.sha256(b'\x30\x82\x00\x01').hexdigest())
        with self.assertRaises(OSError):
            catalog_source.catalog_files(os.path.join(self.tmp, 'missing'))

    def test_written_once_then_left_alone_then_replaced(self):
        kept = receipt('install', 'completed', [action(ROOT, 'keep', 'preserved')])
        first = self.run_module(FakeInstaller(kept))
        self.assertFalse(first.get('failed', False), first)
        self.assertEqual(first['catalog_changed'], ['catalog.json', 'der/root-a.der'])
        self.assertTrue(first['changed'])
        self.assertEqual(self.host_files(), {'catalog.json': (b'{"catalog": 1}\n', 0o644),
                                             'der/root-a.der': (b'\x30\x82\x00\x01', 0o644)})
        again = self.run_module(FakeInstaller(kept))
        self.assertEqual(again['catalog_changed'], [])
        self.assertFalse(again['changed'])
        # A file changed on the host, and one the controller does not send, which stays.
        with open(os.path.join(self.dest, 'catalog.json'), 'wb') as f:
            f.write(b'edited by hand\n')
        with open(os.path.join(self.dest, 'extra.txt'), 'wb') as f:
            f.write(b'not the catalog\'s\n')
        third = self.run_module(FakeInstaller(kept))
        self.assertEqual(third['catalog_changed'], ['catalog.json'])
        self.assertEqual(self.host_files()['catalog.json'][0], b'{"catalog": 1}\n')
        self.assertIn('extra.txt', self.host_files())
        self.assertEqual([n for n in os.listdir(self.dest) if n.startswith('.vexa-catalog-')], [])

    def test_check_mode_stages_the_catalog_and_removes_it(self):
        seen = {}

        def installer(argv, **kwargs):
            catalog = argv[argv.index('--catalog') + 1]
            seen['catalog'] = catalog
            with open(catalog, 'rb') as f:
                seen['bytes'] = f.read()
            return FakeInstaller(receipt('install', 'planned', [action(ROOT, 'add')]))(argv, **kwargs)

        result = self.run_module(installer, check_mode=True)
        self.assertFalse(result.get('failed', False), result)
        self.assertNotEqual(os.path.dirname(seen['catalog']), self.dest)
        self.assertEqual(seen['bytes'], b'{"catalog": 1}\n')
        self.assertFalse(os.path.exists(os.path.dirname(seen['catalog'])))
        self.assertFalse(os.path.exists(self.dest))
        self.assertEqual(result['catalog_changed'], [])
        self.assertTrue(result['changed'])

    def test_bad_files_refused_before_anything_is_written_or_run(self):
        good = self.files[0]
        cases = [
            ('outside the directory', [dict(good, path='../catalog.json')]),
            ('absolute', [dict(good, path='/etc/passwd')]),
            ('empty component', [dict(good, path='der//a.der')]),
            ('digest differs', [dict(good, sha256='00' * 32)]),
            ('not base64', [dict(good, content='%%%')]),
            ('second file bad, first not written', [good, dict(self.files[1], sha256='11' * 32)]),
        ]
        for name, files in cases:
            with self.subTest(name):
                fake = FakeInstaller(receipt('install', 'completed', []))
                result = self.run_module(fake, files=files)
                self.assertTrue(result['failed'])
                self.assertIn('cannot copy the catalog', result['msg'])
                self.assertEqual(fake.calls, [])
                self.assertEqual(self.host_files(), {})

    def test_symbolic_link_in_the_host_directory_refused(self):
        elsewhere = os.path.join(self.tmp, 'elsewhere')
        os.makedirs(elsewhere)
        os.makedirs(self.dest)
        os.symlink(elsewhere, os.path.join(self.dest, 'der'))
        fake = FakeInstaller(receipt('install', 'completed', []))
        result = self.run_module(fake)
        self.assertTrue(result['failed'])
        self.assertIn('symbolic link', result['msg'])
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertEqual(fake.calls, [])

    def test_catalog_source_without_the_action_refused(self):
        result = self.run_module(FakeInstaller(receipt('install', 'completed', [])), files=None,
                                 catalog_source=self.source)
        self.assertTrue(result['failed'])
        self.assertIn('action', result['msg'])


class ElevateTest(CertificateInstallerTest):
    """elevate: the installer gets the null device as standard input, and the result
    says whether its elevated child did the work."""

    def test_standard_input_and_elevated_flag(self):
        system = receipt('install', 'completed', [action(ROOT, 'add', 'verified', '/a.crt')])
        user = dict(system, store={'scope': 'user'}, fallback_reason='interactive_elevation_unavailable')
        cases = [
            # (name, receipt, euid, module arguments, elevated, stdin is the null device)
            ('operator, elevated child at system scope', system, 1000, {'elevate': True}, True, True),
            ('operator, fell back to the user store', user, 1000, {'elevate': True, 'scope': 'auto'}, False, True),
            ('root needs no elevation', system, 0, {'elevate': True}, False, True),
            ('elevate off', system, 1000, {}, False, False),
            ('a dry run is never elevated', receipt('install', 'planned', []), 1000,
             {'elevate': True, 'dry_run': True}, False, True),
        ]
        null = os.stat(os.devnull)
        # Standard input a pipe, as under Ansible's pipelining.
        saved = os.dup(0)
        read_end, write_end = os.pipe()
        os.dup2(read_end, 0)
        self.addCleanup(os.close, saved)
        self.addCleanup(os.dup2, saved, 0)
        for fd in (read_end, write_end):
            self.addCleanup(os.close, fd)
        for name, document, euid, args, elevated, null_stdin in cases:
            with self.subTest(name):
                stdin = []

                def installer(argv, **kwargs):
                    st = os.fstat(0)
                    stdin.append((st.st_dev, st.st_ino, st.st_rdev) == (null.st_dev, null.st_ino, null.st_rdev))
                    return FakeInstaller(document)(argv, **kwargs)

                before = os.fstat(0)
                with patch.object(os, 'geteuid', return_value=euid):
                    result = self.run_module(installer, **args)
                self.assertFalse(result.get('failed', False), result)
                self.assertIs(result['elevated'], elevated)
                self.assertEqual(stdin, [null_stdin])
                self.assertEqual((os.fstat(0).st_dev, os.fstat(0).st_ino), (before.st_dev, before.st_ino))
                self.assertEqual(json.loads(result['receipt_text']), document)


class FakeHost(FakeInstaller):
    """The installer as FakeInstaller, and the probe answering with `report`."""

    def __init__(self, document, probe_executable, report=None, probe_rc=None, probe_stdout=None):
        super().__init__(document)
        self.probe_executable = probe_executable
        self.report = report
        self.probe_rc = probe_rc
        self.probe_stdout = probe_stdout

    def __call__(self, argv, **kwargs):
        if argv[0] != self.probe_executable:
            return super().__call__(argv, **kwargs)
        self.calls.append(list(argv))
        rc = self.probe_rc if self.probe_rc is not None else (2 if self.report['findings'] else 0)
        stdout = self.probe_stdout if self.probe_stdout is not None else json.dumps(self.report)
        return rc, stdout, 'vexa-certificate-probe: CATALOG_PIN_REQUIRED_OR_MISMATCH\n' if rc == 1 else ''


BUILT = os.environ.get('VEXA_INSTALLER') or os.path.abspath(os.path.join(
    os.path.dirname(__file__), *(['..'] * 8), 'build', 'vexa-certificate-installer'))
EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), *(['..'] * 8), 'examples'))


@unittest.skipUnless(os.access(BUILT, os.X_OK), 'installer not built (make build) and VEXA_INSTALLER not set')
class RealInstallerUserScopeTest(ModuleTestCase):
    """The module against the built installer, at user scope in a throwaway home."""

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        home = os.path.join(self.tmp, 'home')
        os.makedirs(home, 0o700)
        env = patch.dict(os.environ, {'HOME': home})
        env.start()
        self.addCleanup(env.stop)
        self.catalog = os.path.join(EXAMPLES, 'catalog.json')
        self.pin = subprocess.check_output(['sha256sum', self.catalog]).decode().split()[0]

    def run_module(self, check_mode=False, **args):
        module_args = {'catalog': self.catalog, 'catalog_sha256': self.pin, 'scope': 'user',
                       'executable': BUILT, 'receipt_dir': os.path.join(self.tmp, 'receipts')}
        module_args.update(args)
        module_args['_ansible_check_mode'] = check_mode
        set_module_args(module_args)
        try:
            certificate_installer.main()
        except (AnsibleExitJson, AnsibleFailJson) as e:
            return e.result
        self.fail('the module returned without exit_json or fail_json')

    def test_install_then_again_then_wrong_pin(self):
        first = self.run_module(command='install')
        self.assertFalse(first.get('failed', False), first)
        self.assertTrue(first['changed'])
        self.assertEqual(first['status'], 'completed')
        self.assertTrue(first['added'])
        self.assertTrue(all(a['location'] for a in first['added']))
        second = self.run_module(command='install')
        self.assertFalse(second.get('failed', False), second)
        self.assertFalse(second['changed'])
        self.assertEqual(second['added'], [])
        self.assertNotEqual(first['receipt_path'], second['receipt_path'])
        refused = self.run_module(command='verify', catalog_sha256='00' * 32)
        self.assertTrue(refused['failed'])
        self.assertEqual(refused['receipt']['status'], 'failed')
        self.assertEqual(refused['msg'], refused['receipt']['error'])
        self.assertEqual(len(os.listdir(os.path.join(self.tmp, 'receipts'))), 3)

    def test_check_mode_names_a_file_in_the_way(self):
        plan = self.run_module(command='plan')
        self.assertFalse(plan.get('failed', False), plan)
        root = next(a for a in plan['receipt']['actions'] if a['action'] == 'add' and a['role'] == 'root')
        state = os.path.join(os.environ['HOME'], '.local', 'share', 'vexa-certificate-installer')
        os.makedirs(os.path.join(state, 'roots'), 0o700)
        for level in ('.local', '.local/share', '.local/share/vexa-certificate-installer'):
            os.chmod(os.path.join(os.environ['HOME'], level), 0o700)
        in_the_way = os.path.join(state, 'roots', 'vexa-managed-%s.crt' % root['sha256'])
        with open(in_the_way, 'w') as f:
            f.write('not the installer\'s\n')

        checked = self.run_module(command='install', check_mode=True)
        self.assertTrue(checked['failed'])
        self.assertEqual(checked['msg'], 'ADD_FAILED: %s: open %s: File exists' % (root['id'], in_the_way))
        self.assertFalse(checked['changed'])
        self.assertEqual(checked['added'], [])
        with open(in_the_way) as f:
            self.assertEqual(f.read(), 'not the installer\'s\n')
        self.assertEqual(sorted(os.listdir(state)), ['roots'])

        # The real run stops with the same words.
        real = self.run_module(command='install')
        self.assertTrue(real['failed'])
        self.assertEqual(real['msg'], checked['msg'])
        self.assertFalse(real['changed'])
