#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: certificate_installer
short_description: Run vexa-certificate-installer and return its receipt
version_added: "1.0.0"
description:
  - Runs C(vexa-certificate-installer) on the managed host with the given command and
    options and returns the JSON receipt of the run as I(receipt).
  - Every run that is not in check mode keeps its receipt on the host in a new file
    under I(receipt_dir); earlier receipts are never overwritten.
  - The module reads only the installer's receipt, never its text output. The task
    reports C(changed) exactly when the run added or removed a certificate, and fails
    when the installer exits with status 1, with the receipt's error as message.
  - In check mode, C(install) and C(cleanup) run with C(--dry-run) and report the
    certificates that would be added or removed; nothing on the host changes and no
    receipt file is kept. A host that the real run would refuse before its first
    change (a file in the way, a directory in bad custody) fails in check mode with
    the same error, and nothing is reported as changed. C(verify), C(status) and
    C(plan) never change anything and run unchanged.
  - With C(--diff), the certificates of the catalog that the store holds before and
    after the run (or would hold, in check mode) are shown.
  - The installer needs root for the system scope. Use Ansible's C(become) for that, or
    I(elevate) to let the installer elevate itself through sudo.
  - With I(catalog_source), the catalog directory is read on the controller and written
    to the directory of I(catalog) on the host in the same module call, each file checked
    against its SHA-256 and replaced only when it differs; no other task is needed to copy
    it. In check mode the catalog goes to a new temporary directory instead, removed after
    the dry run, so the catalog in use is not replaced.
author:
  - VEXA contributors
options:
  command:
    description:
      - The installer command to run.
      - C(install) adds the certificates that the profile needs and the store lacks;
        C(cleanup) removes certificates that the catalog retired, allows to clean up
        and that the installer itself added.
      - C(verify), C(status) and C(plan) only report.
    type: str
    choices: [install, cleanup, plan, verify, status]
    default: install
  catalog:
    description:
      - Path of the catalog file on the managed host, with its certificate files beside it.
      - When omitted, the installer uses C(catalog.json) in the directory of its executable.
    type: path
  catalog_source:
    description:
      - A catalog directory on the controller (catalog file, certificate files and, when
        used, the signature), copied to the directory of I(catalog) on the host before the
        installer runs. Hidden files and anything that is not a regular file are left out.
      - Files that already hold the same bytes are left alone; a file written counts as a
        change. Files in the host directory that the source lacks are left alone.
      - Needs I(catalog).
    type: path
    version_added: "1.1.0"
  catalog_files:
    description:
      - Set by the module's action on the controller from I(catalog_source), not by hand.
        The files, each with I(path) (relative), I(content) (base64) and I(sha256).
    type: list
    elements: dict
    version_added: "1.1.0"
  catalog_sha256:
    description:
      - The exact SHA-256 of the catalog file, 64 lower-case hexadecimal digits.
      - Required by development builds of the installer; release builds carry their pin.
    type: str
  catalog_signature:
    description:
      - Path on the managed host of a detached raw Ed25519 signature over the catalog file.
      - Requires I(catalog_public_key).
    type: path
  catalog_public_key:
    description:
      - The Ed25519 public key, in hexadecimal, that the signature must verify with.
    type: str
  profile:
    description:
      - The trust profile whose certificates are selected.
    type: str
    choices: [standard, pqc]
    default: standard
  scope:
    description:
      - The store to work on. C(system) is the distribution's trust store and needs root.
      - C(user) keeps per-user bundles under the home directory of the remote user.
      - C(auto) tries the system store and falls back to the user store when the
        system store is unavailable; the receipt's C(fallback_reason) then says why.
        A fleet usually wants C(system), so that a host that cannot be changed fails
        instead of quietly trusting the certificates for one user only.
    type: str
    choices: [auto, system, user]
    default: system
  dry_run:
    description:
      - Plan only; nothing is changed and C(changed) stays false.
      - Check mode implies a dry run of C(install) and C(cleanup).
    type: bool
    default: false
  elevate:
    description:
      - Let the installer elevate itself through sudo when it is not root, for a host
        reached as an operator without C(become). The installer then runs as the operator
        and its elevated child does the work as root; C(elevated) says that this happened.
      - The installer's standard input is the null device, so sudo cannot ask for a
        password. The operator needs a sudo rule without one (C(NOPASSWD)), or the
        installer fails with sudo's refusal.
      - I(receipt_dir), and the directory of I(catalog) when I(catalog_source) is given,
        must then be writable by the operator.
    type: bool
    default: false
  receipt_dir:
    description:
      - Directory on the managed host that keeps one receipt file per run.
      - Created with mode C(0700) when missing. The installer refuses a parent that is
        a symbolic link.
    type: path
    default: /var/log/vexa-certificate-installer
  executable:
    description:
      - Path of the installer on the managed host.
    type: path
    default: /usr/bin/vexa-certificate-installer
  probe:
    description:
      - After the installer's run, run C(vexa-certificate-probe) with the same catalog,
        pin, signature and profile and C(--json), and return its report as I(probe). The
        report says which programs of the host (OpenSSL, p11-kit, Java, NSS databases, Node, Python)
        trust which catalog certificate, and the findings where they disagree with the
        system trust store (C(stale), C(lagging), C(not_following)).
      - The probe only reads, so it also runs in check mode. Findings do not fail the
        task; a probe that cannot run does.
      - Needs I(catalog).
    type: bool
    default: false
  probe_executable:
    description:
      - Path of the probe on the managed host.
    type: path
    default: /usr/bin/vexa-certificate-probe
  probe_metrics_dir:
    description:
      - With I(probe), also have the probe write its findings as metrics
        (C(vexa_certificate_probe.prom)) into this node exporter textfile directory on
        the host (C(--metrics-dir)). It must be a directory of root (or of the user the
        probe runs as) that group and others cannot write; one that is not is reported
        in the probe's error output and changes nothing else. Not in check mode.
    type: path
