# -*- coding: utf-8 -*-
"""The controller's record of a rollout: each host's receipt and probe report as
files, and the summary rows of every host of the play."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import tempfile


def summary_row(host, stamp, host_vars):
    """The summary row of one host, from the facts the role left on it.

    A host whose facts do not carry this run's stamp was not reached by this run
    (its batch has not run, or never will because the rollout stopped)."""
    reached = host_vars.get('trust_catalog_run_stamp') == stamp
    result = (host_vars.get('trust_catalog_result') or {}) if reached else {}
    receipt = result.get('receipt') or {}
    if not reached:
        status = 'not_reached'
    elif receipt:
        status = receipt.get('status', '')
    elif 'rc' in result:
        status = 'no_receipt'
    else:
        status = 'not_run'
    return {
        'host': host,
        'status': status,
        'added': [a.get('id', '') for a in result.get('added') or []],
        'removed': [r.get('id', '') for r in result.get('removed') or []],
        'error': (host_vars.get('trust_catalog_failure') or '') if reached else '',
        'user': result.get('user', ''),
        'elevated': bool(result.get('elevated', False)),
        'receipt': receipt_name(host, stamp) if result.get('receipt_text') is not None else '',
        'findings': result.get('probe_findings') or {},
        'following': following(host_vars.get('trust_catalog_follow_result') or {}) if reached else [],
    }


# What a follow writer's action leaves in place: the consumer follows.
FOLLOWING_ACTIONS = ('written', 'created', 'unchanged')


def following(receipt):
    """The consumers this run's follow writer left following the managed roots, one
    entry per consumer and user, with the file or database it wrote. Empty for a dry
    run, an undo, or a run that did not succeed."""
    if receipt.get('command') != 'follow' or receipt.get('dry_run') or receipt.get('status') != 'succeeded':
        return []
    rows = []
    for action in receipt.get('actions') or []:
        if action.get('action') in FOLLOWING_ACTIONS:
            row = {'consumer': action.get('consumer', ''), 'path': action.get('path', '')}
            if action.get('user'):
                row['user'] = action['user']
            rows.append(row)
    return sorted(rows, key=lambda r: (r['consumer'], r.get('user', ''), r['path']))


def receipt_name(host, stamp):
    return '%s_%s.json' % (host, stamp)


def probe_name(host, stamp):
    return '%s_%s.probe.json' % (host, stamp)


def follow_name(host, stamp):
    return '%s_%s.follow.json' % (host, stamp)


def nice_json(value):
    return json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False) + '\n'


def write_file(path, text):
    """Replaces `path` with `text` (mode 0640) unless it holds exactly that already.
    Returns whether it wrote."""
    data = text.encode('utf-8')
    try:
        with open(path, 'rb') as f:
            if f.read() == data:
                return False
    except FileNotFoundError:
        pass
    directory = os.path.dirname(path)
    fd, temporary = tempfile.mkstemp(prefix='.vexa-', dir=directory)
    try:
        with os.fdopen(fd, 'wb') as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, 0o640)
        os.replace(temporary, path)
    except BaseException:
        if os.path.lexists(temporary):
            os.unlink(temporary)
        raise
    return True


def save_run(run_dir, stamp, hosts, vars_of):
    """Creates `run_dir` when missing (mode 0750), writes every reached host's receipt
    (as the installer wrote it), probe report and follow writer's receipt into it, then summary.json with a row
    for every host of `hosts`.

    vars_of: host name -> that host's variables. Returns the rows."""
    os.makedirs(run_dir, 0o750, exist_ok=True)
    rows = []
    for host in hosts:
        host_vars = vars_of(host)
        row = summary_row(host, stamp, host_vars)
        if row['status'] != 'not_reached':
            result = host_vars.get('trust_catalog_result') or {}
            if result.get('receipt_text') is not None:
                write_file(os.path.join(run_dir, receipt_name(host, stamp)), result['receipt_text'])
            if result.get('probe') is not None:
                write_file(os.path.join(run_dir, probe_name(host, stamp)), nice_json(result['probe']))
            if host_vars.get('trust_catalog_follow_result'):
                write_file(os.path.join(run_dir, follow_name(host, stamp)),
                           nice_json(host_vars['trust_catalog_follow_result']))
        rows.append(row)
    write_file(os.path.join(run_dir, 'summary.json'), nice_json(rows))
    return rows
