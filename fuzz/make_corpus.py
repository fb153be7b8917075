#!/usr/bin/env python3
"""Regenerates the seed corpora of the fuzz targets under fuzz/corpus/<target>/.

Seeds come from the committed test fixtures (examples/, tests/fixtures/), the
public ML-DSA vectors (tests/fixtures/vectors, copies of ../shared/vectors),
small documents of every JSON type the installer reads, and a handful of
certificates made on the spot with the openssl command (RSA, RSA-PSS, ECDSA,
Ed25519; version 1; path-length, key-usage and critical extensions), so the
certificate targets start from every key kind the program accepts. Those are
made with fresh keys, so their bytes change from one run to the next.
The odd certificates of the differential tests (every key kind, extension,
name string, time form and signature identifier a parser must decide on)
come from the x509_odd_seeds program of the normal build, when it is built.

Usage: fuzz/make_corpus.py            (from anywhere; rewrites fuzz/corpus)
       VEXA_BUILD=build               (where x509_odd_seeds is looked for)
"""
import os
import base64
import hashlib
import json
import pathlib
import shutil
import subprocess
import tempfile

FUZZ = pathlib.Path(__file__).resolve().parent
ROOT = FUZZ.parent
CORPUS = FUZZ / "corpus"
VECTORS = ROOT / "tests" / "fixtures" / "vectors"


def write(target, data):
    if isinstance(data, str):
        data = data.encode()
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


def pem_of(der, label="CERTIFICATE"):
    body = base64.b64encode(der).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return f"-----BEGIN {label}-----\n" + "\n".join(lines) + f"\n-----END {label}-----\n"


def der_of_pem(text):
    body = text.split("-----BEGIN CERTIFICATE-----", 1)[1].split("-----END CERTIFICATE-----", 1)[0]
    return base64.b64decode("".join(body.split()))


# ---- certificates ---------------------------------------------------------

def fixture_certificates():
    certs = {}
    for path in sorted((ROOT / "examples").glob("*.der")) + sorted((ROOT / "tests/fixtures/mldsa").glob("*.der")):
        certs[path.name] = path.read_bytes()
    for path in sorted(VECTORS.glob("lamps-*.crt")):
        certs[path.name] = der_of_pem(path.read_text())
    return certs


OPENSSL_CONFIG = """
[req]
distinguished_name = dn
prompt = no
[dn]
CN = VEXA Fuzz Seed
O = Example
[ca_pathlen]
basicConstraints = critical,CA:TRUE,pathlen:1
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ca_plain]
basicConstraints = CA:TRUE
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:example.test
[unknown_critical]
basicConstraints = critical,CA:TRUE
1.2.3.4.5 = critical,ASN1:UTF8String:unknown
"""

KEYS = {
    "rsa": ["-newkey", "rsa:2048"],
    "rsapss": ["-newkey", "rsa-pss", "-pkeyopt", "rsa_keygen_bits:2048", "-sigopt", "rsa_padding_mode:pss"],
    "p256": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "p384": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"],
    "ed25519": ["-newkey", "ed25519"],
}
DIGESTS = {"rsa": ["-sha256"], "rsapss": ["-sha384"], "p256": ["-sha256"], "p384": ["-sha384"], "ed25519": []}


def openssl_certificates():
    certs = {}
    if shutil.which("openssl") is None:
        return certs
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        (tmp / "openssl.cnf").write_text(OPENSSL_CONFIG)
        for key, args in KEYS.items():
            for ext in ["ca_pathlen", "ca_plain", "leaf", "unknown_critical", None]:
                out = tmp / f"{key}-{ext}.der"
                cmd = ["openssl", "req", "-x509", "-config", str(tmp / "openssl.cnf"), "-nodes",
                       "-keyout", str(tmp / "key.pem"), "-days", "3650", "-outform", "DER", "-out", str(out),
                       *args, *DIGESTS[key]]
                cmd += ["-extensions", ext] if ext else ["-set_serial", "1"]
                if subprocess.run(cmd, capture_output=True).returncode == 0:
                    certs[out.name] = out.read_bytes()
    return certs