notes:
  - Receipt files are named after the command and the time of the run in UTC, with a
    random suffix, for example C(install-20261013T080910.123456Z-3f9a2c.json).
  - Supports C(check_mode) and C(diff_mode).
  - Works over any connection; nothing depends on how the host is reached.
  - The role C(vexa.trust.trust_catalog) copies a catalog to the hosts, runs this module and
    collects every receipt on the controller.
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
'''

EXAMPLES = r'''
- name: Install the certificates of a pinned catalog
  vexa.trust.certificate_installer:
    command: install
    catalog: /etc/vexa-certificate-installer/catalog/catalog.json
    catalog_sha256: 3b1c0f5e8d2a4c6b9e7f1a0d2c4b6e8f0a1c3e5b7d9f1a3c5e7b9d1f3a5c7e9b
  become: true
  register: install

- name: Show where the receipt was kept
  ansible.builtin.debug:
    msg: "{{ install.receipt_path }}: {{ install.receipt.status }}"

- name: Retire certificates that the catalog allows to clean up
  vexa.trust.certificate_installer:
    command: cleanup
    catalog: /etc/vexa-certificate-installer/catalog/catalog.json
    catalog_sha256: 3b1c0f5e8d2a4c6b9e7f1a0d2c4b6e8f0a1c3e5b7d9f1a3c5e7b9d1f3a5c7e9b
  become: true

- name: Verify a signed catalog against the store without changing anything
  vexa.trust.certificate_installer:
    command: verify
    catalog: /etc/vexa-certificate-installer/catalog/catalog.json
    catalog_signature: /etc/vexa-certificate-installer/catalog/catalog.json.sig
    catalog_public_key: d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
  become: true
'''

RETURN = r'''
receipt:
  description:
    - The installer's receipt of the run (schema C(VEXA.CertificateInstallerReceipt.v1)),
      parsed from the receipt file, or from standard output when no file was kept.
  returned: when the installer produced a receipt
  type: dict
  contains:
    schema:
      description: Always C(VEXA.CertificateInstallerReceipt.v1).
      type: str
      returned: always
    installer_version:
      description: Version of the installer.
      type: str
      returned: always
    observed_at:
      description: When the run started, RFC 3339 in UTC.
      type: str
      returned: always
    command:
      description: The command that ran.
      type: str
      returned: always
    catalog_sha256:
      description: SHA-256 of the accepted catalog; empty when the catalog was refused.
      type: str
      returned: always
    status:
      description: C(verified), C(planned), C(completed) or C(failed).
      type: str
      returned: always
    store:
      description: The store used (platform, scope, backend, trust coverage, algorithm support).
      type: dict
      returned: always
    actions:
      description: Planned or performed actions, each with id, sha256, role, action
        (C(add), C(keep), C(remove), C(preserve)), reason and, once carried out,
        location and result.
      type: list
      elements: dict
      returned: always
    certificates:
      description: One observation per catalog certificate.
      type: list
      elements: dict
      returned: always
    error:
      description: Text of the failure that ended the run.
      type: str
      returned: when the run failed
  sample:
    schema: VEXA.CertificateInstallerReceipt.v1
    installer_version: 2026.10.13.3
    observed_at: "2026-10-13T08:09:10.5Z"
    command: install
    profile: standard
    status: completed
    actions:
      - id: example-root-2025
        sha256: fbd537c84658070ac514b30964ff6ee675bd6188d3a8849cea49c7d14c2cdb31
        role: root
        action: add
        reason: verified_active_ca_absent
        location: /usr/local/share/ca-certificates/vexa-managed-fbd5...31.crt
        result: verified
