#!/usr/bin/python3
"""The crash and error sweep: install and cleanup, stopped or failed at every
system call they make.

    scripts/crash_sweep.py --binary build/vexa-certificate-installer \
        --no-tmpfile build/sweep/no-tmpfile [--sample K [--seed S]] [--table FILE]

Needs root and strace. The whole sweep runs inside one private mount
namespace (the script starts itself again under scripts/private-namespace.sh),
with tmpfs file systems over /usr/local/share/ca-certificates (filled with
copies of the machine's files) and /etc/ssl/certs (filled by the refresh),
over /var/lib (where the system state directory is made) and an empty one
over /etc/ca-certificates/update.d (no hooks run). The
real /usr/sbin/update-ca-certificates refreshes that throwaway store; nothing
reaches the machine's trust store.

For each command (install, then cleanup of what the install added), scope
(user, system) and way of writing files (with O_TMPFILE, and with O_TMPFILE
refused by the kernel through the no-tmpfile seccomp wrapper, as on file
systems without unnamed files), an undisturbed run is traced (strace without
-f: the installer's own calls, not its children's) and counted per system
call. Every call of that run is then a point: the run is started again from
the same files and
  - KILL:   SIGKILL arrives at that call (strace inject=CALL:signal=KILL:when=N);
  - EIO, ENOSPC, EINTR, EAGAIN: that call returns the error, where the call's
    manual page lists it (ERRORS below).
After each point the invariants operators rely on are checked (see check()),
the operator step the README gives for what was found is taken, and the
command is run again: it must reach the same store as the undisturbed run.
An EINTR or EAGAIN point must itself end as the undisturbed run did.

The elevated block is the system scope reached by an operator who is not
root: an account made inside the namespace, with a sudoers rule that needs
no password, runs the installer, which runs itself again through the real
sudo. Its points are the operator's process's calls (the root child is the
system block's); the checks and the operator's rerun run as root. It runs
with O_TMPFILE only: the wrapper that refuses O_TMPFILE sets no_new_privs,
and sudo cannot gain root under it.

The table per command, scope, O_TMPFILE and fault has the columns points,
completed, failed cleanly (a failed receipt or a kill, every invariant held),
and violations. Exit status 1 on any violation; each one is listed.
--sample K takes every K-th point from a random offset (seeded, the seed is
printed), for CI.
"""

import argparse
import base64
import collections
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

STRACE = "/usr/bin/strace"
UPDATE = "/usr/sbin/update-ca-certificates"
ANCHORS = "/usr/local/share/ca-certificates"
CERTS = "/etc/ssl/certs"
BUNDLE = CERTS + "/ca-certificates.crt"
VARLIB = "/var/lib"
HOOKS = "/etc/ca-certificates/update.d"
SYSTEM_STATE = VARLIB + "/vexa-certificate-installer"
TEMP_PREFIX = ".vexa-write-"
PROGRESS_EVERY = 250
ENV_INSIDE = "VEXA_CRASH_SWEEP_NAMESPACE"

# Which of the injected errors each system call may return, from its manual
# page (Linux man-pages 6.03). EINTR: calls that can block or wait (open of a
# slow file, read, write, flush, the directory changes on file systems that
# may sleep, close, waiting). EAGAIN: where it means "try again" (non-blocking
# descriptors, a lease, a process or memory limit, the random pool). ENOSPC:
# calls that allocate space or entries. EIO: calls that do input or output on
# a file or directory. Calls missing here (fstat, rt_sigaction, brk, ...) are
# still stopped by KILL.
ERRORS = {
    "openat": {"EIO", "ENOSPC", "EINTR", "EAGAIN"},
    "open": {"EIO", "ENOSPC", "EINTR", "EAGAIN"},
    "read": {"EIO", "EINTR", "EAGAIN"},
    "pread64": {"EIO", "EINTR", "EAGAIN"},
    "write": {"EIO", "ENOSPC", "EINTR", "EAGAIN"},
    "pwrite64": {"EIO", "ENOSPC", "EINTR", "EAGAIN"},
    "fsync": {"EIO", "ENOSPC", "EINTR"},
    "fdatasync": {"EIO", "ENOSPC", "EINTR"},
    # close(2) may return EIO or EINTR, but has released the descriptor even
    # then; an injected error skips the call and keeps it open (a pipe's
    # writing end held open makes its reader wait forever), which no kernel
    # does. So close is stopped by KILL only; tests/e2e/crash_test.cpp
    # covers an interrupted close of a written file.
    "getdents64": {"EIO"},
    "mkdir": {"EIO", "ENOSPC"},
    "mkdirat": {"EIO", "ENOSPC"},
    "linkat": {"EIO", "ENOSPC"},
    "renameat": {"EIO", "ENOSPC"},
    "renameat2": {"EIO", "ENOSPC"},
    "unlinkat": {"EIO"},
    "fchmod": {"EIO"},
    "fchown": {"EIO"},
    "newfstatat": {"EIO"},
    "statx": {"EIO"},
    "readlink": {"EIO"},
    "readlinkat": {"EIO"},
    "access": {"EIO"},
    "faccessat": {"EIO"},
    "faccessat2": {"EIO"},
    "execveat": {"EIO", "EAGAIN"},
    "clone": {"EAGAIN"},
    "clone3": {"EAGAIN"},
    "vfork": {"EAGAIN"},
    "poll": {"EINTR", "EAGAIN"},
    "ppoll": {"EINTR", "EAGAIN"},
    "wait4": {"EINTR"},
    "waitid": {"EINTR"},
    "getrandom": {"EINTR", "EAGAIN"},
}
FAULTS = ["KILL", "EIO", "ENOSPC", "EINTR", "EAGAIN"]
# Errors after which a run must end exactly as an undisturbed one.
TRANSIENT = {"EINTR", "EAGAIN"}

