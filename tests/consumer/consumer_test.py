#!/usr/bin/python3
"""Real clients as the judge of which programs trust the catalog.

Runs as root. The whole test lives in a private mount namespace, with
throwaway overlays over every directory it writes (the trust store, /etc with
the browsers' policies and Java's keystore, the installer's state) and in a
network namespace that has only loopback: nothing reaches the machine.

A catalog whose P-256 root and intermediate issue a server certificate for
localhost and 127.0.0.1 is published with vexa-certificate-catalog. An HTTPS
server on 127.0.0.1 serves a page that loads an image from a plain-HTTP
listener on 127.0.0.1: a hit there proves that a browser rendered the page.

For each state of the scenario (STATES: before the install, after
`install --scope system`, after a `cleanup` that retires the root, after the
browsers' policy files are deleted) every client set-up (SETUPS) is run under
`env -i` with HOME and PATH only and a time limit, and its answer (trusted or
refused) is recorded and held to the expected one. After the clients of one
machine configuration, vexa-certificate-probe --json runs over the same
machine and its verdict for each client it can judge must equal the client's
answer. The end is a table, client by state, with the probe's verdict beside
each answer; the browsers' screenshots stay in the output directory.

    consumer_test.py --build BUILD [--out DIR] [--only NAME[,NAME...]]

Adding a state: a row of STATES (its action runs once, before the clients).
Adding a client set-up: a row of SETUPS with the client that runs it, what
it expects per state, how it is configured in each state (`prepare`, policy
files), how the probe is run for it and which of the probe's stores judges it.
"""

import argparse
import base64
import http.server
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
P11KIT_TRUST = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
LOCAL_ANCHORS = "/usr/local/share/ca-certificates"
FIREFOX_POLICIES = "/etc/firefox/policies/policies.json"
CHROMIUM_POLICIES = "/etc/chromium/policies/managed/vexa-consumer-test.json"

# Where the namespace's throwaway files live (a tmpfs over /tmp).
WORK = "/tmp/vexa-consumer"

# The overlays of the private namespace: every directory a client, a
# refresh, a hook or the installer writes. /etc covers /etc/ssl/certs, the
# Java keystore and the browsers' policy directories.
OVERLAYS = ["/etc", "/var/lib", "/var/log", "/var/cache", LOCAL_ANCHORS, "/usr/lib/firefox-esr/distribution"]
TMPFS = ["/tmp", "/dev/shm", "/root"]

TRUSTED = "trusted"
REFUSED = "refused"

CLIENT_LIMIT = 30       # seconds for a command-line client
BROWSER_LIMIT = 25      # seconds for a browser: past it, the page did not render


