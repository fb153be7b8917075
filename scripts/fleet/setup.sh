#!/usr/bin/env bash
# Installs the Debian 12 packages that the Ansible collection's checks and the
# fleet test need, when missing: Ansible (with community.general for the chroot
# connection), ansible-lint, pytest, debootstrap for the hosts, the OpenSSH client
# that reaches them, and python3's cryptography for the test catalogs. `make test`
# does not need any of them.
set -euo pipefail

exec "$(dirname "$0")/../setup.sh" ansible ansible-lint python3-pytest python3-cryptography debootstrap openssh-client