CERTIFICATE_TARGETS = ["x509", "x509_der", "x509_differential"]


def odd_certificates():
    """The odd certificates, or none (with a note) when the program is not built."""
    program = pathlib.Path(os.environ.get("VEXA_BUILD", ROOT / "build")) / "x509_odd_seeds"
    if not program.exists():
        print(f"note: {program} is not built; the odd certificate seeds are left out")
        return []
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([str(program), tmp], check=True)
        return [path.read_bytes() for path in sorted(pathlib.Path(tmp).iterdir())]


def certificate_seeds(certs):
    for der in certs.values():
        for target in CERTIFICATE_TARGETS:
            write(target, der)
    for der in odd_certificates():
        write("x509_differential", der)
    # A few broken forms the strict walk must refuse: trailing byte, cut,
    # indefinite length, long-form length that is not minimal.
    sample = next(iter(certs.values()))
    for broken in [sample + b"\x00", sample[:-1], sample[: len(sample) // 2],
                   b"\x30\x80" + sample[4:] + b"\x00\x00",
                   b"\x30\x84" + len(sample[4:]).to_bytes(4, "big") + sample[4:]]:
        for target in CERTIFICATE_TARGETS:
            write(target, broken)


def catalog_certificate_seeds(certs):
    # One certificate as root under each profile and lifecycle, and the
    # fixture chains as root and intermediate.
    for der in certs.values():
        for flags in (0, 2, 4):
            write("catalog_certificates", bytes([flags]) + der)
    pairs = [("example-root-2025.der", "example-issuing-2025.der"),
             ("mldsa44-root.der", "mldsa65-intermediate.der"), ("mldsa87-root.der", "mldsa65-intermediate.der")]
    for root, intermediate in pairs:
        if root in certs and intermediate in certs:
            r = certs[root]
            for flags in (1, 3):
                write("catalog_certificates", bytes([flags]) + len(r).to_bytes(2, "big") + r + certs[intermediate])


def pem_seeds(certs):
    ders = list(certs.values())
    for der in ders:
        write("pem", pem_of(der))
    bundle = "".join(pem_of(d) for d in ders[:6])
    write("pem", bundle)
    write("pem", "# a trust bundle\n" + bundle.replace("\n", "\r\n"))
    first = pem_of(ders[0])
    write("pem", first.replace("-----\n", "-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: none\n  continued\n\n", 1))
    write("pem", first + "\n \t\n")
    write("pem", first.replace("-----BEGIN CERTIFICATE-----", "-----BEGIN TRUSTED CERTIFICATE-----")
          .replace("-----END CERTIFICATE-----", "-----END TRUSTED CERTIFICATE-----"))
    write("pem", first.replace("-----END CERTIFICATE-----", "-----END X509 CRL-----"))
    write("pem", first[:-30])
    write("pem", first.replace("=\n", "\n"))
    write("pem", pem_of(b"\x30\x03\x02\x01\x01", "X509 CRL") + first)
    write("pem", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n")


# ---- JSON documents --------------------------------------------------------

def json_variants(target, document):
    text = json.dumps(document, indent=2)
    write(target, text)
    write(target, json.dumps(document, separators=(",", ":")))
    write(target, text + "\n\n")
    write(target, text + "{}")  # trailing data
    write(target, text.replace('"schema"', '"SCHEMA"', 1))  # case-folded key
    write(target, text.replace("{", '{"schema": "x",', 1))  # repeated name
    write(target, text[: len(text) // 2])  # cut short
    for key in document:
        reduced = dict(document)
        reduced[key] = None
        write(target, json.dumps(reduced))
        del reduced[key]
        write(target, json.dumps(reduced))
    write(target, json.dumps({**document, "unknown": 1}))


def catalog_seeds():
    catalog = json.loads((ROOT / "examples/catalog.json").read_text())
    json_variants("json_catalog", catalog)
    for i, cert in enumerate(catalog["certificates"]):
        one = dict(catalog, certificates=[cert])
        write("json_catalog", json.dumps(one))
        write("json_catalog", json.dumps(dict(one, certificates=[dict(cert, profiles=None, extra=True)])))
    write("json_catalog", json.dumps(dict(catalog, issued_at="2025-01-01T00:00:00.123456789+14:00",
                                          expires_at="9999-12-31T23:59:59.999999999Z")))
    write("json_catalog", json.dumps(dict(catalog, version=9223372036854775807)))
    write("json_catalog", json.dumps(dict(catalog, version=1.5)))
    write("json_catalog", json.dumps(dict(catalog, catalog_id="\u00e9\ud83d\ude00\u0000")))
    write("json_catalog", "[" * 200 + "]" * 200)
    write("json_catalog", '{"certificates": [' + "[" * 50 + "]" * 50 + "]}")


def ledger_seeds():
    digest = "fbd537c84658070ac514b30964ff6ee675bd6188d3a8849cea49c7d14c2cdb31"
    catalog = "0" * 64
    entries = {}
    for state, role in [("added", "root"), ("add_prepared", "intermediate"), ("removed", "root"),
                        ("remove_prepared", "root")]:
        sha = hashlib.sha256(state.encode()).hexdigest() if state != "added" else digest
        entries[f"{role}:{sha}"] = {
            "sha256": sha, "role": role,
            "location": f"/usr/local/share/ca-certificates/vexa-managed-{sha}.crt",
            "catalog_sha256": catalog, "added_at": "2026-10-13T08:09:10.5Z", "state": state}
    ledger = {"schema": "VEXA.CertificateInstallerManagedState.v1", "scope": "system", "entries": entries}
    json_variants("json_ledger", ledger)
    write("json_ledger", json.dumps(dict(ledger, scope="user", entries={})))
    write("json_ledger", json.dumps(dict(ledger, entries=None)))
    first = next(iter(entries))
    offset_time = dict(entries[first], added_at="2026-10-13T10:09:10+02:00")
    write("json_ledger", json.dumps(dict(ledger, entries={first: offset_time})))


def receipt_seeds():
    digest = "fbd537c84658070ac514b30964ff6ee675bd6188d3a8849cea49c7d14c2cdb31"
    receipt = {
        "schema": "VEXA.CertificateInstallerReceipt.v1",
        "installer_version": "2026.10.13.3",
        "observed_at": "2026-10-13T08:09:10.123Z",
        "command": "install",
        "profile": "standard",
        "catalog_sha256": "0" * 64,
        "catalog_authority": "exact_sha256_pin",
        "store": {"platform": "linux", "scope": "system", "backend": "update-ca-certificates",
                  "trust_coverage": "system", "algorithm_support": "classical"},
        "status": "completed",
        "dry_run": False,
        "fallback_reason": "elevation_denied_or_unavailable",
        "actions": [{"id": "example-root-2025", "sha256": digest, "role": "root", "action": "add",
                     "reason": "missing", "location": "/usr/local/share/ca-certificates/x.crt", "result": "verified"}],
        "certificates": [{"id": "example-root-2025", "sha256": digest, "role": "root",
                          "public_key_algorithm": "ECDSA", "signature_algorithm": "ECDSA-SHA384",
                          "not_after": "2095-01-01T00:00:00Z", "cryptographic_issuer_verified": True,
                          "native_signature_support": "supported", "present": True, "installer_managed": True,
                          "effective_consumer_trust": "trusted"}],
        "unrecognized_legacy_ca_candidates": [{"sha256": digest, "observed_role": "root",
                                               "subject_common_name": "VEXA Legacy",
                                               "not_after": "2030-01-01T00:00:00Z",
                                               "action": "preserve", "reason": "not_in_catalog"}],
        "unrelated_entries_preserved": True,
        "error": "",
    }
    json_variants("json_receipt", receipt)
    write("json_receipt", json.dumps(dict(receipt, status="failed", error="LOCK_HELD: \"x\"\n\\u0000",
                                          actions=[], certificates=None)))


# ---- time text, options, ML-DSA --------------------------------------------

TIMES = [
    "2026-10-13T08:09:10Z", "2026-10-13T08:09:10.5Z", "2026-10-13T08:09:10.123456789Z",
    "2026-10-13T08:09:10.1234567891234Z", "2026-10-13T08:09:10+02:00", "2026-10-13T08:09:10-23:59",
    "0001-01-01T00:00:00Z", "0001-01-01T00:00:00-01:00", "9999-12-31T23:59:59.999999999Z",
    "9999-12-31T23:59:59+01:00", "2024-02-29T00:00:00Z", "2023-02-29T00:00:00Z", "2026-12-31T23:59:60Z",
    "2026-10-13t08:09:10z", "2026-10-13 08:09:10Z", "2026-10-13T08:09:10", "2026-13-01T00:00:00Z",
    "2026-10-13T24:00:00Z", "2026-10-13T08:09:10.Z", "2026-10-13T08:09:10+24:00", "+2026-10-13T08:09:10Z",
]

OPTIONS = [
    ["verify"], ["status", "--catalog", "examples/catalog.json", "--catalog-sha256", "0" * 64],
    ["install", "--scope=user", "--profile=pqc", "--dry-run", "--receipt", "out.json"],
    ["cleanup", "-scope", "system", "--no-elevate", "--elevated-child", "--transport-receipt", "/tmp/r.json"],
    ["plan", "--catalog-signature", "sig.bin", "--catalog-public-key", "ab" * 32],
    ["install", "--dry-run=false", "--", "extra"], ["install", "-h"], ["verify", "--help"],
    ["plan", "--catalog"], ["verify", "--unknown"], ["status", "---catalog", "x"],
    ["verify", "--catalog=", "--receipt=../a/./b//c"], ["bogus"], [""], ["verify", "-dry-run=1"],
]


def mldsa_seeds():
    sets = {"44": 0, "65": 1, "87": 2}
    for name, index in sets.items():
        data = json.loads((VECTORS / f"wycheproof-mldsa_{name}_verify_test.json").read_text())
        chosen = []
        for group in data["testGroups"]:
            for test in group["tests"]:
                chosen.append((group["publicKey"], test))
        # Every valid case up to a dozen and every distinct comment among the invalid ones.
        seen = set()
        picked = [c for c in chosen if c[1]["result"] == "valid"][:8]
        for c in chosen:
            if c[1]["result"] != "valid" and c[1]["comment"] not in seen and len(picked) < 24:
                seen.add(c[1]["comment"])
                picked.append(c)
        for public_key, test in picked:
            ctx = bytes.fromhex(test.get("ctx", ""))
            body = bytes.fromhex(public_key) + bytes.fromhex(test["sig"]) + ctx + bytes.fromhex(test["msg"])
            write("mldsa", bytes([index, len(ctx) & 0xFF]) + body)


def dictionary_free_seeds():
    for t in TIMES:
        write("time", t)
    for argv in OPTIONS:
        write("options", "\0".join(argv))


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)
    certs = fixture_certificates()
    certs.update(openssl_certificates())
    certificate_seeds(certs)
    catalog_certificate_seeds(certs)
    pem_seeds(certs)
    catalog_seeds()
    ledger_seeds()
    receipt_seeds()
    dictionary_free_seeds()
    mldsa_seeds()
    for folder in sorted(CORPUS.iterdir()):
        files = list(folder.iterdir())
        print(f"{folder.name}: {len(files)} files, {sum(f.stat().st_size for f in files)} bytes")


if __name__ == "__main__":
    main()
