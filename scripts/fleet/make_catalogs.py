#!/usr/bin/python3
"""Writes the catalog versions that the fleet test rolls out.

    make_catalogs.py OUT_DIR

OUT_DIR/v1: root "fleet-root-a" with the intermediate "fleet-issuing-a" under it,
and the root "fleet-root-old"; all active.
OUT_DIR/v2: the same certificates, plus the new active root "fleet-root-b"; the
root "fleet-root-old" is retired and may be cleaned up.
OUT_DIR/v3: v2 plus the new active root "fleet-root-c".
OUT_DIR/v4: v3 with "fleet-root-c" retired and allowed to be cleaned up.

Each directory holds catalog.json and the DER files; OUT_DIR/vN.sha256 holds
the pin of vN.
Keys are thrown away; every run makes new certificates. Needs Debian's
python3-cryptography.
"""
import datetime
import hashlib
import json
import pathlib
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

NOT_BEFORE = datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc)
NOT_AFTER = datetime.datetime(2095, 1, 1, tzinfo=datetime.timezone.utc)


def name(common_name):
    return x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "VEXA Fleet Test"),
        x509.NameAttribute(NameOID.COMMON_NAME, common_name),
    ])


def ca(subject_cn, key, issuer_cn=None, issuer_key=None, path_length=None):
    builder = (
        x509.CertificateBuilder()
        .subject_name(name(subject_cn))
        .issuer_name(name(issuer_cn or subject_cn))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(NOT_BEFORE)
        .not_valid_after(NOT_AFTER)
        .add_extension(x509.BasicConstraints(ca=True, path_length=path_length), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
    )
    return builder.sign(issuer_key or key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)


def write_catalog(directory, version, entries):
    directory.mkdir(parents=True, exist_ok=True)
    certificates = []
    for cid, role, issuer, lifecycle, cleanup, der in entries:
        (directory / f"{cid}.der").write_bytes(der)
        entry = {
            "id": cid, "file": f"{cid}.der", "sha256": hashlib.sha256(der).hexdigest(),
            "role": role, "issuer_id": issuer, "profiles": ["standard"], "lifecycle": lifecycle,
        }
        if cleanup:
            entry["cleanup_allowed"] = True
        certificates.append(entry)
    document = {
        "schema": "VEXA.CertificateCatalog.v1", "catalog_id": "vexa-fleet-test", "version": version,
        "issued_at": "2025-01-01T00:00:00Z", "expires_at": "2095-01-01T00:00:00Z",
        "certificates": certificates,
    }
    data = (json.dumps(document, indent=2) + "\n").encode()
    (directory / "catalog.json").write_bytes(data)
    directory.with_suffix(".sha256").write_text(hashlib.sha256(data).hexdigest() + "\n")


def main():
    out = pathlib.Path(sys.argv[1])
    key_a, key_i, key_old, key_b, key_c = (ec.generate_private_key(ec.SECP256R1()) for _ in range(5))
    root_a = ca("VEXA Fleet Root A", key_a, path_length=1)
    issuing_a = ca("VEXA Fleet Issuing A", key_i, "VEXA Fleet Root A", key_a, path_length=0)
    root_old = ca("VEXA Fleet Root Old", key_old)
    root_b = ca("VEXA Fleet Root B", key_b)
    root_c = ca("VEXA Fleet Root C", key_c)
    write_catalog(out / "v1", 1, [
        ("fleet-root-a", "root", "fleet-root-a", "active", False, root_a),
        ("fleet-issuing-a", "intermediate", "fleet-root-a", "active", False, issuing_a),
        ("fleet-root-old", "root", "fleet-root-old", "active", False, root_old),
    ])
    v2 = [
        ("fleet-root-a", "root", "fleet-root-a", "active", False, root_a),
        ("fleet-issuing-a", "intermediate", "fleet-root-a", "active", False, issuing_a),
        ("fleet-root-old", "root", "fleet-root-old", "retired", True, root_old),
        ("fleet-root-b", "root", "fleet-root-b", "active", False, root_b),
    ]
    write_catalog(out / "v2", 2, v2)
    write_catalog(out / "v3", 3, v2 + [("fleet-root-c", "root", "fleet-root-c", "active", False, root_c)])
    write_catalog(out / "v4", 4, v2 + [("fleet-root-c", "root", "fleet-root-c", "retired", True, root_c)])


if __name__ == "__main__":
    main()
