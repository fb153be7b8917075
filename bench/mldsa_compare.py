#!/usr/bin/env python3
"""Times OpenSSL's ML-DSA verifier, as python3's `cryptography` (48 or later) wraps it,
on the inputs that bench/mldsa_bench.cpp uses: the signature of each IETF LAMPS example
certificate over its TBSCertificate, empty context. Given the path of the built
mldsa_bench, it runs that too and prints both side by side with their ratio.

    python3 bench/mldsa_compare.py [BUILD_DIR/bench/mldsa_bench]

Both figures are CPU time per verification, so that other load on the machine
disturbs them as little as it can.
"""

import json
import os
import subprocess
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import mldsa

VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "vectors")
PUBLIC_KEY_TYPES = {
    "ML-DSA-44": mldsa.MLDSA44PublicKey,
    "ML-DSA-65": mldsa.MLDSA65PublicKey,
    "ML-DSA-87": mldsa.MLDSA87PublicKey,
}
MIN_SECONDS = 1.0


def signed_parts(name):
    with open(os.path.join(VECTORS, f"lamps-{name}.crt"), "rb") as file:
        certificate = x509.load_pem_x509_certificate(file.read())
    key = certificate.public_key()
    if not isinstance(key, PUBLIC_KEY_TYPES[name]):
        raise SystemExit(f"{name}: unexpected key type {type(key).__name__}")
    return key, certificate.tbs_certificate_bytes, certificate.signature


def openssl_ns_per_verify(name):
    key, tbs, signature = signed_parts(name)
    key.verify(signature, tbs)  # raises if it does not verify
    iterations = 0
    batch = 100
    start = time.process_time()
    while True:
        for _ in range(batch):
            key.verify(signature, tbs)
        iterations += batch
        elapsed = time.process_time() - start
        if elapsed >= MIN_SECONDS:
            return elapsed * 1e9 / iterations


def ours_ns_per_verify(bench):
    output = subprocess.run(
        [bench, "--benchmark_format=json", f"--benchmark_min_time={MIN_SECONDS}"],
        check=True, capture_output=True, text=True).stdout
    results = {}
    for entry in json.loads(output)["benchmarks"]:
        name = entry["name"].split("/", 1)[1]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[entry["time_unit"]]
        results[name] = entry["cpu_time"] * scale
    return results


def main(argv):
    ours = ours_ns_per_verify(argv[1]) if len(argv) > 1 else {}
    print(f"{'parameter set':<14}{'OpenSSL (us)':>14}{'ours (us)':>12}{'ours/OpenSSL':>14}")
    for name in PUBLIC_KEY_TYPES:
        theirs = openssl_ns_per_verify(name)
        line = f"{name:<14}{theirs / 1e3:>14.1f}"
        if name in ours:
            line += f"{ours[name] / 1e3:>12.1f}{ours[name] / theirs:>14.2f}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
