#!/usr/bin/python3
"""Checks of the fleet test: play recaps, collected receipts and probe reports, host trust bundles.

Each subcommand prints what it found and exits 1 with a reason when a check fails.
"""
import argparse
import base64
import json
import pathlib
import re
import sys


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def recap(args):
    """PLAY RECAP of an ansible-playbook log: every host ran, changed and failed as expected,
    and the hosts that a stopped rollout never reached did not run at all."""
    text = pathlib.Path(args.log).read_text()
    rows = dict(
        (m.group(1), {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(2))})
        for m in re.finditer(r"^(\S+)\s+:\s+(ok=.*)$", text.split("PLAY RECAP")[-1], re.M)
    )
    for host in args.hosts:
        row = rows.get(host)
        if row is None:
            fail(f"{args.log}: {host} missing from the play recap")
        failed = host in args.failed
        if bool(row["failed"]) != failed or row["unreachable"]:
            fail(f"{args.log}: {host} failed={row['failed']} unreachable={row['unreachable']}, "
                 f"expected failed={int(failed)}")
        if args.changed == "none" and row["changed"]:
            fail(f"{args.log}: {host} reports changed={row['changed']}, expected every task ok")
        if args.changed == "some" and not failed and not row["changed"]:
            fail(f"{args.log}: {host} reports no change, expected some")
    for host in args.absent:
        if host in rows:
            fail(f"{args.log}: {host} ran ({rows[host]}), expected the rollout to stop before it")
    for code in args.expect_text:
        if code not in text:
            fail(f"{args.log}: {code!r} not in the play's output")
    print(f"recap ok: {rows}")


def receipts(args):
    """The one run folder under ROOT: a receipt per host and a summary that agree; the
    hosts never reached have neither a receipt nor a row other than "not_reached"."""
    folder = run_folder(args.root)
    rows = json.loads((folder / "summary.json").read_text())
    summary = {row["host"]: row for row in rows}
    errors = dict(item.split("=", 1) for item in args.error)
    every = sorted(args.hosts + args.not_reached + args.checked_apart)
    if sorted(summary) != every or len(rows) != len(summary):
        fail(f"{folder}/summary.json: rows for {sorted(summary)}, expected {every}")
    for host in args.not_reached:
        row = summary[host]
        if row["status"] != "not_reached" or row["receipt"] or row["added"] or row["removed"] or row["error"]:
            fail(f"{folder}/summary.json: {host} row {row}, expected not_reached and nothing else")
        if list(folder.glob(f"{host}_*")):
            fail(f"{folder}: a receipt of {host}, which the rollout never reached")
    for host in args.hosts:
        files = sorted(f for f in folder.glob(f"{host}_*.json") if not f.name.endswith(".probe.json"))
        if len(files) != 1:
            fail(f"{folder}: expected one receipt of {host}, found {files}")
        receipt = json.loads(files[0].read_text())
        if receipt.get("schema") != "VEXA.CertificateInstallerReceipt.v1":
            fail(f"{files[0]}: not a receipt")
        row = summary.get(host)
        if row is None:
            fail(f"{folder}/summary.json: no row for {host}")
        if host in errors:
            want_status, want_added, want_removed = "failed", [], []
            if errors[host] not in receipt.get("error", "") or errors[host] not in row["error"]:
                fail(f"{host}: error {receipt.get('error')!r} / {row['error']!r}, expected {errors[host]}")
        else:
            want_status, want_added, want_removed = args.status, args.added, args.removed
            if "error" in receipt or row["error"]:
                fail(f"{host}: unexpected error {receipt.get('error')!r} / {row['error']!r}")
        acted = {"add": [], "remove": []}
        for action in receipt["actions"] or []:
            done = action.get("result") == "verified" or receipt["status"] == "planned"
            if action["action"] in acted and done:
                acted[action["action"]].append(action["id"])
        got = (receipt["status"], sorted(acted["add"]), sorted(acted["remove"]))
        want = (want_status, sorted(want_added), sorted(want_removed))
        if got != want:
            fail(f"{files[0]}: status, added, removed = {got}, expected {want}")
        if (row["status"], sorted(row["added"]), sorted(row["removed"])) != want:
            fail(f"{folder}/summary.json: {host} row {row}, expected {want}")
        if row["receipt"] != files[0].name:
            fail(f"{folder}/summary.json: {host} names receipt {row['receipt']!r}, the file is {files[0].name}")
        if args.user and (row["user"], row["elevated"]) != (args.user, args.elevated == "yes"):
            fail(f"{folder}/summary.json: {host} ran as {row['user']!r} elevated={row['elevated']}, "
                 f"expected {args.user!r} elevated={args.elevated == 'yes'}")
    print(f"receipts ok: {folder.name}: " + ", ".join(f"{h}={summary[h]['status']}" for h in args.hosts))