# Codes after which the ledger may hold a prepared entry ("When a run stops
# part-way": the codes that stop for review, and the three that leave a
# prepared entry without saying so in their name).
UNCERTAIN = ("_NO_REPLAY", "_NO_FALLBACK")
UNCERTAIN_PREFIXES = ("ADD_FAILED", "REMOVE_FAILED", "ADD_READBACK_MISMATCH", "REMOVE_READBACK_MISMATCH",
                      "STORE_REFRESH_FAILED_NO_FALLBACK")
LOCKED = "INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL"
ELEVATION_PREFIX = "vexa-installer-elevation-"
# The calls that removing the elevation directory makes: one of them failing
# leaves the directory after a completed run.
REMOVAL_CALLS = {"openat", "getdents64", "newfstatat", "statx", "unlinkat", "rmdir"}

# The operator of the "elevated" block: an account that exists only inside
# the sweep's namespace (its /etc is an overlay there), with a sudoers rule
# that needs no password, so "sudo -v" succeeds without a terminal.
OPERATOR_NAME = "vexa-sweep-operator"
Operator = collections.namedtuple("Operator", "name uid")
OPERATOR = None


def die(text):
    print("crash_sweep: " + text, file=sys.stderr)
    sys.exit(2)


# ---- Catalogs ---------------------------------------------------------------

CA_CONFIG = """[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
"""


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def pem_of(der):
    text = base64.b64encode(der).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return "-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n"


class Catalogs:
    """A root and an intermediate under it: active in one catalog (install),
    retired with cleanup allowed in the other (cleanup)."""

    def __init__(self, work):
        keys = os.path.join(work, "keys")
        os.makedirs(keys)
        config = os.path.join(keys, "ca.cnf")
        with open(config, "w") as f:
            f.write(CA_CONFIG)
        root, issuing = os.path.join(keys, "root.der"), os.path.join(keys, "issuing.der")
        successor = os.path.join(keys, "successor.der")
        openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", keys + "/root.key", "-subj", "/O=Sweep/CN=Sweep Root", "-days", "30", "-config", config,
                "-extensions", "ca", "-outform", "DER", "-out", root)
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                keys + "/issuing.key", "-subj", "/O=Sweep/CN=Sweep Issuing", "-config", config, "-out",
                keys + "/issuing.csr")
        openssl("x509", "-req", "-in", keys + "/issuing.csr", "-CA", root, "-CAform", "DER", "-CAkey",
                keys + "/root.key", "-days", "30", "-extfile", config, "-extensions", "ca", "-outform", "DER",
                "-out", issuing)
        openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", keys + "/successor.key", "-subj", "/O=Sweep/CN=Sweep Root 2", "-days", "30", "-config",
                config, "-extensions", "ca", "-outform", "DER", "-out", successor)
        self.der = {"root": open(root, "rb").read(), "intermediate": open(issuing, "rb").read()}
        self.sha = {role: hashlib.sha256(der).hexdigest() for role, der in self.der.items()}
        self.pem = {role: pem_of(der) for role, der in self.der.items()}
        self.paths = {}

        def stamp(t):
            return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))

        for command, lifecycle in (("install", "active"), ("cleanup", "retired")):
            directory = os.path.join(work, "catalog-" + command)
            os.makedirs(directory)
            shutil.copy(root, directory + "/sweep-root.der")
            shutil.copy(issuing, directory + "/sweep-issuing.der")
            shutil.copy(successor, directory + "/sweep-root-2.der")
            now = time.time()
            entries = []
            for cid, role, issuer in (("sweep-root", "root", "sweep-root"),
                                      ("sweep-issuing", "intermediate", "sweep-root")):
                entry = {"id": cid, "file": cid + ".der", "sha256": self.sha[role], "role": role,
                         "issuer_id": issuer, "profiles": ["standard"], "lifecycle": lifecycle}
                if lifecycle == "retired":
                    entry["cleanup_allowed"] = True
                entries.append(entry)
            if lifecycle == "retired":
                # A catalog that retires its roots names their successor
                # (never installed by a cleanup).
                entries.append({"id": "sweep-root-2", "file": "sweep-root-2.der",
                                "sha256": hashlib.sha256(open(successor, "rb").read()).hexdigest(), "role": "root",
                                "issuer_id": "sweep-root-2", "profiles": ["standard"], "lifecycle": "active"})
            document = {"schema": "VEXA.CertificateCatalog.v1", "catalog_id": "sweep",
                        "version": 1 if lifecycle == "active" else 2,
                        "issued_at": stamp(now - 3600), "expires_at": stamp(now + 20 * 86400),
                        "certificates": entries}
            path = directory + "/catalog.json"
            with open(path, "w") as f:
                json.dump(document, f, indent=2)
            pin = hashlib.sha256(open(path, "rb").read()).hexdigest()
            self.paths[command] = (path, pin)

    def key(self, role):
        return role + ":" + self.sha[role]


