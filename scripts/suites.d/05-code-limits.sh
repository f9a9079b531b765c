#!/usr/bin/env bash
# The size rule on the tools and the library: no file over 400 lines, no
# function over 80, but those a README.md lists with their reason under
# "Size exceptions"
# (scripts/code-limits.py). It parses with the plain build's compile
# commands, and keeps each file's result under ~/.cache/ovk-platform, so a
# run after the first parses only what changed.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/code-limits.py tools src
