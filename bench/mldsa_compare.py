#!/usr/bin/env python3
"""Times OpenSSL's ML-DSA verifier, as python3's `cryptography` (48 or later) wraps it,
on the inputs that bench/mldsa_bench.cpp uses: the signature of each IETF LAMPS example
certificate over its TBSCertificate, empty context. Given the path of the built
mldsa_bench, it runs that too and prints both side by side with their ratio.

    python3 bench/mldsa_compare.py [BUILD_DIR/bench/mldsa_bench] [ROUNDS]

OpenSSL is timed twice: verifying with a key loaded once ("verify"), and loading the
key from its raw bytes before each verification ("key + verify"). The installer's
verifier always decodes the key and hashes it (tr = H(pk)) as part of each
verification, so "key + verify" is the like-for-like figure and "verify" the strictest.

Every figure is CPU time per verification, so that other load on the machine disturbs
them as little as it can, and the programs are timed in turn for ROUNDS rounds
(default 5, the first of each pair alternating): the table shows the medians of each
and the median of the per-round ratios.
"""

import json
import os
import statistics
import subprocess
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import mldsa

VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "vectors")
PUBLIC_KEY_TYPES = {
    "ML-DSA-44": mldsa.MLDSA44PublicKey,
    "ML-DSA-65": mldsa.MLDSA65PublicKey,
    "ML-DSA-87": mldsa.MLDSA87PublicKey,
}
SECONDS_PER_ROUND = 0.5


def signed_parts(name):
    with open(os.path.join(VECTORS, f"lamps-{name}.crt"), "rb") as file:
        certificate = x509.load_pem_x509_certificate(file.read())
    key = certificate.public_key()
    if not isinstance(key, PUBLIC_KEY_TYPES[name]):
        raise SystemExit(f"{name}: unexpected key type {type(key).__name__}")
    return key, certificate.tbs_certificate_bytes, certificate.signature


def cpu_ns_per_call(call):
    call()  # raises if the signature does not verify
    iterations = 0
    batch = 100
    start = time.process_time()
    while True:
        for _ in range(batch):
            call()
        iterations += batch
        elapsed = time.process_time() - start
        if elapsed >= SECONDS_PER_ROUND:
            return elapsed * 1e9 / iterations


def openssl_ns_per_verify(name):
    key, tbs, signature = signed_parts(name)
    raw = key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    key_type = PUBLIC_KEY_TYPES[name]
    verify_only = cpu_ns_per_call(lambda: key.verify(signature, tbs))
    with_key = cpu_ns_per_call(lambda: key_type.from_public_bytes(raw).verify(signature, tbs))
    return verify_only, with_key


def ours_ns_per_verify(bench):
    output = subprocess.run(
        [bench, "--benchmark_format=json", f"--benchmark_min_time={SECONDS_PER_ROUND}"],
        check=True, capture_output=True, text=True).stdout
    results = {}
    for entry in json.loads(output)["benchmarks"]:
        name = entry["name"].split("/", 1)[1]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[entry["time_unit"]]
        results[name] = entry["cpu_time"] * scale
    missing = set(PUBLIC_KEY_TYPES) - set(results)
    if missing:
        raise SystemExit(f"{bench} reported no figure for {', '.join(sorted(missing))}")
    return results


def main(argv):
    bench = argv[1] if len(argv) > 1 else None
    rounds = int(argv[2]) if len(argv) > 2 else 5
    theirs = {name: [] for name in PUBLIC_KEY_TYPES}
    ours = {name: [] for name in PUBLIC_KEY_TYPES}
    for round_index in range(rounds):
        if bench and round_index % 2 == 0:
            for name, value in ours_ns_per_verify(bench).items():
                ours[name].append(value)
        for name in PUBLIC_KEY_TYPES:
            theirs[name].append(openssl_ns_per_verify(name))
        if bench and round_index % 2 == 1:
            for name, value in ours_ns_per_verify(bench).items():
                ours[name].append(value)

    header = f"{'parameter set':<14}{'OpenSSL verify':>16}{'key + verify':>14}"
    if bench:
        header += f"{'ours':>10}{'ours/verify':>13}{'ours/key+verify':>17}"
    print(f"CPU us per verification, medians of {rounds} rounds")
    print(header)
    for name in PUBLIC_KEY_TYPES:
        verify_only = statistics.median(v for v, _ in theirs[name])
        with_key = statistics.median(k for _, k in theirs[name])
        line = f"{name:<14}{verify_only / 1e3:>16.1f}{with_key / 1e3:>14.1f}"
        if bench:
            mine = ours[name]
            ratio_verify = statistics.median(m / t[0] for m, t in zip(mine, theirs[name]))
            ratio_key = statistics.median(m / t[1] for m, t in zip(mine, theirs[name]))
            line += f"{statistics.median(mine) / 1e3:>10.1f}{ratio_verify:>13.2f}{ratio_key:>17.2f}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