def run_folder(root):
    folders = [p for p in pathlib.Path(root).iterdir() if p.is_dir()]
    if len(folders) != 1:
        fail(f"{root}: expected one run folder, found {folders}")
    return folders[0]


def probe(args):
    """The probe reports collected under ROOT: each host read the given consumers' stores,
    its stale findings are exactly the expected ones, and summary.json and the play's
    summary lines count them."""
    folder = run_folder(args.root)
    summary = {row["host"]: row for row in json.loads((folder / "summary.json").read_text())}
    log = pathlib.Path(args.log).read_text()
    expected = {}
    for item in args.stale:
        host, _, rest = item.partition("=")
        consumer, _, certificate = rest.partition(":")
        expected.setdefault(host, set()).add((consumer, certificate))
    for host in args.hosts:
        files = sorted(folder.glob(f"{host}_*.probe.json"))
        if len(files) != 1:
            fail(f"{folder}: expected one probe report of {host}, found {files}")
        report = json.loads(files[0].read_text())
        if report.get("schema") != "VEXA.ConsumerTrustReport.v1":
            fail(f"{files[0]}: not a probe report")
        for consumer in args.read:
            states = [s["state"] for s in report["stores"] if s["consumer"] == consumer]
            if "read" not in states:
                fail(f"{files[0]}: no {consumer} store read (states {states})")
        stale = [f for f in report["findings"] if f["kind"] == "stale"]
        got = {(f["consumer"], f["certificate_id"]) for f in stale}
        want = expected.get(host, set())
        if got != want or len(stale) != len(want):
            found = [(f['store'], f['certificate_id']) for f in stale]
            fail(f"{files[0]}: stale findings {found}, expected {sorted(want)}")
        for finding in stale:
            if args.remedy_has not in finding["remedy"]:
                fail(f"{files[0]}: remedy {finding['remedy']!r} does not name {args.remedy_has!r}")
        counted = summary.get(host, {}).get("findings", {}).get("stale")
        if counted != len(stale):
            fail(f"{folder}/summary.json: {host} counts stale={counted}, the report has {len(stale)}")
        line = re.search(rf'"{re.escape(host)}: status=\S+ added=\d+ removed=\d+ stale=(\d+) lagging=', log)
        if line is None or int(line.group(1)) != len(stale):
            fail(f"{args.log}: the summary line of {host} does not count stale={len(stale)}")
    print(f"probe ok: {folder.name}: " + ", ".join(f"{h} stale={summary[h]['findings']['stale']}" for h in args.hosts))


