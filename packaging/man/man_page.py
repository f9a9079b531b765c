#!/usr/bin/env python3
"""Writes a manual page from a program's own help text, so that the two never
drift apart: the template's hand-written sections (what the help has no room
for: files, elevation, see also) around the help turned into troff.

    man_page.py PROGRAM HELP-OPTION TEMPLATE OUTPUT VERSION

The help's shape, as both tools write it: a "Usage:" block; paragraphs; lists,
each under a heading line ending in ":" or straight after a paragraph, whose
items are "TERM  description" with deeper-indented continuation lines; an
"Exit status:" paragraph. A line that fits none of these stops the build,
since it would be missing from the page.
"""
import re
import subprocess
import sys

TERM = re.compile(
    r'^( *)(--?[A-Za-z][-A-Za-z]*(?:, --[a-z][-a-z]*)?(?: (?:"[A-Z]+"|[A-Z][A-Z_]*))?|[A-Za-z0-9]+)'
    r'(?: +(.*))?$')


def fail(message):
    sys.exit(f"man_page.py: {message}")


def roff(text):
    text = text.replace("\\", "\\e")
    return "\\&" + text if text[:1] in (".", "'") else text


def roff_term(text):
    return "\\fB" + roff(text).replace("-", "\\-") + "\\fR"


def list_items(block):
    out = []
    item_indent = len(block[0]) - len(block[0].lstrip(" "))
    for line in block:
        indent = len(line) - len(line.lstrip(" "))
        text = line.strip()
        if indent == item_indent or text.startswith("-"):
            match = TERM.match(line)
            if not match:
                fail(f"cannot read the list item: {line!r}")
            out.append(".TP")
            out.append(roff_term(match.group(2)))
            if match.group(3):
                out.append(roff(match.group(3)))
        elif indent > item_indent:
            out.append(roff(text))
        else:
            fail(f"a list line left of its items: {line!r}")
    return out


def convert(help_text):
    blocks, block = [], []
    for line in help_text.rstrip("\n").split("\n") + [""]:
        if line.strip():
            block.append(line.rstrip())
        elif block:
            blocks.append(block)
            block = []
    out = []
    described = False
    after_list = False
    for block in blocks:
        first = block[0]
        if first.startswith("Usage: "):
            out += [".SH SYNOPSIS", ".nf"]
            # The continuation lines keep their alignment under the first.
            out += [roff(re.sub(r"^(Usage: |       )", "", line)) for line in block]
            out.append(".fi")
        elif first.startswith(" "):
            out.append(".SH OPTIONS")
            out += list_items(block)
            after_list = True
        elif first.endswith(":") and not first.startswith("Exit status:"):
            heading = first[:-1]
            aside = re.search(r"\((.*)\)", heading)
            heading = re.sub(r" *\(.*\)", "", heading).upper()
            if heading.startswith("EXIT"):
                heading = "EXIT STATUS"
            out.append(f'.SH "{heading}"')
            if aside:
                out.append(roff(aside.group(1)[0].upper() + aside.group(1)[1:] + "."))
            if len(block) < 2 or not block[1].startswith(" "):
                fail(f"a heading not followed by its list: {first!r}")
            out += list_items(block[1:])
            after_list = True
        else:
            lines = list(block)
            if first.startswith("Exit status:"):
                out.append('.SH "EXIT STATUS"')
                lines[0] = re.sub(r"^Exit status: *", "", first)
            elif not described:
                out.append(".SH DESCRIPTION")
                described = True
            elif after_list:
                out.append(".SH NOTES")
                after_list = False
            else:
                out.append(".PP")
            for line in lines:
                if line.startswith(" "):
                    fail(f"an indented line inside a paragraph: {line!r}")
                out.append(roff(line))
    return "\n".join(out) + "\n"


def main():
    program, option, template, output, version = sys.argv[1:6]
    run = subprocess.run([program, option], capture_output=True, text=True)
    if run.returncode != 0 or not run.stdout:
        fail(f"{program} {option} failed ({run.returncode}): {run.stderr}")
    with open(template, encoding="utf-8") as f:
        page = f.read()
    page = page.replace("@HELP@\n", convert(run.stdout)).replace("@VERSION@", version)
    with open(output + ".new", "w", encoding="utf-8") as f:
        f.write(page)
    import os
    os.replace(output + ".new", output)


if __name__ == "__main__":
    main()
