#!/usr/bin/env python3
"""Builds the example catalog that `make demo` runs against.

Run from anywhere: python3 examples/make_catalog.py
Needs python3 with the `cryptography` package. Writes catalog.json and the
DER certificate files beside this script; keys are thrown away, so every run
makes new certificates (and a new catalog digest). The certificates are valid
from 2025-01-01 to 2095-01-01 and the catalog until 2095-01-01.
"""
import datetime
import hashlib
import json
import pathlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.x509.oid import NameOID

HERE = pathlib.Path(__file__).resolve().parent
NOT_BEFORE = datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc)
NOT_AFTER = datetime.datetime(2095, 1, 1, tzinfo=datetime.timezone.utc)


def name(common_name):
    return x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "VEXA Example"),
        x509.NameAttribute(NameOID.COMMON_NAME, common_name),
    ])


def ca_certificate(subject_cn, key, issuer_cn=None, issuer_key=None, path_length=None):
    issuer_cn = issuer_cn or subject_cn
    issuer_key = issuer_key or key
    algorithm = None if isinstance(issuer_key, ed25519.Ed25519PrivateKey) else hashes.SHA256()
    builder = (
        x509.CertificateBuilder()
        .subject_name(name(subject_cn))
        .issuer_name(name(issuer_cn))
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
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    )
    return builder.sign(issuer_key, algorithm).public_bytes(serialization.Encoding.DER)


def main():
    root_key = rsa.generate_private_key(public_exponent=65537, key_size=3072)
    issuing_key = ec.generate_private_key(ec.SECP384R1())
    legacy_key = ed25519.Ed25519PrivateKey.generate()
    retired_key = ec.generate_private_key(ec.SECP256R1())

    certificates = [
        ("example-root-2025", "root", "example-root-2025", ["standard"], "active", False,
         ca_certificate("VEXA Example Root 2025", root_key, path_length=1)),
        ("example-issuing-2025", "intermediate", "example-root-2025", ["standard"], "active", False,
         ca_certificate("VEXA Example Issuing CA 2025", issuing_key, "VEXA Example Root 2025", root_key,
                        path_length=0)),
        ("example-legacy-ed25519", "root", "example-legacy-ed25519", ["standard"], "retained_legacy",
         False, ca_certificate("VEXA Example Legacy Root", legacy_key)),
        ("example-retired-2019", "root", "example-retired-2019", ["standard"], "retired", True,
         ca_certificate("VEXA Example Retired Root 2019", retired_key)),
    ]

    entries = []
    for cid, role, issuer, profiles, lifecycle, cleanup, der in certificates:
        file_name = f"{cid}.der"
        (HERE / file_name).write_bytes(der)
        entry = {
            "id": cid, "file": file_name, "sha256": hashlib.sha256(der).hexdigest(), "role": role,
            "issuer_id": issuer, "profiles": profiles, "lifecycle": lifecycle,
        }
        if cleanup:
            entry["cleanup_allowed"] = True
        entries.append(entry)

    catalog = {
        "schema": "VEXA.CertificateCatalog.v1",
        "catalog_id": "vexa-example",
        "version": 1,
        "issued_at": "2025-01-01T00:00:00Z",
        "expires_at": "2095-01-01T00:00:00Z",
        "certificates": entries,
    }
    (HERE / "catalog.json").write_text(json.dumps(catalog, indent=2) + "\n")
    print(hashlib.sha256((HERE / "catalog.json").read_bytes()).hexdigest())


if __name__ == "__main__":
    main()
