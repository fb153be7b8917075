# -*- coding: utf-8 -*-
"""A catalog directory on the controller, read into the form in which the module
certificate_installer receives it."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import base64
import hashlib
import os


def catalog_files(source):
    """The regular files under `source`, hidden ones and symbolic links left out, as
    a sorted list of {path, content (base64), sha256} with paths relative to `source`.

    Raises OSError when `source` is not a readable directory."""
    if not os.path.isdir(source):
        raise OSError('%s is not a directory' % source)
    files = []
    for top, dirs, names in os.walk(source):
        dirs[:] = sorted(d for d in dirs if not d.startswith('.') and not os.path.islink(os.path.join(top, d)))
        for name in sorted(names):
            path = os.path.join(top, name)
            if name.startswith('.') or os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, 'rb') as f:
                data = f.read()
            files.append({'path': os.path.relpath(path, source).replace(os.sep, '/'),
                          'content': base64.b64encode(data).decode('ascii'),
                          'sha256': hashlib.sha256(data).hexdigest()})
    return files