receipt_path:
  description: Path on the managed host of the receipt file kept for this run.
  returned: always; null in check mode and when the installer could not write the file
  type: str
  sample: /var/log/vexa-certificate-installer/install-20261013T080910.500000Z-3f9a2c.json
status:
  description: The receipt's status.
  returned: when the installer produced a receipt
  type: str
  sample: completed
added:
  description:
    - Certificates added by this run, or that would be added in check mode or a dry run.
  returned: when the installer produced a receipt
  type: list
  elements: dict
  contains:
    id:
      description: Catalog identifier.
      type: str
    sha256:
      description: SHA-256 of the certificate.
      type: str
    role:
      description: C(root) or C(intermediate).
      type: str
    location:
      description: File that now holds it; empty when not yet added.
      type: str
removed:
  description:
    - Certificates removed by this run, or that would be removed in check mode or a dry run.
  returned: when the installer produced a receipt
  type: list
  elements: dict
error:
  description: The receipt's error text, or the installer's report that it could not write the receipt file.
  returned: when the run failed
  type: str
  sample: INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL
probe:
  description:
    - The probe's report (schema C(VEXA.ConsumerTrustReport.v1)), with the reference, every
      consumer store probed, the verdict of each catalog certificate in each store, and
      the findings, each with its remedy.
  returned: when I(probe) is true and the probe ran
  type: dict
  contains:
    findings:
      description: C(stale), C(lagging) and C(not_following) findings, each naming the store and the remedy.
      type: list
      elements: dict
      returned: always
probe_findings:
  description: The number of the probe's findings of each kind.
  returned: when I(probe) is true and the probe ran
  type: dict
  sample: {stale: 1, lagging: 0, not_following: 2}
rc:
  description: Exit status of the installer.
  returned: when the installer ran
  type: int
  sample: 0
cmd:
  description: The argument vector the installer ran with.
  returned: when the installer ran
  type: list
  elements: str
stderr:
  description: What the installer wrote to standard error (option errors, receipt write failures).
  returned: when the installer ran
  type: str
receipt_text:
  description: The receipt exactly as the installer wrote it (the kept file, or standard output).
  returned: when the installer produced a receipt
  type: str
user:
  description: The user the installer ran as.
  returned: always
  type: str
  sample: operator
elevated:
  description:
    - Whether the installer elevated itself through sudo for this run (I(elevate), not root,
      C(install) or C(cleanup) at the system scope). Its elevated child did the work as root,
      and the receipt is the child's.
  returned: when the installer produced a receipt
  type: bool
catalog_changed:
  description: Catalog files written on the host, relative to the catalog directory.
  returned: when I(catalog_source) is given
  type: list
  elements: str