def follow(args):
    """The follow play: each host of --following has Firefox following (its policy file
    loads the p11-kit trust module), and its summary row and kept follow receipt say so;
    every other host has no Firefox policy file and an empty "following"."""
    folder = run_folder(args.root)
    summary = {row["host"]: row for row in json.loads((folder / "summary.json").read_text())}
    policy_path = "/etc/firefox/policies/policies.json"
    for host in args.hosts:
        row = summary.get(host)
        if row is None:
            fail(f"{folder}/summary.json: no row for {host}")
        policy = pathlib.Path(args.host_roots) / host / "root" / policy_path.lstrip("/")
        kept = list(folder.glob(f"{host}_*.follow.json"))
        if host not in args.following:
            if policy.exists() or row.get("following") or kept:
                fail(f"{host}: follows ({row.get('following')}, policy file {policy.exists()}), expected not")
            continue
        if row.get("following") != [{"consumer": "firefox", "path": policy_path}]:
            fail(f"{folder}/summary.json: {host} following={row.get('following')}, expected Firefox by {policy_path}")
        devices = json.loads(policy.read_text()).get("policies", {}).get("SecurityDevices", {}).get("Add", {})
        if not any(str(library).endswith("/p11-kit-trust.so") for library in devices.values()):
            fail(f"{policy}: SecurityDevices.Add {devices}, expected the p11-kit trust module")
        receipt = json.loads(kept[0].read_text()) if len(kept) == 1 else {}
        if receipt.get("status") != "succeeded" or not receipt.get("whole_system_store"):
            fail(f"{folder}: follow receipt of {host} {receipt or kept}, expected one that succeeded "
                 "with the whole system store")
    print(f"follow ok: {folder.name}: " + ", ".join(f"{h}={summary[h]['following']}" for h in args.hosts))


def pem_body(der_path):
    return base64.b64encode(pathlib.Path(der_path).read_bytes()).decode()


def bundle(args):
    """A host's regenerated trust bundle holds (or lacks) the given DER certificates."""
    text = re.sub(r"\s", "", pathlib.Path(args.bundle).read_text())
    for der in args.has:
        if pem_body(der) not in text:
            fail(f"{args.bundle}: lacks {der}")
    for der in args.lacks:
        if pem_body(der) in text:
            fail(f"{args.bundle}: still holds {der}")
    print(f"bundle ok: {args.bundle}")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(required=True)
    p = sub.add_parser("recap")
    p.add_argument("log")
    p.add_argument("--hosts", nargs="+", required=True)
    p.add_argument("--failed", nargs="*", default=[])
    p.add_argument("--changed", choices=["none", "some", "any"], default="any")
    p.add_argument("--expect-text", nargs="*", default=[])
    p.add_argument("--absent", nargs="*", default=[], help="hosts that must not appear in the recap")
    p.set_defaults(run=recap)
    p = sub.add_parser("receipts")
    p.add_argument("root")
    p.add_argument("--hosts", nargs="+", required=True)
    p.add_argument("--status", required=True)
    p.add_argument("--added", nargs="*", default=[])
    p.add_argument("--removed", nargs="*", default=[])
    p.add_argument("--error", nargs="*", default=[], help="HOST=CODE for hosts that must fail")
    p.add_argument("--not-reached", nargs="*", default=[], help="hosts the rollout must never have reached")
    p.add_argument("--checked-apart", nargs="*", default=[],
                   help="hosts of the same run whose receipts another call checks")
    p.add_argument("--user", default="", help="the user every host's installer ran as")
    p.add_argument("--elevated", choices=["yes", "no"], default="no",
                   help="with --user: whether the installer elevated itself through sudo")
    p.set_defaults(run=receipts)
    p = sub.add_parser("probe")
    p.add_argument("root")
    p.add_argument("log")
    p.add_argument("--hosts", nargs="+", required=True)
    p.add_argument("--read", nargs="*", default=[], help="consumers whose store every host must have read")
    p.add_argument("--stale", nargs="*", default=[], help="HOST=CONSUMER:CERTIFICATE_ID, the only stale findings")
    p.add_argument("--remedy-has", default="", help="text every stale finding's remedy holds")
    p.set_defaults(run=probe)
    p = sub.add_parser("follow")
    p.add_argument("root")
    p.add_argument("--hosts", nargs="+", required=True)
    p.add_argument("--host-roots", required=True, help="the folder of the hosts' trees (HOST/root under it)")
    p.add_argument("--following", nargs="*", default=[], help="the hosts whose Firefox must follow")
    p.set_defaults(run=follow)
    p = sub.add_parser("bundle")
    p.add_argument("bundle")
    p.add_argument("--has", nargs="*", default=[])
    p.add_argument("--lacks", nargs="*", default=[])
    p.set_defaults(run=bundle)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