class Failure(Exception):
    pass


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(argv, env=None, timeout=120, check=True, cwd=None, stdin=subprocess.DEVNULL):
    """Runs a program to its end; its output as text."""
    done = subprocess.run(argv, env=env, timeout=timeout, cwd=cwd, stdin=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and done.returncode != 0:
        raise Failure("%s: exit %d\n%s%s" % (" ".join(argv), done.returncode, done.stdout, done.stderr))
    return done


def clean_env(home, extra=None):
    env = {"HOME": home, "PATH": PATH}
    env.update(extra or {})
    return env


# ---------------------------------------------------------------------------
# The servers

class Hits:
    """Tokens the plain-HTTP listener was asked for."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = set()

    def add(self, token):
        with self.lock:
            self.seen.add(token)

    def has(self, token):
        with self.lock:
            return token in self.seen


class QuietHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, code, body, kind):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)


# A 1x1 green PNG.
PIXEL = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGNg+M8AAAICAQB7CYF4AAAAAElFTkSuQmCC")


def start_servers(cert_chain, key):
    """The HTTPS page server and the plain-HTTP hit listener, both on
    127.0.0.1; returns (https port, http port, hits)."""
    hits = Hits()
    holder = {}

    class HitHandler(QuietHandler):
        def do_GET(self):
            if self.path.startswith("/hit/"):
                hits.add(self.path[len("/hit/"):])
            self.reply(200, PIXEL, "image/png")

    class PageHandler(QuietHandler):
        def do_GET(self):
            if self.path.startswith("/page/"):
                token = self.path[len("/page/"):]
                page = ("<!doctype html><html><head><title>vexa consumer test</title></head>"
                        "<body style='font:24px sans-serif;background:#e8f5e9'>"
                        "<h1>trusted: the page rendered</h1><p>%s</p>"
                        "<img width=64 height=64 src='http://127.0.0.1:%d/hit/%s'></body></html>"
                        % (token, holder["http"], token))
                self.reply(200, page, "text/html; charset=utf-8")
            else:
                self.reply(200, "ok\n", "text/plain")

    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HitHandler)
    holder["http"] = plain.server_address[1]
    secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_chain, key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    for server in (plain, secure):
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
    return secure.server_address[1], holder["http"], hits


# ---------------------------------------------------------------------------
# The certificates and the catalogs

def make_pki(directory):
    """A P-256 root, an intermediate under it, a server certificate for
    localhost and 127.0.0.1 under that, and a successor root for the
    catalog that retires the first."""
    def ossl(*args):
        run(["openssl"] + list(args), cwd=directory)

    def key(name):
        ossl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key")

    def ext(name, text):
        with open(os.path.join(directory, name + ".ext"), "w") as f:
            f.write(text)

    ca_ext = ("basicConstraints=critical,CA:TRUE%s\nkeyUsage=critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier=hash\n")
    for root, cn in (("root", "Vexa Consumer Test Root"), ("successor", "Vexa Consumer Test Root 2")):
        key(root)
        ext(root, "[req]\ndistinguished_name = dn\nx509_extensions = v3\nprompt = no\n[dn]\nCN = %s\n[v3]\n%s"
            % (cn, ca_ext % ""))
        ossl("req", "-new", "-x509", "-key", root + ".key", "-config", root + ".ext", "-days", "3650",
             "-sha256", "-out", root + ".pem")
    key("issuing")
    ossl("req", "-new", "-key", "issuing.key", "-subj", "/CN=Vexa Consumer Test Issuing", "-out", "issuing.csr")
    ext("issuing", ca_ext % ",pathlen:0" + "authorityKeyIdentifier=keyid\n")
    ossl("x509", "-req", "-in", "issuing.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial",
         "-days", "1825", "-sha256", "-extfile", "issuing.ext", "-out", "issuing.pem")
    key("server")
    ossl("req", "-new", "-key", "server.key", "-subj", "/CN=localhost", "-out", "server.csr")
    ext("server", "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    ossl("x509", "-req", "-in", "server.csr", "-CA", "issuing.pem", "-CAkey", "issuing.key",
         "-CAcreateserial", "-days", "90", "-sha256", "-extfile", "server.ext", "-out", "server.pem")
    for name in ("root", "issuing", "successor"):
        ossl("x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der")
    with open(os.path.join(directory, "chain.pem"), "w") as chain:
        for name in ("server", "issuing"):
            with open(os.path.join(directory, name + ".pem")) as f:
                chain.write(f.read())


@dataclass
class Catalog:
    path: str
    pin: str


def publish(tool, pki, directory, version, retired):
    """A catalog built by vexa-certificate-catalog: the root and the
    intermediate, active, or retired with cleanup allowed beside a new root."""
    os.makedirs(directory)
    for name in ("root", "issuing", "successor"):
        shutil.copy(os.path.join(pki, name + ".der"), directory)
    lifecycle = {"lifecycle": "retired", "cleanup_allowed": True} if retired else {"lifecycle": "active"}
    certificates = [
        dict({"id": "consumer-root", "source": "root.der", "role": "root", "profiles": ["standard"]}, **lifecycle),
        dict({"id": "consumer-issuing", "source": "issuing.der", "role": "intermediate",
              "issuer_id": "consumer-root", "profiles": ["standard"]}, **lifecycle),
    ]
    if retired:
        certificates.append({"id": "consumer-root-2", "source": "successor.der", "role": "root",
                             "profiles": ["standard"], "lifecycle": "active"})
    manifest = {"schema": "VEXA.CertificateCatalogManifest.v1", "catalog_id": "vexa-consumer-test",
                "version": version, "issued_at": "2026-01-01T00:00:00Z", "expires_at": "2095-01-01T00:00:00Z",
                "certificates": certificates}
    manifest_path = os.path.join(directory, "manifest.json")
    with open(manifest_path, "w") as f:
        json.dump(manifest, f, indent=2)
    out = os.path.join(directory, "catalog")
    pin = run([tool, "build", manifest_path, "--out", out]).stdout.strip()
    return Catalog(os.path.join(out, "catalog.json"), pin)


def der_of(path):
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"-----BEGIN"):
        body = b"".join(line for line in data.splitlines() if line and not line.startswith(b"-----"))
        return base64.b64decode(body)
    return data


def anchor_file_of(der):
    """The file of the system store's local anchors that carries `der`."""
    for top, _, names in os.walk(LOCAL_ANCHORS):
        for name in names:
            path = os.path.join(top, name)
            try:
                if der_of(path) == der:
                    return path
            except (OSError, ValueError):
                continue
    raise Failure("no file under %s carries the root after the install" % LOCAL_ANCHORS)


# ---------------------------------------------------------------------------
# The test's world: what every client and set-up is given

@dataclass
class World:
    build: str
    out: str
    https: int
    http: int
    hits: Hits
    pki: str
    root_der: bytes
    catalogs: dict
    probe_home: str
    root_file: str = ""    # the installed anchor file, known after the install

    def url(self, token=""):
        return "https://127.0.0.1:%d/page/%s" % (self.https, token)


# ---------------------------------------------------------------------------
# The clients. Each takes (world, setup, state, home) and answers TRUSTED or
# REFUSED, or raises Failure when it neither connected nor was refused.

def answer_by_exit(done, trusted_codes, refused_codes, what):
    if done.returncode in trusted_codes:
        return TRUSTED
    if done.returncode in refused_codes:
        return REFUSED
    raise Failure("%s: exit %d, neither trusted nor refused\n%s%s" % (what, done.returncode, done.stdout, done.stderr))


def curl_client(world, setup, state, home):
    done = run(["curl", "-sS", "--max-time", "15", "-o", "/dev/null", world.url("curl")],
               env=clean_env(home, setup.env), timeout=CLIENT_LIMIT, check=False)
    return answer_by_exit(done, {0}, {60}, "curl")


def gnutls_client(world, setup, state, home):
    done = run(["gnutls-cli", "--port", str(world.https), "localhost"],
               env=clean_env(home, setup.env), timeout=CLIENT_LIMIT, check=False)
    # Refused: the verification's own message; other failures are no answer.
    if done.returncode != 0 and "certificate is NOT trusted" in done.stdout + done.stderr:
        return REFUSED
    return answer_by_exit(done, {0}, set(), "gnutls-cli")


PYTHON_SSL = """
import socket, ssl, sys
context = ssl.create_default_context()
try:
    with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=15) as raw:
        with context.wrap_socket(raw, server_hostname="localhost"):
            pass
except ssl.SSLCertVerificationError as e:
    print(e)
    sys.exit(2)
"""

PYTHON_REQUESTS = """
import sys, requests
try:
    requests.get(sys.argv[1], timeout=15).raise_for_status()
except requests.exceptions.SSLError as e:
    print(e)
    sys.exit(2)
"""

NODE = """
const https = require('https');
https.get(process.argv[1], {timeout: 15000}, res => { res.resume(); res.on('end', () => process.exit(0)); })
  .on('error', e => { console.log(e.code + ' ' + e.message);
                      process.exit(/CERT|ISSUER|SELF_SIGNED/.test(e.code || '') ? 2 : 1); });
"""

JAVA = """
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.time.Duration;
import javax.net.ssl.SSLHandshakeException;

public class Fetch {
    public static void main(String[] args) throws Exception {
        HttpClient client = HttpClient.newBuilder().connectTimeout(Duration.ofSeconds(15)).build();
        HttpRequest request = HttpRequest.newBuilder(URI.create(args[0])).timeout(Duration.ofSeconds(15)).build();
        try {
            HttpResponse<String> response = client.send(request, HttpResponse.BodyHandlers.ofString());
            System.exit(response.statusCode() == 200 ? 0 : 1);
        } catch (SSLHandshakeException e) {
            System.out.println(e.getMessage());
            System.exit(2);
        }
    }
}
"""


def python_client(script):
    def client(world, setup, state, home):
        argv = ["/usr/bin/python3", "-c", script, str(world.https) if "socket" in script else world.url("py")]
        done = run(argv, env=clean_env(home, setup.env), timeout=CLIENT_LIMIT, check=False)
        return answer_by_exit(done, {0}, {2}, setup.name)
    return client


def node_client(world, setup, state, home):
    done = run(["/usr/bin/node"] + setup.args + ["-e", NODE, world.url("node")],
               env=clean_env(home, setup.env), timeout=CLIENT_LIMIT, check=False)
    return answer_by_exit(done, {0}, {2}, setup.name)


def java_client(world, setup, state, home):
    source = os.path.join(home, "Fetch.java")
    with open(source, "w") as f:
        f.write(JAVA)
    done = run(["java", source, world.url("java")], env=clean_env(home, setup.env), timeout=60, check=False)
    return answer_by_exit(done, {0}, {2}, "java")


def run_browser(world, argv, env, token, limit):
    """Starts a browser on the page and waits for the hit that proves it
    rendered, up to `limit` seconds; the browser ends either way."""
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and process.poll() is None:
        time.sleep(0.2)
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
    output = process.communicate()[0].decode(errors="replace")
    # The screenshot comes after the load; a straggling hit counts too.
    return (TRUSTED if world.hits.has(token) else REFUSED), output


def token_of(setup, state):
    return "%s-%s-%d" % (setup.name, state.name, int(time.monotonic() * 1000))


def firefox_profile(home):
    base = os.path.join(home, ".mozilla", "firefox")
    profile = os.path.join(base, "test.default")
    if not os.path.isdir(profile):
        os.makedirs(profile)
        with open(os.path.join(base, "profiles.ini"), "w") as f:
            f.write("[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=test\nIsRelative=1\n"
                    "Path=test.default\nDefault=1\n")
    return profile


def firefox_client(world, setup, state, home):
    token = token_of(setup, state)
    shot = os.path.join(world.out, "screenshots", "%s.%s.png" % (setup.name, state.name))
    argv = ["firefox-esr", "--headless", "--no-remote", "--profile", firefox_profile(home),
            "--screenshot", shot, "--window-size=1024,600", world.url(token)]
    answer, output = run_browser(world, argv, clean_env(home, setup.env), token, BROWSER_LIMIT)
    setup.log[state.name] = output
    return answer


CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--window-size=1024,600"]


def chromium_client(world, setup, state, home):
    token = token_of(setup, state)
    shot = os.path.join(world.out, "screenshots", "%s.%s.png" % (setup.name, state.name))
    argv = (["chromium"] + CHROMIUM_FLAGS
            + ["--user-data-dir=" + os.path.join(home, ".config", "chromium"), "--screenshot=" + shot,
               world.url(token)])
    answer, output = run_browser(world, argv, clean_env(home, setup.env), token, BROWSER_LIMIT)
    setup.log[state.name] = output
    return answer


# ---------------------------------------------------------------------------
# How a set-up is configured in a state: policy files and preparations

def nss_db(home, place=".pki/nssdb"):
    db = os.path.join(home, place)
    if not os.path.exists(os.path.join(db, "cert9.db")):
        os.makedirs(db, exist_ok=True)
        run(["certutil", "-N", "-d", "sql:" + db, "--empty-password"], env=clean_env(home))
    return db


def certutil_copy(place):
    def prepare(world, setup, state, home):
        db = nss_db(home, place)
        if state.name == "installed":
            run(["certutil", "-A", "-d", "sql:" + db, "-n", "consumer-root", "-t", "C,,",
                 "-i", os.path.join(world.pki, "root.pem")], env=clean_env(home))
    return prepare


def modutil_p11kit(world, setup, state, home):
    db = nss_db(home)
    listed = run(["modutil", "-dbdir", "sql:" + db, "-list"], env=clean_env(home)).stdout
    if "p11-kit-trust" not in listed:
        run(["modutil", "-dbdir", "sql:" + db, "-add", "p11-kit-trust", "-libfile", P11KIT_TRUST, "-force"],
            env=clean_env(home))


def copy_hidden(world, setup, state, home):
    """A copy in ~/.local/share/pki/nssdb, and an empty ~/.pki/nssdb that hides it."""
    certutil_copy(".local/share/pki/nssdb")(world, setup, state, home)
    os.makedirs(os.path.join(home, ".pki", "nssdb"), exist_ok=True)


def firefox_follow_policy(world, state):
    return {FIREFOX_POLICIES: {"policies": {"SecurityDevices": {"p11-kit-trust": P11KIT_TRUST}}}}


def firefox_install_policy(world, state):
    if state.name not in ("installed", "cleaned"):
        return {}
    return {FIREFOX_POLICIES: {"policies": {"Certificates": {"Install": [world.root_file]}}}}


def chromium_ca_policy(world, state):
    if state.name not in ("installed", "cleaned"):
        return {}
    return {CHROMIUM_POLICIES: {"CACertificates": [base64.b64encode(world.root_der).decode()]}}


def chromium_no_platform_policy(world, state):
    return {CHROMIUM_POLICIES: {"CAPlatformIntegrationEnabled": False}}


def write_policies(files):
    for path, content in files.items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            json.dump(content, f, indent=2)


def remove_policies(files):
    for path in files:
        if os.path.exists(path):
            os.unlink(path)


# ---------------------------------------------------------------------------
# Which of the probe's stores judges a set-up

def store_named(store_id):
    def pick(report, home):
        return store_id
    return pick


def store_of_consumer(consumer):
    def pick(report, home):
        ids = [s["id"] for s in report["stores"] if s["consumer"] == consumer]
        if len(ids) != 1:
            raise Failure("the probe reports %d stores of %s: %s" % (len(ids), consumer, ids))
        return ids[0]
    return pick


def firefox_store(report, home):
    return "nss:" + os.path.join(home, ".mozilla", "firefox", "test.default")


def chromium_store(report, home):
    ids = [s["id"] for s in report["stores"] if s["consumer"] == "chromium" and s["path"].startswith(home + "/")]
    if len(ids) != 1:
        raise Failure("the probe reports %d Chromium stores for %s: %s" % (len(ids), home, ids))
    return ids[0]


def firefox_follows_store(report, home):
    """firefox_store, once Firefox has run with the policy's Delete entry
    (after undo): its profile no longer loads the module."""
    if os.path.exists(FIREFOX_POLICIES):
        with open(FIREFOX_POLICIES) as f:
            undone = "Delete" in json.load(f).get("policies", {}).get("SecurityDevices", {})
        if undone:
            with open(os.path.join(home, ".mozilla", "firefox", "test.default", "pkcs11.txt")) as f:
                if "p11-kit-trust" in f.read():
                    raise Failure("after undo the profile still loads p11-kit-trust.so")
    return firefox_store(report, home)


def probe_answer(report, store_id, certificate="consumer-root"):
    """The probe's verdict for the root in one store: (answer, verdict, reason)."""
    for c in report["certificates"]:
        if c["id"] != certificate:
            continue
        for v in c["verdicts"]:
            if v["store"] == store_id:
                verdict = v["verdict"]
                if verdict == "trusted":
                    return TRUSTED, verdict, ""
                if verdict in ("held", "absent"):
                    return REFUSED, verdict, ""
                return None, verdict, v.get("reason", "")
    raise Failure("the probe reports no store %s" % store_id)


# ---------------------------------------------------------------------------
# The tables: states and client set-ups

@dataclass
class State:
    name: str
    title: str
    action: Callable


@dataclass
class Setup:
    name: str
    title: str
    client: Callable
    # The expected answer per state name; a state not named is not run.
    expect: dict
    # How the probe's report names the store that judges it; None: the
    # probe has no reader for this client.
    judge: Optional[Callable] = None
    args: list = field(default_factory=list)
    env: dict = field(default_factory=dict)
    # The environment the probe is run with to judge this set-up.
    # (or state -> that environment, for a setting that changes between states)
    probe_env: dict = field(default_factory=dict)
    # (world, state) -> {path: JSON}: machine-wide policy files in force for it.
    policies: Optional[Callable] = None
    # (world, setup, state, home): prepares its home before the client runs.
    prepare: Optional[Callable] = None
    # True: one home through all states (what the client kept counts);
    # False: a new home, a new profile, in every state.
    keep_home: bool = False
    log: dict = field(default_factory=dict)


def installer(world, command, catalog):
    return run([os.path.join(world.build, "vexa-certificate-installer"), command, "--catalog", catalog.path,
                "--catalog-sha256", catalog.pin, "--scope", "system"], env=clean_env("/root"), timeout=300)


def do_nothing(world):
    pass


def do_install(world):
    installer(world, "install", world.catalogs["active"])
    world.root_file = anchor_file_of(world.root_der)


def do_cleanup(world):
    installer(world, "cleanup", world.catalogs["retiring"])
    if os.path.exists(world.root_file):
        raise Failure("the cleanup left %s" % world.root_file)


def do_remove_policies(world):
    remove_policies([FIREFOX_POLICIES, CHROMIUM_POLICIES])


# vexa-certificate-follow: the browsers and node made to follow, on a machine
# that starts afresh (the installer's state of the states above dropped,
# the retired root is gone from the store already).
FOLLOW_USER = "vexaconsumer"
FOLLOW_UID = 64251
NODE_SCRIPT = "/etc/profile.d/vexa-certificate-follow-node.sh"


def follower(world, *args):
    done = run([os.path.join(world.build, "vexa-certificate-follow")] + list(args), env=clean_env("/root"),
               timeout=300, check=False)
    if done.returncode != 0:
        raise Failure("vexa-certificate-follow %s: exit %d\n%s%s"
                      % (" ".join(args), done.returncode, done.stdout, done.stderr))
    return json.loads(done.stdout)


def follow_home(name):
    return os.path.join(WORK, "homes", name)


def do_follow(world):
    shutil.rmtree("/var/lib/vexa-certificate-installer", ignore_errors=True)
    # The user whose Chromium follows, owning the home that set-up keeps.
    home = follow_home("chromium-follows")
    os.makedirs(home, exist_ok=True)
    os.chown(home, FOLLOW_UID, FOLLOW_UID)
    with open("/etc/passwd", "a") as f:
        f.write("%s:x:%d:%d::%s:/bin/sh\n" % (FOLLOW_USER, FOLLOW_UID, FOLLOW_UID, home))
    catalog = world.catalogs["active"]
    world.follow_receipt = follower(world, "follow", "firefox", "chromium", "node", "--user", FOLLOW_USER,
                                    "--whole-system-store", "--catalog", catalog.path, "--catalog-sha256",
                                    catalog.pin)
    with open(os.path.join(world.out, "follow-receipt.json"), "w") as f:
        json.dump(world.follow_receipt, f, indent=2)
    # Chromium alone follows only the managed roots: a second database, of
    # the same user, for the set-up that shows it.


def do_install_after_follow(world):
    do_install(world)


def do_cleanup_after_follow(world):
    do_cleanup(world)


def do_undo(world):
    receipt = follower(world, "undo", "firefox", "chromium", "node")
    with open(os.path.join(world.out, "undo-receipt.json"), "w") as f:
        json.dump(receipt, f, indent=2)
    # What stays: Firefox's Delete entry, nothing else of the writer's.
    with open(FIREFOX_POLICIES) as f:
        policies = json.load(f)
    if policies != {"policies": {"SecurityDevices": {"Delete": ["VEXA system trust store"]}}}:
        raise Failure("after undo %s holds %s" % (FIREFOX_POLICIES, json.dumps(policies)))
    if os.path.exists(NODE_SCRIPT):
        raise Failure("after undo %s is still there" % NODE_SCRIPT)
    pkcs11 = os.path.join(follow_home("chromium-follows"), ".local/share/pki/nssdb/pkcs11.txt")
    with open(pkcs11) as f:
        if "VEXA" in f.read():
            raise Failure("after undo %s still names the module" % pkcs11)
    # The root goes back into the system store, so that a browser still
    # following would trust it: after undo they refuse it all the same.
    shutil.rmtree("/var/lib/vexa-certificate-installer", ignore_errors=True)
    do_install(world)


def login_env(state):
    """The node setting a login shell gets from /etc/profile.d, for the probe."""
    done = run(["/bin/bash", "-l", "-c", 'printf %s "${NODE_EXTRA_CA_CERTS-}"'], env=clean_env("/root"))
    return {"NODE_EXTRA_CA_CERTS": done.stdout} if done.stdout else {}


STATES = [
    State("before", "before the install", do_nothing),
    State("installed", "after install --scope system", do_install),
    State("cleaned", "after a cleanup retiring the root", do_cleanup),
    State("unpolicied", "after the cleanup, policy files deleted", do_remove_policies),
    State("follow", "vexa-certificate-follow follow on a fresh machine", do_follow),
    State("install-after-follow", "after install --scope system", do_install_after_follow),
    State("cleanup-after-follow", "after a cleanup retiring the root", do_cleanup_after_follow),
    State("undo", "after vexa-certificate-follow undo (the root installed again)", do_undo),
]

T, R = TRUSTED, REFUSED


def follows(*states):
    """Trusted exactly while the system store holds the root."""
    return {s: (T if s == "installed" else R) for s in states}


CLI_STATES = ("before", "installed", "cleaned")
ALL_STATES = CLI_STATES + ("unpolicied",)
FOLLOW_STATES = {"follow": R, "install-after-follow": T, "cleanup-after-follow": R, "undo": R}


def node_login_client(world, setup, state, home):
    """node started from a login shell, which reads /etc/profile.d."""
    done = run(["/bin/bash", "-l", "-c", 'exec /usr/bin/node -e "$0" "$1"', NODE, world.url("node")],
               env=clean_env(home), timeout=CLIENT_LIMIT, check=False)
    return answer_by_exit(done, {0}, {2}, setup.name)


SETUPS = [
    Setup("curl", "curl (OpenSSL)", curl_client, follows(*CLI_STATES), judge=store_of_consumer("openssl")),
    Setup("gnutls-cli", "gnutls-cli", gnutls_client, follows(*CLI_STATES), judge=store_of_consumer("p11-kit")),
    Setup("python-ssl", "python3 ssl", python_client(PYTHON_SSL), follows(*CLI_STATES),
          judge=store_of_consumer("openssl")),
    Setup("python-requests", "python3 requests", python_client(PYTHON_REQUESTS), follows(*CLI_STATES),
          judge=store_of_consumer("python")),
    Setup("java", "Java HttpClient", java_client, follows(*CLI_STATES),
          judge=store_named("java:/etc/ssl/certs/java/cacerts")),
    Setup("node", "node", node_client, {s: R for s in CLI_STATES}, judge=store_of_consumer("node")),
    Setup("node-openssl-ca", "node --use-openssl-ca", node_client, follows(*CLI_STATES),
          judge=store_of_consumer("node"), args=["--use-openssl-ca"],
          probe_env={"NODE_OPTIONS": "--use-openssl-ca"}),
    Setup("node-extra-ca", "node NODE_EXTRA_CA_CERTS=bundle", node_client, follows(*CLI_STATES),
          judge=store_of_consumer("node"), env={"NODE_EXTRA_CA_CERTS": SYSTEM_BUNDLE},
          probe_env={"NODE_EXTRA_CA_CERTS": SYSTEM_BUNDLE}),
    Setup("firefox", "Firefox, new profile", firefox_client, {s: R for s in CLI_STATES}, judge=firefox_store),
    Setup("firefox-follow", "Firefox, SecurityDevices p11-kit", firefox_client, follows(*CLI_STATES),
          judge=firefox_store, policies=firefox_follow_policy, keep_home=True),
    Setup("firefox-copy", "Firefox, Certificates/Install", firefox_client,
          {"before": R, "installed": T, "cleaned": T, "unpolicied": T}, judge=firefox_store,
          policies=firefox_install_policy, keep_home=True),
    Setup("chromium", "Chromium, new profile", chromium_client, {s: R for s in CLI_STATES}, judge=chromium_store),
    Setup("chromium-follow", "Chromium, p11-kit module in its NSS db", chromium_client, follows(*CLI_STATES),
          judge=chromium_store, prepare=modutil_p11kit, keep_home=True),
    Setup("chromium-copy", "Chromium, certutil -A", chromium_client,
          {"before": R, "installed": T, "cleaned": T}, judge=chromium_store,
          prepare=certutil_copy(".pki/nssdb"), keep_home=True),
    Setup("chromium-hidden", "Chromium, copy hidden by empty ~/.pki/nssdb", chromium_client,
          {s: R for s in CLI_STATES}, judge=chromium_store, prepare=copy_hidden, keep_home=True),
    Setup("chromium-policy", "Chromium, CACertificates policy", chromium_client,
          {"before": R, "installed": T, "cleaned": T, "unpolicied": R}, judge=chromium_store,
          policies=chromium_ca_policy),
    Setup("chromium-no-platform", "Chromium, certutil -A, CAPlatformIntegrationEnabled false", chromium_client,
          {s: R for s in CLI_STATES}, judge=chromium_store, prepare=certutil_copy(".pki/nssdb"),
          policies=chromium_no_platform_policy, keep_home=True),
    Setup("firefox-follows", "Firefox, vexa-certificate-follow --whole-system-store", firefox_client,
          FOLLOW_STATES, judge=firefox_follows_store, keep_home=True),
    Setup("chromium-follows", "Chromium, vexa-certificate-follow --user (managed roots)", chromium_client,
          FOLLOW_STATES, judge=chromium_store, keep_home=True),
    Setup("node-follows", "node in a login shell, vexa-certificate-follow", node_login_client,
          FOLLOW_STATES, judge=store_of_consumer("node"), probe_env=login_env),
]


# ---------------------------------------------------------------------------
# The run

@dataclass
class Cell:
    answer: str = ""
    expected: str = ""
    probe: str = ""          # the probe's verdict
    probe_answer: Optional[str] = None
    reason: str = ""
    errors: list = field(default_factory=list)


def home_of(setup, state):
    return os.path.join(WORK, "homes", setup.name if setup.keep_home else "%s.%s" % (setup.name, state.name))


def run_probe(world, homes, env, label):
    catalog = world.catalogs["retiring"]
    argv = [os.path.join(world.build, "vexa-certificate-probe"), "--catalog", catalog.path,
            "--catalog-sha256", catalog.pin, "--json"]
    for home in homes:
        argv += ["--home", home]
    done = run(argv, env=clean_env(world.probe_home, env), timeout=300, check=False)
    if done.returncode not in (0, 2):
        raise Failure("the probe (%s): exit %d\n%s" % (label, done.returncode, done.stderr))
    report = json.loads(done.stdout)
    with open(os.path.join(world.out, "probe", label + ".json"), "w") as f:
        json.dump(report, f, indent=2)
    return report


def run_state(world, state, setups, cells):
    log("== state %s: %s" % (state.name, state.title))
    state.action(world)
    # Set-ups that share a machine configuration (policy files) and a
    # probe environment share one probe run, made with that configuration
    # in force.
    groups = {}
    for setup in setups:
        if state.name not in setup.expect:
            continue
        files = setup.policies(world, state) if setup.policies else {}
        probe_env = setup.probe_env(state) if callable(setup.probe_env) else setup.probe_env
        key = json.dumps([files, probe_env], sort_keys=True)
        groups.setdefault(key, (files, probe_env, []))[2].append(setup)
    for n, (files, probe_env, members) in enumerate(groups.values()):
        write_policies(files)
        try:
            homes = []
            for setup in members:
                home = home_of(setup, state)
                os.makedirs(home, exist_ok=True)
                homes.append(home)
                cell = cells[(setup.name, state.name)]
                cell.expected = setup.expect[state.name]
                started = time.monotonic()
                try:
                    if setup.prepare:
                        setup.prepare(world, setup, state, home)
                    cell.answer = setup.client(world, setup, state, home)
                except (Failure, subprocess.TimeoutExpired, OSError) as e:
                    cell.answer = "error"
                    cell.errors.append(str(e))
                took = time.monotonic() - started
                log("   %-22s %-8s (expected %s, %.1fs)" % (setup.name, cell.answer, cell.expected, took))
            judged = [s for s in members if s.judge]
            if judged:
                report = run_probe(world, homes, probe_env, "%s.%d" % (state.name, n))
                for setup in judged:
                    cell = cells[(setup.name, state.name)]
                    try:
                        store = setup.judge(report, home_of(setup, state))
                        cell.probe_answer, cell.probe, cell.reason = probe_answer(report, store)
                    except Failure as e:
                        cell.probe = "error"
                        cell.errors.append(str(e))
        finally:
            remove_policies(files)


def versions():
    def first_line(argv, stream="stdout"):
        try:
            done = run(argv, env=clean_env("/root"), check=False, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            return "missing"
        text = (done.stdout or done.stderr) if stream == "stdout" else done.stderr
        return text.strip().splitlines()[0] if text.strip() else "unknown"
    return {
        "curl": first_line(["curl", "--version"]),
        "gnutls-cli": first_line(["gnutls-cli", "--version"]),
        "python3": first_line(["/usr/bin/python3", "-c",
                               "import ssl, sys, requests; print(sys.version.split()[0], ssl.OPENSSL_VERSION,"
                               " 'requests', requests.__version__)"]),
        "node": first_line(["/usr/bin/node", "--version"]),
        "java": first_line(["java", "-version"], "stderr"),
        "firefox": first_line(["firefox-esr", "--version"]),
        "chromium": first_line(["chromium", "--version"]),
    }


def table(setups, cells, states):
    """The table for people: client by state, the answer and the probe's verdict."""
    used = [s for s in states if any((x.name, s.name) in cells and cells[(x.name, s.name)].answer for x in setups)]
    lines = ["| client | " + " | ".join(s.name for s in used) + " |",
             "|---|" + "---|" * len(used)]
    for setup in setups:
        row = []
        for state in used:
            cell = cells.get((setup.name, state.name))
            if cell is None or not cell.answer:
                row.append("")
                continue
            text = cell.answer
            if cell.answer != cell.expected:
                text += " (expected %s)" % cell.expected
            if cell.probe:
                text += " / probe: " + cell.probe
            row.append(text)
        lines.append("| %s | %s |" % (setup.title, " | ".join(row)))
    return "\n".join(lines)


def inside(args):
    run(["ip", "link", "set", "lo", "up"])
    os.makedirs(WORK, exist_ok=True)
    out = args.out
    for sub in ("screenshots", "probe"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    pki = os.path.join(WORK, "pki")
    os.makedirs(pki)
    make_pki(pki)
    tool = os.path.join(args.build, "vexa-certificate-catalog")
    catalogs = {"active": publish(tool, pki, os.path.join(WORK, "catalog-1"), 1, retired=False),
                "retiring": publish(tool, pki, os.path.join(WORK, "catalog-2"), 2, retired=True)}
    https, http_port, hits = start_servers(os.path.join(pki, "chain.pem"), os.path.join(pki, "server.key"))
    probe_home = os.path.join(WORK, "probe-home")
    os.makedirs(probe_home)
    world = World(build=args.build, out=out, https=https, http=http_port, hits=hits, pki=pki,
                  root_der=der_of(os.path.join(pki, "root.der")), catalogs=catalogs, probe_home=probe_home)
    setups = [s for s in SETUPS if not args.only or s.name in args.only]
    # A node built to use OpenSSL's store (Debian's own package) follows the
    # system store without flags; NodeSource's, on these machines, does not.
    built = run(["/usr/bin/node", "-p", "!!process.config.variables.node_use_openssl_ca"], env=clean_env(WORK),
                check=False)
    if built.stdout.strip() == "true":
        for setup in setups:
            if setup.name == "node":
                setup.expect = follows(*CLI_STATES)
    cells = {(s.name, st.name): Cell() for s in setups for st in STATES if st.name in s.expect}
    started = time.monotonic()
    for state in STATES:
        run_state(world, state, setups, cells)
    elapsed = time.monotonic() - started

    failures = []
    for (name, state), cell in cells.items():
        for e in cell.errors:
            failures.append("%s, %s: %s" % (name, state, e))
        if cell.answer != cell.expected:
            failures.append("%s, %s: the client answered %s, expected %s" % (name, state, cell.answer, cell.expected))
        if cell.probe_answer is not None and cell.probe_answer != cell.answer:
            failures.append("%s, %s: the client answered %s, the probe says %s" % (name, state, cell.answer,
                                                                                   cell.probe))
        elif cell.probe and cell.probe_answer is None and not cell.errors:
            failures.append("%s, %s: the probe could not judge it: %s %s" % (name, state, cell.probe, cell.reason))
    result = {"versions": versions(), "seconds": round(elapsed, 1),
              "cells": {"%s/%s" % k: vars(c) for k, c in cells.items()}}
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(result, f, indent=2)
    with open(os.path.join(out, "browser-logs.json"), "w") as f:
        json.dump({s.name: s.log for s in setups if s.log}, f, indent=2)
    text = table(setups, cells, STATES)
    with open(os.path.join(out, "table.md"), "w") as f:
        f.write(text + "\n")
    print(text)
    print("\nclients: " + "; ".join("%s %s" % kv for kv in result["versions"].items()))
    print("screenshots: %s/screenshots; probe reports: %s/probe; %.0f s" % (out, out, elapsed))
    if failures:
        print("\nFAILED:\n  " + "\n  ".join(failures))
        return 1
    print("\nevery client answered as expected and the probe agreed with each")
    return 0


def outside(args):
    if os.geteuid() != 0:
        log("consumer_test.py: needs root (a private mount namespace and a network namespace)")
        return 2
    for tool in ("vexa-certificate-installer", "vexa-certificate-catalog", "vexa-certificate-probe",
                 "vexa-certificate-follow"):
        if not os.access(os.path.join(args.build, tool), os.X_OK):
            log("consumer_test.py: %s/%s is missing: make build first" % (args.build, tool))
            return 2
    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)
    argv = ["unshare", "--net", "--", os.path.join(REPO, "scripts", "private-namespace.sh")]
    for d in OVERLAYS:
        if os.path.isdir(d):
            argv += ["--overlay", d]
    for d in TMPFS:
        argv += ["--tmpfs", d]
    argv += ["--", "/usr/bin/python3", os.path.abspath(__file__), "--inside", "--build", args.build,
             "--out", args.out]
    if args.only:
        argv += ["--only", ",".join(args.only)]
    env = {"PATH": PATH, "HOME": "/root", "LANG": "C.UTF-8", "TMPDIR": tempfile.gettempdir()}
    return subprocess.run(argv, env=env).returncode


def main():
    parser = argparse.ArgumentParser(description="Real clients as the judge of which programs trust the catalog.")
    parser.add_argument("--build", required=True, help="the build directory with the three programs")
    parser.add_argument("--out", help="where the table, results and screenshots go (default BUILD/consumer-test)")
    parser.add_argument("--only", type=lambda v: v.split(","), help="only these set-ups (comma-separated)")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.out = os.path.abspath(args.out or os.path.join(args.build, "consumer-test"))
    return inside(args) if args.inside else outside(args)


if __name__ == "__main__":
    sys.exit(main())
