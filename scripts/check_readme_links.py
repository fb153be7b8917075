#!/usr/bin/env python3
"""Checks the links of a Markdown file (by default the README).

    scripts/check_readme_links.py [FILE]

Fails (exit status 1, one line per fault) when
- a link `](#anchor)` names no heading of the file, by the anchor GitHub gives
  each heading;
- a relative link `](path)` names a file or folder that does not exist;
- the file has no heading "Contents", or a `##` or `###` heading is missing
  from the list under it, so the table of contents cannot fall behind the
  text.
Headings and links inside fenced code blocks and code spans do not count.
"""

import os
import re
import sys

HEADING = re.compile(r"^(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
FENCE = re.compile(r"^[ \t]{0,3}(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
LINK = re.compile(r"\]\(([^()\s]*)\)")
TEXT_LINK = re.compile(r"\[([^\]]*)\]\([^)]*\)")
EMPHASIS = re.compile(r"(?<!\w)_(.+?)_(?!\w)")
CONTENTS = "Contents"


def anchor(title):
    """The anchor GitHub gives a heading: its text as rendered, in lower
    case, without punctuation, each space a hyphen."""
    text = TEXT_LINK.sub(r"\1", title)
    # Underscores mark emphasis outside code spans only.
    parts, end = [], 0
    for span in CODE_SPAN.finditer(text):
        parts += [EMPHASIS.sub(r"\1", text[end:span.start()]), span.group(2)]
        end = span.end()
    text = "".join(parts) + EMPHASIS.sub(r"\1", text[end:])
    text = re.sub(r"[^\w\- ]", "", text.strip().lower())
    return text.replace(" ", "-")


def read_lines(path):
    """(line number, text) of every line outside fenced code blocks."""
    fence = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            opened = FENCE.match(line)
            if fence is not None:
                if opened and opened.group(1) == fence:
                    fence = None
                continue
            if opened:
                fence = opened.group(1)
                continue
            yield number, line


def check(path):
    headings = []  # (line, level, title, anchor)
    links = []  # (line, target, inside the contents)
    seen = {}
    section = None
    for number, line in read_lines(path):
        match = HEADING.match(line)
        if match:
            level, title = len(match.group(1)), match.group(2)
            slug = anchor(title)
            count = seen.get(slug, 0)
            seen[slug] = count + 1
            if count:
                slug = "%s-%d" % (slug, count)
            headings.append((number, level, title, slug))
            section = title
            continue
        for target in LINK.findall(CODE_SPAN.sub("", line)):
            links.append((number, target, section == CONTENTS))

    faults = []
    anchors = {slug for _, _, _, slug in headings}
    listed = set()
    here = os.path.dirname(os.path.abspath(path))
    for number, target, in_contents in links:
        if target.startswith("#"):
            if target[1:] not in anchors:
                faults.append("%s:%d: no heading for %s"
                              % (path, number, target))
            elif in_contents:
                listed.add(target[1:])
        elif target and not re.match(r"^[a-z][a-z0-9+.-]*:", target):
            file = target.split("#", 1)[0]
            if file and not os.path.exists(os.path.join(here, file)):
                faults.append("%s:%d: no file %s" % (path, number, file))
    if not any(title == CONTENTS for _, _, title, _ in headings):
        faults.append('%s: no heading "%s"' % (path, CONTENTS))
    for number, level, title, slug in headings:
        if level in (2, 3) and title != CONTENTS and slug not in listed:
            faults.append('%s:%d: heading "%s" (#%s) is not in the contents'
                          % (path, number, title, slug))
    return faults


def main(argv):
    if len(argv) > 2:
        print("usage: check_readme_links.py [FILE]", file=sys.stderr)
        return 2
    path = argv[1] if len(argv) == 2 else os.path.normpath(os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "README.md"))
    try:
        faults = check(path)
    except OSError as error:
        print("check_readme_links.py: %s" % error, file=sys.stderr)
        return 2
    for fault in faults:
        print(fault)
    if faults:
        print("%s: %d fault(s)" % (path, len(faults)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
