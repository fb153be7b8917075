#!/usr/bin/python3
"""Validates JSON documents against one of the schemas under schemas/.

usage: validate_json.py SCHEMA DOCUMENT...

Exit status 0 when every document is valid, 1 when any is not (each problem
is printed as "DOCUMENT: PATH: MESSAGE"), 2 when a file cannot be read.
Needs Debian's python3-jsonschema (draft 2020-12).
"""
import json
import sys

import jsonschema


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        print(f"{path}: {e}", file=sys.stderr)
        sys.exit(2)


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    schema = load(argv[1])
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    invalid = False
    for path in argv[2:]:
        for error in sorted(validator.iter_errors(load(path)), key=lambda e: list(e.absolute_path)):
            where = "/".join(str(p) for p in error.absolute_path) or "(document)"
            print(f"{path}: {where}: {error.message}")
            invalid = True
    return 1 if invalid else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