'''

import base64
import datetime
import hashlib
import json
import os
import pwd
import secrets
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_native

RECEIPT_SCHEMA = 'VEXA.CertificateInstallerReceipt.v1'
PROBE_SCHEMA = 'VEXA.ConsumerTrustReport.v1'
FINDING_KINDS = ('stale', 'lagging', 'not_following')
MUTATING = ('install', 'cleanup')


def installer_argv(params, dry_run, receipt_path):
    argv = [params['executable'], params['command']]
    for option, key in (('--catalog', 'catalog'), ('--catalog-sha256', 'catalog_sha256'),
                        ('--catalog-signature', 'catalog_signature'),
                        ('--catalog-public-key', 'catalog_public_key')):
        if params[key]:
            argv += [option, params[key]]
    argv += ['--profile', params['profile'], '--scope', params['scope']]
    if dry_run:
        argv.append('--dry-run')
    if not params['elevate']:
        argv.append('--no-elevate')
    if receipt_path:
        argv += ['--receipt', receipt_path]
    return argv


def probe_argv(params, check_mode=False):
    argv = [params['probe_executable']]
    for option, key in (('--catalog', 'catalog'), ('--catalog-sha256', 'catalog_sha256'),
                        ('--catalog-signature', 'catalog_signature'),
                        ('--catalog-public-key', 'catalog_public_key')):
        if params[key]:
            argv += [option, params[key]]
    argv += ['--profile', params['profile'], '--json']
    # The probe's metrics are a write on the host: never in check mode.
    if params.get('probe_metrics_dir') and not check_mode:
        argv += ['--metrics-dir', params['probe_metrics_dir']]
    return argv


def run_probe(module, params):
    """The probe's report and its findings counted by kind, or a failure text.

    Exit status 0 (no finding) and 2 (findings) both carry a report; any other
    status means the probe could not run."""
    argv = probe_argv(params, module.check_mode)
    if not os.path.isfile(argv[0]) or not os.access(argv[0], os.X_OK):
        return None, None, 'probe not found or not executable: %s' % argv[0]
    rc, stdout, stderr = module.run_command(argv, cwd='/', check_rc=False)
    report = None
    if rc in (0, 2):
        try:
            report = json.loads(stdout)
        except ValueError:
            report = None
    if not isinstance(report, dict) or report.get('schema') != PROBE_SCHEMA:
        return None, None, 'the probe failed (exit status %d): %s' % (rc, stderr.strip() or 'no report')
    counts = dict((kind, 0) for kind in FINDING_KINDS)
    for finding in report.get('findings') or []:
        kind = finding.get('kind')
        counts[kind] = counts.get(kind, 0) + 1
    return report, counts, None


def new_receipt_path(directory, command, now=None):
    """A path for this run's receipt that no earlier run has used."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    stamp = now.strftime('%Y%m%dT%H%M%S.%fZ')
    while True:
        path = os.path.join(directory, '%s-%s-%s.json' % (command, stamp, secrets.token_hex(3)))
        if not os.path.lexists(path):
            return path


def ensure_receipt_dir(module, directory):
    if os.path.islink(directory):
        module.fail_json(msg='receipt_dir %s is a symbolic link; the installer refuses it' % directory)
    if os.path.isdir(directory):
        return
    try:
        os.makedirs(directory, 0o700)
    except OSError as e:
        module.fail_json(msg='cannot create receipt_dir %s: %s' % (directory, to_native(e)))


def load_receipt(receipt_path, stdout):
    """The receipt of the run: the kept file when there is one, else standard output.

    Returns (receipt, text, path_kept); receipt is None when neither holds a receipt."""
    if receipt_path and os.path.isfile(receipt_path) and not os.path.islink(receipt_path):
        try:
            with open(receipt_path, 'rb') as f:
                text = f.read().decode('utf-8')
            receipt = json.loads(text)
            if isinstance(receipt, dict) and receipt.get('schema') == RECEIPT_SCHEMA:
                return receipt, text, receipt_path
        except (OSError, ValueError):
            pass
    try:
        receipt = json.loads(stdout)
    except ValueError:
        return None, None, None
    if isinstance(receipt, dict) and receipt.get('schema') == RECEIPT_SCHEMA:
        return receipt, stdout, None
    return None, None, None


class CatalogCopyError(Exception):
    pass


def _sha256_of(path):
    digest = hashlib.sha256()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(65536), b''):
            digest.update(block)
    return digest.hexdigest()


def _no_link_below(directory, relative):
    """Refuses a symbolic link at any level of `relative` under `directory`."""
    path = directory
    for part in relative.split('/'):
        path = os.path.join(path, part)
        if os.path.islink(path):
            raise CatalogCopyError('%s is a symbolic link; the catalog is not written through it' % path)


def write_catalog(directory, files):
    """Writes the catalog files sent from the controller into `directory`.

    files: a list of {path, content (base64), sha256}, paths relative and inside the
    directory. Each file's bytes are checked against its SHA-256 before anything is
    written; a file that already holds them is left alone, any other is replaced
    atomically (a new file beside it, flushed, then renamed over it) with mode 0644.
    Returns the relative paths written, in the order given."""
    decoded = []
    for item in files:
        relative = item.get('path') or ''
        parts = relative.split('/')
        if relative.startswith('/') or any(part in ('', '.', '..') for part in parts):
            raise CatalogCopyError('catalog file path %r is not a plain path inside the catalog directory' % relative)
        try:
            data = base64.b64decode(item.get('content') or '', validate=True)
        except ValueError:
            raise CatalogCopyError('catalog file %s: content is not base64' % relative)
        if hashlib.sha256(data).hexdigest() != item.get('sha256'):
            raise CatalogCopyError('catalog file %s: SHA-256 differs from the controller\'s' % relative)
        decoded.append((relative, data, item['sha256']))
    if os.path.islink(directory):
        raise CatalogCopyError('%s is a symbolic link; the catalog is not written through it' % directory)
    written = []
    for relative, data, sha256 in decoded:
        _no_link_below(directory, relative)
        target = os.path.join(directory, relative)
        if os.path.isfile(target) and _sha256_of(target) == sha256 and \
                os.stat(target).st_mode & 0o7777 == 0o644:
            continue
        parent = os.path.dirname(target)
        os.makedirs(parent, 0o755, exist_ok=True)
        fd, temporary = tempfile.mkstemp(prefix='.vexa-catalog-', dir=parent)
        try:
            with os.fdopen(fd, 'wb') as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.chmod(temporary, 0o644)
            if _sha256_of(temporary) != sha256:
                raise CatalogCopyError('catalog file %s: SHA-256 differs after writing' % relative)
            os.rename(temporary, target)
        except BaseException:
            if os.path.lexists(temporary):
                os.unlink(temporary)
            raise
        written.append(relative)
    if written:
        dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
    return written


def run_installer(module, argv, elevate):
    """Runs the installer. With `elevate` its standard input is the null device:
    the installer accepts a character device there, and sudo, finding no terminal,
    cannot hang on a password prompt."""
    if not elevate:
        return module.run_command(argv, cwd='/', check_rc=False)
    null = os.open(os.devnull, os.O_RDONLY)
    saved = os.dup(0)
    try:
        os.dup2(null, 0)
        return module.run_command(argv, cwd='/', check_rc=False)
    finally:
        os.dup2(saved, 0)
        os.close(saved)
        os.close(null)


def current_user():
    try:
        return pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        return str(os.geteuid())


def certificate_changes(receipt, planned):
    """Certificates added and removed, as (added, removed).

    planned: count the actions the plan proposes (check mode); otherwise only those
    that the installer carried out and read back ("verified")."""
    added, removed = [], []
    for action in receipt.get('actions') or []:
        kind = action.get('action')
        if kind not in ('add', 'remove'):
            continue
        if not planned and action.get('result') != 'verified':
            continue
        entry = {'id': action.get('id', ''), 'sha256': action.get('sha256', ''),
                 'role': action.get('role', ''), 'location': action.get('location', '')}
        (added if kind == 'add' else removed).append(entry)
    return added, removed


def _line(item):
    return '%s %s %s' % (item.get('role', ''), item.get('id', ''), item.get('sha256', ''))


def store_diff(receipt, added, removed):
    """Catalog certificates in the store before and after, one per line."""
    present = set(_line(c) for c in receipt.get('certificates') or [] if c.get('present'))
    add_lines = set(_line(a) for a in added)
    remove_lines = set(_line(r) for r in removed)
    if receipt.get('status') == 'completed':
        # The observation of a completed run is taken after the changes.
        after = present
        before = (present - add_lines) | remove_lines
    else:
        before = present
        after = (present | add_lines) - remove_lines
    return {
        'before_header': 'catalog certificates in the store before',
        'after_header': 'catalog certificates in the store after',
        'before': ''.join(line + '\n' for line in sorted(before)),
        'after': ''.join(line + '\n' for line in sorted(after)),
    }


def run_module():
    module = AnsibleModule(
        argument_spec=dict(
            command=dict(type='str', default='install',
                         choices=['install', 'cleanup', 'plan', 'verify', 'status']),
            catalog=dict(type='path'),
            catalog_source=dict(type='path'),
            catalog_files=dict(type='list', elements='dict'),
            catalog_sha256=dict(type='str'),
            catalog_signature=dict(type='path'),
            catalog_public_key=dict(type='str', no_log=False),
            profile=dict(type='str', default='standard', choices=['standard', 'pqc']),
            scope=dict(type='str', default='system', choices=['auto', 'system', 'user']),
            dry_run=dict(type='bool', default=False),
            elevate=dict(type='bool', default=False),
            receipt_dir=dict(type='path', default='/var/log/vexa-certificate-installer'),
            executable=dict(type='path', default='/usr/bin/vexa-certificate-installer'),
            probe=dict(type='bool', default=False),
            probe_executable=dict(type='path', default='/usr/bin/vexa-certificate-probe'),
            probe_metrics_dir=dict(type='path'),
        ),
        required_by={'catalog_signature': 'catalog_public_key'},
        supports_check_mode=True,
    )
    params = module.params
    command = params['command']
    check = module.check_mode and command in MUTATING
    planned = check or params['dry_run']

    if params['probe'] and not params['catalog']:
        module.fail_json(msg='probe needs catalog: the probe has no default catalog')
    if params['catalog_source']:
        module.fail_json(msg='catalog_source is read on the controller by the action of this module, '
                         'which did not run; call the module as vexa.trust.certificate_installer')
    if params['catalog_files'] is not None and not params['catalog']:
        module.fail_json(msg='catalog_source needs catalog: the directory on the host to copy it to')
    if not os.path.isfile(params['executable']) or not os.access(params['executable'], os.X_OK):
        module.fail_json(msg='installer not found or not executable: %s' % params['executable'])

    result = dict(changed=False, user=current_user())
    stage = None
    try:
        if params['catalog_files'] is not None:
            directory = os.path.dirname(params['catalog'])
            if module.check_mode:
                # The signature sent along moves with the catalog into the stage.
                stage = tempfile.mkdtemp(prefix='vexa-trust-check-')
                signature = params['catalog_signature']
                if signature and os.path.dirname(signature) == directory:
                    params['catalog_signature'] = os.path.join(stage, os.path.basename(signature))
                params['catalog'] = os.path.join(stage, os.path.basename(params['catalog']))
                directory = stage
            else:
                os.makedirs(directory, 0o755, exist_ok=True)
            try:
                written = write_catalog(directory, params['catalog_files'])
            except (CatalogCopyError, OSError) as e:
                module.fail_json(msg='cannot copy the catalog to %s: %s' % (directory, to_native(e)), **result)
            result['catalog_changed'] = [] if module.check_mode else written
        run_and_report(module, params, command, check, planned, result)
    finally:
        if stage:
            shutil.rmtree(stage, ignore_errors=True)


def run_and_report(module, params, command, check, planned, result):
    receipt_path = None
    if not module.check_mode:
        ensure_receipt_dir(module, params['receipt_dir'])
        receipt_path = new_receipt_path(params['receipt_dir'], command)

    argv = installer_argv(params, planned, receipt_path)
    rc, stdout, stderr = run_installer(module, argv, params['elevate'])
    receipt, text, kept = load_receipt(receipt_path, stdout)
    result.update(cmd=argv, rc=rc, stderr=stderr, receipt_path=kept)

    if receipt is None:
        module.fail_json(msg='the installer produced no receipt (exit status %d): %s'
                         % (rc, stderr.strip() or 'no output'), **result)

    # A dry run that fails stops where the real run would stop before its
    # first change: nothing it planned would be carried out.
    added, removed = certificate_changes(receipt, planned and receipt.get('status') == 'planned')
    # A dry run that the operator asked for changes nothing; check mode reports
    # what the real run would change.
    result['changed'] = bool(added or removed) and (check or not params['dry_run']) \
        or bool(result.get('catalog_changed'))
    # The gate of the installer elevates exactly these runs; a system-scope store in the
    # receipt says that its elevated child reached the store.
    elevated = (params['elevate'] and os.geteuid() != 0 and command in MUTATING and not planned
                and params['scope'] in ('system', 'auto')
                and (receipt.get('store') or {}).get('scope') == 'system')
    result.update(receipt=receipt, receipt_text=text, status=receipt.get('status', ''), added=added,
                  removed=removed, elevated=elevated)
    if module._diff:
        result['diff'] = store_diff(receipt, added, removed)

    if rc != 0:
        error = receipt.get('error') or stderr.strip() or 'installer exit status %d' % rc
        result['error'] = error
        module.fail_json(msg=error, **result)
    if params['probe']:
        report, counts, failure = run_probe(module, params)
        if failure:
            result['error'] = failure
            module.fail_json(msg=failure, **result)
        result.update(probe=report, probe_findings=counts)
    module.exit_json(**result)


def main():
    run_module()


if __name__ == '__main__':
    main()