# ---- The files of one scope ---------------------------------------------------


class Scope:
    """Where one block's runs write. "elevated" is the system scope reached
    the way an operator who is not root reaches it: the operator runs the
    installer, which runs itself again through the real sudo. Only the
    operator's process is traced and disturbed; the root child runs as it
    would."""

    def __init__(self, name, work, catalogs):
        self.name = name
        self.catalogs = catalogs
        self.elevated = name == "elevated"
        self.tmpdir = None
        if name == "user":
            self.home = os.path.join(work, "home")
            self.state = self.home + "/.local/share/vexa-certificate-installer"
            self.anchors = self.state + "/roots"
            self.tracked = [self.home]
        elif self.elevated:
            self.home = os.path.join(work, "operator-home")
            self.tmpdir = os.path.join(work, "operator-tmp")
            self.state = SYSTEM_STATE
            self.anchors = ANCHORS
            self.tracked = [ANCHORS, CERTS, VARLIB, self.tmpdir]
        else:
            self.home = os.path.join(work, "root-home")
            self.state = SYSTEM_STATE
            self.anchors = ANCHORS
            self.tracked = [ANCHORS, CERTS, VARLIB]
        for directory in (self.home, self.tmpdir):
            if directory is not None and not os.path.isdir(directory):
                os.makedirs(directory, mode=0o700)
                if self.elevated:
                    os.chown(directory, OPERATOR.uid, OPERATOR.uid)
        self.chain = self.state + "/chain"
        self.env = {"HOME": self.home, "LANG": "C", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
        if self.tmpdir:
            self.env["TMPDIR"] = self.tmpdir

    def managed(self, role):
        directory = self.anchors if role == "root" else self.chain
        return directory + "/vexa-managed-" + self.catalogs.sha[role] + ".crt"

    def command_line(self, binary, command, elevate):
        catalog, pin = self.catalogs.paths["cleanup" if command == "cleanup" else "install"]
        scope = "system" if self.elevated else self.name
        return [binary, command, "--catalog", catalog, "--catalog-sha256", pin, "--scope", scope,
                *([] if elevate else ["--no-elevate"])]

    def argv(self, binary, command):
        """The run a point disturbs, as this scope's operator starts it."""
        return self.command_line(binary, command, elevate=self.elevated)

    def launch(self, argv):
        """`argv` started untraced as this scope's operator."""
        if self.elevated:
            return ["/usr/bin/setpriv", "--reuid=%d" % OPERATOR.uid, "--regid=%d" % OPERATOR.uid, "--init-groups",
                    "--", *argv]
        return argv

    def traced(self, strace_options, argv):
        """`argv` under strace as this scope's operator: strace stays root
        and runs the installer as the operator (-u), and since it does not
        follow children (no -f), sudo keeps its set-user-ID and the root
        child runs untraced."""
        user = ["-u", OPERATOR.name] if self.elevated else []
        return [STRACE, *strace_options, *user, "--", *argv]

    def checking(self, binary, command):
        """The runs the sweep makes to check and recover (status, the next
        run, the operator's rerun): as root for the system store, so that
        they see the store whatever the disturbed run did."""
        return self.command_line(binary, command, elevate=False)

    # Saving and restoring every file a run can change.
    def save(self, where):
        shutil.rmtree(where, ignore_errors=True)
        os.makedirs(where)
        for i, directory in enumerate(self.tracked):
            shutil.copytree(directory, os.path.join(where, str(i)), symlinks=True)

    def restore(self, where):
        for i, directory in enumerate(self.tracked):
            for name in os.listdir(directory):
                path = os.path.join(directory, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)
            shutil.copytree(os.path.join(where, str(i)), directory, symlinks=True, dirs_exist_ok=True)

    def refresh(self):
        """The README's refresh: the distribution's utility, or at user scope
        the bundles rebuilt from the files of roots/ and chain/."""
        if self.name == "system":
            subprocess.run([UPDATE], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return
        for source, bundle in ((self.anchors, "roots.pem"), (self.chain, "chain.pem")):
            data = b""
            if os.path.isdir(source):
                for name in sorted(os.listdir(source)):
                    with open(os.path.join(source, name), "rb") as f:
                        data += f.read()
            with open(os.path.join(self.state, bundle), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(self.state, bundle), 0o644)


def read_ledger(scope):
    path = scope.state + "/managed.json"
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return json.loads(f.read())


def bundle_digests(path):
    try:
        text = open(path, "rb").read().decode("ascii", "replace")
    except FileNotFoundError:
        return set()
    found = set()
    for block in re.findall(r"-----BEGIN CERTIFICATE-----\n(.*?)-----END CERTIFICATE-----", text, re.S):
        try:
            found.add(hashlib.sha256(base64.b64decode("".join(block.split()))).hexdigest())
        except ValueError:
            pass
    return found


def state_of(scope):
    """What an operator compares: ledger states, managed files, bundles."""
    ledger = read_ledger(scope)
    entries = {k: (v["state"], v.get("location", "")) for k, v in (ledger or {}).get("entries", {}).items()}
    files = {}
    for role in ("root", "intermediate"):
        path = scope.managed(role)
        if os.path.exists(path):
            files[role] = open(path, "rb").read()
    if scope.name == "user":
        bundles = {name: bundle_digests(scope.state + "/" + name) for name in ("roots.pem", "chain.pem")}
    else:
        bundles = {"ca-certificates.crt": bundle_digests(BUNDLE) & set(scope.catalogs.sha.values())}
    return {"entries": entries, "files": files, "bundles": bundles}


# ---- Running ------------------------------------------------------------------


class Run:
    def __init__(self, proc):
        self.code = proc.returncode
        self.killed = proc.returncode == -9
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")
        try:
            self.receipt = json.loads(self.out) if self.out.strip() else None
        except ValueError:
            self.receipt = None
        self.status = (self.receipt or {}).get("status")
        self.error = (self.receipt or {}).get("error", "")


class Hung:
    returncode = None
    stdout = b""
    stderr = b"did not end within the time limit"


def run(argv, scope, timeout=120):
    with subprocess.Popen(argv, env=scope.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd="/", start_new_session=True) as proc:
        try:
            proc.stdout_data, proc.stderr_data = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.communicate()
            reap_orphans()
            return Run(Hung)
    reap_orphans()
    proc.stdout, proc.stderr = proc.stdout_data, proc.stderr_data
    return Run(proc)


def uncertain(error):
    code = error.split(":", 1)[0]
    return code.endswith(UNCERTAIN) or code.startswith(UNCERTAIN_PREFIXES)


class Sweep:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.catalogs = Catalogs(work)
        self.machine_anchors = set(os.listdir(ANCHORS))
        self.rows = []
        self.violations = []

    def wrapped(self, tmpfile, argv):
        return argv if tmpfile else [self.args.no_tmpfile, *argv]

    def reference_trace(self, scope, command, tmpfile):
        log = os.path.join(self.work, "reference.trace")
        r = run(self.wrapped(tmpfile, scope.traced(["-qq", "-o", log, "-e", "signal=none"],
                                                   scope.argv(self.args.binary, command))), scope)
        if r.status != "completed":
            die("the undisturbed %s at %s scope did not complete:\n%s%s" % (command, scope.name, r.out, r.err))
        calls = []
        for line in open(log):
            match = re.match(r"([a-z0-9_]+)\(", line)
            if match:
                calls.append(match.group(1))
        return calls

    def points(self, calls):
        """The installer's own calls: those after the dynamic loader's, which
        end when it unmaps ld.so.cache, having mapped every library."""
        counted, seen, loaded = [], {}, False
        for call in calls:
            seen[call] = seen.get(call, 0) + 1
            if loaded:
                counted.append((call, seen[call]))
            loaded = loaded or call == "munmap"
        if not loaded:
            die("no munmap in the trace: cannot tell the loader's calls from the program's")
        return counted

    def sweep(self, scope, command, tmpfile, rng):
        base = os.path.join(self.work, "saved-start")
        scope.save(base)
        calls = self.reference_trace(scope, command, tmpfile)
        scope.restore(base)
        # The undisturbed run, untraced, gives the store every point must reach.
        r = run(self.wrapped(tmpfile, scope.launch(scope.argv(self.args.binary, command))), scope)
        if r.status != "completed":
            die("the undisturbed %s did not complete: %s%s" % (command, r.out, r.err))
        want = state_of(scope)
        after = os.path.join(self.work, "saved-after-" + command)
        scope.save(after)
        if command not in self.args.points.split(","):
            # Only the state the next command starts from.
            print("%s at %s scope: not swept, run once undisturbed" % (command, scope.name), flush=True)
            return

        points = self.points(calls)
        if self.args.sample > 1:
            offset = rng.randrange(self.args.sample)
            points = points[offset::self.args.sample]
        label = "%s %s %s" % (command, scope.name, "O_TMPFILE" if tmpfile else "no O_TMPFILE")
        started = time.monotonic()
        tally = {fault: [0, 0, 0, 0] for fault in FAULTS}
        total = sum(1 for call, _ in points for fault in FAULTS if fault == "KILL" or fault in ERRORS.get(call, ()))
        done = 0
        for call, nth in points:
            for fault in FAULTS:
                if fault != "KILL" and fault not in ERRORS.get(call, ()):
                    continue
                # A long sweep says how far it got now and then.
                if done and done % PROGRESS_EVERY == 0:
                    print("%s: %d of %d points, %d violations so far, %.0f s" % (
                        label, done, total, len(self.violations), time.monotonic() - started), flush=True)
                done += 1
                scope.restore(base)
                problems = self.point(scope, command, tmpfile, call, nth, fault, want)
                row = tally[fault]
                row[0] += 1
                if problems is None:
                    row[1] += 1
                elif not problems:
                    row[2] += 1
                else:
                    row[3] += 1
                    for p in problems:
                        self.violations.append("%s: %s %s#%d: %s" % (label, fault, call, nth, p))
                        print("VIOLATION %s: %s %s#%d: %s" % (label, fault, call, nth, p), flush=True)
        for fault in FAULTS:
            row = (command, scope.name, "yes" if tmpfile else "refused", fault, *tally[fault])
            self.rows.append(row)
            print("| %s | %s | %s | %s | %d | %d | %d | %d |" % row, flush=True)
        print("%s: %d calls traced, %d points, %.0f s" % (label, len(calls), len(points),
                                                          time.monotonic() - started), flush=True)
        scope.restore(after)

    def point(self, scope, command, tmpfile, call, nth, fault, want):
        """Runs one point. None: the run completed; []: it failed or was
        killed cleanly; else the broken invariants."""
        tamper = "signal=KILL" if fault == "KILL" else "error=" + fault
        argv = scope.traced(["-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                             "inject=%s:%s:when=%d" % (call, tamper, nth)], scope.argv(self.args.binary, command))
        r = run(self.wrapped(tmpfile, argv), scope)
        problems = []
        if fault == "KILL" and not r.killed:
            problems.append("the kill was not reached (exit %s)" % r.code)
        if fault != "KILL":
            if r.receipt is None and "RECEIPT_WRITE_FAILED" in r.err and r.code == 1:
                # The fault hit the receipt on standard output: the program
                # says so on standard error and exits 1; the files must
                # still hold.
                r.error = "RECEIPT_WRITE_FAILED"
            elif r.receipt is None:
                return ["no receipt (exit %s): %s" % (r.code, r.err.strip()[-300:])]
            if r.code is None:
                return ["the run hung: " + r.err]
            if (r.status == "completed") != (r.code == 0):
                problems.append("status %s with exit status %s" % (r.status, r.code))
        problems += self.check(scope, command, tmpfile, r, fault, call)
        if fault in TRANSIENT and r.status != "completed":
            problems.append("an interrupted call ended the run: " + r.error)
        if fault in TRANSIENT and r.status == "completed" and state_of(scope) != want:
            problems.append("completed, but the store differs from an undisturbed run")
        if not problems:
            problems += self.recover_and_rerun(scope, command, tmpfile, r, want)
        if problems:
            return problems
        return None if r.status == "completed" else []

    def check(self, scope, command, tmpfile, r, fault, call):
        problems = []
        # The ledger decodes: the program's own status reads it strictly.
        status = run(scope.checking(self.args.binary, "status"), scope)
        if status.status != "verified":
            problems.append("status does not read the store and ledger: " + status.error)
        try:
            ledger = read_ledger(scope)
        except ValueError as e:
            return problems + ["the ledger is not JSON: %s" % e]
        entries = (ledger or {}).get("entries", {})
        prepared = [k for k, v in entries.items() if v["state"] in ("add_prepared", "remove_prepared")]
        # The lock is released unless the process was killed, or writing the
        # lock's own text is what failed: that lock stays, and the receipt
        # names it, for an operator to remove (README, "The lock").
        lock_failed = "operation.lock" in (r.error or "")
        if os.path.exists(scope.state + "/operation.lock") and not r.killed and not lock_failed:
            problems.append("lock left behind by a run that was not killed (%s)" % (r.error or r.status))
        # No temporary or stray file in any store or state directory; a
        # killed run may leave a temporary file in the state directory, which
        # the next mutating run removes (checked after it).
        expected = {"managed.json", "operation.lock", "roots.pem", "chain.pem", "roots", "chain"}
        for directory in (scope.state, scope.chain, scope.anchors):
            if not os.path.isdir(directory):
                continue
            for name in os.listdir(directory):
                if name.startswith(TEMP_PREFIX):
                    if not (r.killed and directory == scope.state):
                        problems.append("temporary file left: %s/%s" % (directory, name))
                    continue
                if directory == scope.state and name in expected:
                    continue
                if directory in (scope.chain, scope.anchors) and name.startswith("vexa-managed-"):
                    continue
                if directory == ANCHORS and name in self.machine_anchors:
                    continue
                problems.append("stray file: %s/%s" % (directory, name))
        # The elevation directory goes after a completed child, unless the
        # removal itself fails (its outcome is ignored); after a failure the
        # operator finds it where the README says.
        if scope.elevated:
            for name in os.listdir(scope.tmpdir):
                if not name.startswith(ELEVATION_PREFIX):
                    problems.append("stray file: %s/%s" % (scope.tmpdir, name))
                elif r.status == "completed" and not (fault in ("EIO", "ENOSPC") and call in REMOVAL_CALLS):
                    problems.append("elevation directory left by a completed run: " + name)
        # The store holds exactly what the ledger says is added, or the
        # receipt reports the uncertainty code.
        for role in ("root", "intermediate"):
            key = scope.catalogs.key(role)
            path = scope.managed(role)
            held = os.path.exists(path)
            complete = held and open(path, "rb").read() == scope.catalogs.pem[role].encode()
            state = entries.get(key, {}).get("state")
            if held and not complete and not (r.killed and not tmpfile and state == "add_prepared"):
                problems.append("incomplete managed file %s (ledger: %s)" % (path, state))
            if state == "added" and not complete:
                problems.append("%s is added in the ledger but not in the store" % key)
            if state == "removed" and held:
                problems.append("%s is removed in the ledger but still in the store" % key)
            if held and state is None:
                problems.append("%s is in the store without a ledger entry" % key)
        # A prepared entry left by a run that failed with a plain error (a
        # failed read-back, or a failed write of the ledger that was to
        # record the outcome) is reported by the next mutating run, which
        # stops before changing anything.
        if prepared and not r.killed and not uncertain(r.error):
            if os.path.exists(scope.state + "/operation.lock"):
                problems.append("prepared entries %s and the lock after: %s" % (prepared, r.error or r.status))
            else:
                again = run(scope.checking(self.args.binary, command), scope)
                if not again.error.startswith("PREVIOUS_OPERATION_UNCERTAIN_REVIEW_LEDGER_AND_STORE_NO_REPLAY"):
                    problems.append("prepared entries %s not reported by the next run: %s"
                                    % (prepared, again.error or again.status))
        return problems

    def recover_and_rerun(self, scope, command, tmpfile, r, want):
        """The operator step of the README for what was found, then the
        command again: it must reach the undisturbed run's store."""
        problems = []
        lock = scope.state + "/operation.lock"
        if os.path.exists(lock):
            again = run(scope.checking(self.args.binary, command), scope)
            stopped = (LOCKED, "PREVIOUS_OPERATION_UNCERTAIN_REVIEW_LEDGER_AND_STORE_NO_REPLAY")
            if again.error.split(":", 1)[0] not in stopped:
                problems.append("a lock left behind did not stop the next run: " + (again.error or again.status))
            # No installer runs any more (the killed one is gone): the lock is stale.
            os.unlink(lock)
        ledger = read_ledger(scope)
        changed = False
        for key, entry in (ledger or {}).get("entries", {}).items():
            role = entry["role"]
            path = scope.managed(role)
            held = os.path.exists(path)
            if entry["state"] == "add_prepared":
                if held and open(path, "rb").read() == scope.catalogs.pem[role].encode():
                    entry["state"], entry["location"] = "added", path
                else:
                    if held:
                        os.unlink(path)
                    entry["state"] = "removed"
                changed = True
            elif entry["state"] == "remove_prepared":
                entry["state"] = "removed" if not held else "added"
                changed = True
        if changed:
            scope.refresh()
            path = scope.state + "/managed.json"
            mode = os.stat(path).st_mode & 0o777
            with open(path, "w") as f:
                json.dump(ledger, f, indent=2)
            os.chmod(path, mode)
        again = run(scope.checking(self.args.binary, command), scope)
        if again.status != "completed":
            problems.append("after the operator step the next run failed: " + again.error)
        elif state_of(scope) != want:
            problems.append("after the operator step the next run reached another store: %s"
                            % json.dumps(diff(state_of(scope), want), default=str))
        for directory in (scope.state, scope.chain, scope.anchors):
            if os.path.isdir(directory):
                for name in os.listdir(directory):
                    if name.startswith(TEMP_PREFIX):
                        problems.append("temporary file still there after the next run: " + name)
        if os.path.exists(lock):
            problems.append("the next run left its lock")
        return problems


def diff(have, want):
    out = {}
    for part in want:
        if have[part] != want[part]:
            out[part] = {"have": repr(have[part])[:200], "want": repr(want[part])[:200]}
    return out


def table(rows):
    lines = ["| command | scope | O_TMPFILE | fault | points | completed | failed cleanly | violations |",
             "|---|---|---|---|---:|---:|---:|---:|"]
    for row in rows:
        lines.append("| %s | %s | %s | %s | %d | %d | %d | %d |" % row)
    return "\n".join(lines)


# ---- The namespace ------------------------------------------------------------


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def reap_orphans():
    """Waits for every process a killed run left running (a refresh it
    started): as a subreaper, this process inherits them. This is the
    operator's check that no run and no refresh of a run is still going."""
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            return


def become_subreaper():
    import ctypes
    PR_SET_CHILD_SUBREAPER = 36
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        die("cannot become a subreaper")


def tmpfs_copy(target, scratch):
    """A tmpfs over `target` holding a copy of what is there now, with the
    directory's owner and mode."""
    status = os.stat(target)
    copy = os.path.join(scratch, "copy-" + target.strip("/").replace("/", "-"))
    shutil.copytree(target, copy, symlinks=True)
    mount("-t", "tmpfs", "-o", "mode=%o,uid=%d,gid=%d" % (status.st_mode & 0o7777, status.st_uid, status.st_gid),
          "tmpfs", target)
    shutil.copytree(copy, target, symlinks=True, dirs_exist_ok=True)


def namespace_mounts(work, elevated):
    """The mounts scripts/private-namespace.sh makes for the sweep: its work
    directory, the bundle's directory, the system state's parent and the
    refresh's hooks, each an empty tmpfs; for the elevated block first an
    overlay over /etc (the operator's account and sudoers rule) and over
    sudo's time stamps."""
    mounts = []
    if elevated:
        mounts += ["--overlay", "/etc"]
        if os.path.isdir("/run/sudo"):
            mounts += ["--overlay", "/run/sudo"]
    mounts += ["--tmpfs", work, "--tmpfs", CERTS, "--tmpfs", VARLIB]
    if os.path.isdir(HOOKS):
        mounts += ["--tmpfs", HOOKS]
    return mounts


def add_operator():
    """The elevated block's operator, added to the overlaid /etc: a passwd,
    group and shadow line (pam_unix's account check wants the last, a locked
    password is enough) and a sudoers rule without a password and without
    syslog, so the sweep's thousands of elevations stay out of the
    machine's log."""
    import pwd
    try:
        pwd.getpwnam(OPERATOR_NAME)
        die("the account %s already exists on this machine" % OPERATOR_NAME)
    except KeyError:
        pass
    uid = next(u for u in range(64100, 65000) if not any(p.pw_uid == u or p.pw_gid == u for p in pwd.getpwall()))
    with open("/etc/passwd", "a") as f:
        f.write("%s:x:%d:%d::/nonexistent:/bin/sh\n" % (OPERATOR_NAME, uid, uid))
    with open("/etc/group", "a") as f:
        f.write("%s:x:%d:\n" % (OPERATOR_NAME, uid))
    with open("/etc/shadow", "a") as f:
        f.write("%s:*:19000:0:99999:7:::\n" % OPERATOR_NAME)
    rule = "/etc/sudoers.d/vexa-sweep-operator"
    with open(rule, "w") as f:
        f.write("Defaults:%s !syslog\n%s ALL=(root) NOPASSWD: ALL\n" % (OPERATOR_NAME, OPERATOR_NAME))
    os.chmod(rule, 0o440)
    return Operator(OPERATOR_NAME, uid)


def enter_namespace(work):
    # The anchor directory is a tmpfs holding a copy rather than an overlay:
    # the installer's O_TMPFILE writes there must meet a file system that
    # supports them on every kernel, as the "with O_TMPFILE" rows require.
    tmpfs_copy(ANCHORS, work)
    # The distribution's own certificates are left out of the throwaway
    # bundle (an empty ca-certificates.conf): the refresh then takes a tenth
    # of a second instead of seconds, and the machine's local certificates
    # and the managed ones still go through the real utility.
    conf = os.path.join(work, "ca-certificates.conf")
    open(conf, "w").close()
    mount("--bind", conf, "/etc/ca-certificates.conf")
    subprocess.run([UPDATE], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    global OPERATOR
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--no-tmpfile", required=True, help="the no-tmpfile wrapper (scripts/sweep/no_tmpfile.c)")
    parser.add_argument("--sample", type=int, default=1, help="every K-th point, from a seeded random offset")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--scopes", default="user,system,elevated",
                        help="user, system, and elevated: the system scope through sudo (with O_TMPFILE only)")
    parser.add_argument("--commands", default="install,cleanup")
    parser.add_argument("--tmpfile", default="yes,refused")
    parser.add_argument("--points", default="install,cleanup",
                        help="the commands whose points are run; the others of --commands only run once, "
                             "undisturbed, for the state the next starts from (to split a sweep across processes)")
    parser.add_argument("--table", help="also write the table (Markdown) to this file")
    parser.add_argument("--work", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.no_tmpfile = os.path.abspath(args.no_tmpfile)

    if os.environ.get(ENV_INSIDE) is None:
        if os.geteuid() != 0:
            die("needs root for a private mount namespace (the system scope runs the real %s)" % UPDATE)
        for tool in (STRACE, UPDATE, args.binary, args.no_tmpfile):
            if not os.access(tool, os.X_OK):
                die("%s is missing (scripts/setup.sh installs strace; make crash-sweep builds the rest)" % tool)
        env = dict(os.environ, **{ENV_INSIDE: "1"})
        work = tempfile.mkdtemp(prefix="vexa-crash-sweep-")
        os.chmod(work, 0o755)
        try:
            namespace = os.path.join(os.path.dirname(os.path.abspath(__file__)), "private-namespace.sh")
            mounts = namespace_mounts(work, "elevated" in args.scopes.split(","))
            code = subprocess.call([namespace, *mounts, "--", sys.executable,
                                    os.path.abspath(__file__), *sys.argv[1:], "--work", work], env=env)
        finally:
            os.rmdir(work)
        sys.exit(code)

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    rng = random.Random(seed)
    if args.sample > 1:
        print("sampled sweep: every %d-th point, seed %d (--seed %d repeats it)" % (args.sample, seed, seed),
              flush=True)
    work = args.work
    become_subreaper()
    # Everything the sweep writes lives on tmpfs file systems of this
    # namespace, its work directory among them.
    enter_namespace(work)
    if "elevated" in args.scopes.split(","):
        OPERATOR = add_operator()

    started = time.monotonic()
    sweep = Sweep(args, work)
    pristine = {}
    for scope_name in args.scopes.split(","):
        pristine[scope_name] = os.path.join(work, "pristine-" + scope_name)
        Scope(scope_name, work, sweep.catalogs).save(pristine[scope_name])
        for tmpfile in [m == "yes" for m in args.tmpfile.split(",")]:
            # The seccomp filter that refuses O_TMPFILE sets no_new_privs,
            # under which sudo cannot gain root: the elevated block runs
            # with O_TMPFILE only (the root child's writes are the system
            # block's).
            if scope_name == "elevated" and not tmpfile:
                continue
            scope = Scope(scope_name, work, sweep.catalogs)
            for command in args.commands.split(","):
                sweep.sweep(scope, command, tmpfile, rng)
            # The next way of writing starts from the store as it was at first.
            scope.restore(pristine[scope_name])
    text = table(sweep.rows)
    print(text)
    minutes = (time.monotonic() - started) / 60
    print("%d violations; %.1f minutes%s" % (len(sweep.violations), minutes,
                                             "; seed %d" % seed if args.sample > 1 else ""))
    if args.table:
        with open(args.table, "w") as f:
            f.write(text + "\n")
    for v in sweep.violations:
        print("violation: " + v)
    sys.exit(1 if sweep.violations else 0)


if __name__ == "__main__":
    main()
