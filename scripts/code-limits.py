#!/usr/bin/python3
"""Lists the sources over the size rule: a file over 400 lines, a function over
80 lines (its signature to its closing brace). A violation is allowed when the
README.md of its folder, or of a folder above it inside the tree checked,
lists it in a "Size exceptions" section with its reason:

    ## Size exceptions
    - `StackFold.cpp`: why the file stays whole.
    - `core/CoreSession.cpp: CoreSession::run`: why the function does.

A path is relative to that README's folder; a function is named as this
script prints it (its class, then its name). Exits 1 on a violation that no
README lists, or on an entry without a reason; 0 otherwise. An entry that no
longer applies is reported, and does not fail the check.

    code-limits.py [--build DIR] [FOLDER...]    (default: tools src)

Functions are read by clang's parser (Debian's python3-clang, hence Debian's
python3), with each file's flags from DIR/compile_commands.json where the
build made one (default build/default), so that a function is found whatever
its layout. A file the database lacks (a Windows file, a header) is parsed
with the flags of a built neighbour, or the include folders of its tree; a
Windows file also for the cross build's target, against mingw-w64's headers
(when its compiler is installed: else its parse errors are listed).
The parse takes about half a second a file, so each file's result is kept
under ~/.cache/ovk-platform/code-limits, keyed by the file's text and flags.
"""

import argparse
import functools
import glob
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

try:
    import clang.cindex as ci
except ImportError:
    # Debian's binding serves Debian's python3; another python3 first on the
    # PATH lacks it.
    SYSTEM = "/usr/bin/python3"
    if os.path.exists(SYSTEM) and os.path.realpath(sys.executable) != os.path.realpath(SYSTEM):
        os.execv(SYSTEM, [SYSTEM] + sys.argv)
    sys.exit("code-limits: clang's Python binding is missing: install python3-clang "
             "(scripts/packages.d/limits.txt)")

MOST_FILE_LINES = 400
MOST_FUNCTION_LINES = 80
SOURCES = (".cpp", ".cc", ".h", ".hpp")
# Other text that is code, counted by lines only.
SCRIPTS = (".py", ".js", ".sh")

# Part of the cache's key: a change to what is counted starts it afresh.
__version__ = "2"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

FUNCTION_KINDS = {
    ci.CursorKind.FUNCTION_DECL,
    ci.CursorKind.CXX_METHOD,
    ci.CursorKind.CONSTRUCTOR,
    ci.CursorKind.DESTRUCTOR,
    ci.CursorKind.CONVERSION_FUNCTION,
    ci.CursorKind.FUNCTION_TEMPLATE,
}
# Where a function may be defined: not inside another function, whose
# lambdas and local classes are part of its own length.
SCOPE_KINDS = {
    ci.CursorKind.NAMESPACE,
    ci.CursorKind.CLASS_DECL,
    ci.CursorKind.STRUCT_DECL,
    ci.CursorKind.UNION_DECL,
    ci.CursorKind.CLASS_TEMPLATE,
    ci.CursorKind.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION,
    ci.CursorKind.LINKAGE_SPEC,
    ci.CursorKind.UNEXPOSED_DECL,
}
NAMED_SCOPES = SCOPE_KINDS - {
    ci.CursorKind.NAMESPACE,
    ci.CursorKind.LINKAGE_SPEC,
    ci.CursorKind.UNEXPOSED_DECL,
}


def compile_flags(build):
    """Each built file's flags, as the compiler got them (less -c and -o)."""
    flags = {}
    database = os.path.join(build, "compile_commands.json")
    if not os.path.exists(database):
        return flags
    with open(database) as f:
        for entry in json.load(f):
            words = entry.get("arguments") or shlex.split(entry["command"])
            kept = []
            skip = False
            for word in words[1:]:
                if skip:
                    skip = False
                elif word in ("-c", "-o"):
                    skip = word == "-o"
                elif word != entry["file"]:
                    kept.append(word)
            path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
            flags[path] = (entry["directory"], kept)
    return flags


WINDOWS_COMPILER = "x86_64-w64-mingw32-g++-posix"


@functools.lru_cache(maxsize=None)
def windows_flags():
    """The cross-build's target and its C++ library, as its compiler reports
    them (clang's own builtin headers stand in for gcc's); none without it."""
    if not shutil.which(WINDOWS_COMPILER):
        return []
    run = subprocess.run([WINDOWS_COMPILER, "-xc++", "-E", "-v", "-"], input="",
                         capture_output=True, text=True)
    listing = run.stderr.split("#include <...> search starts here:")[-1]
    folders = [line.strip() for line in listing.split("End of search list.")[0].splitlines()]
    kept = [f for f in folders if "/c++" in f or f.endswith("mingw32/include")]
    builtin = sorted(glob.glob("/usr/lib/llvm-*/lib/clang/*/include"))[-1:]
    return ["--target=x86_64-w64-mingw32", "-nostdinc++"] + [
        "-isystem" + os.path.normpath(f) for f in builtin + kept]


def fallback_flags(path, built):
    """For a file the build does not compile here: a built neighbour's flags
    (its include views), else the tree's own folders."""
    folder = os.path.dirname(path)
    # A Windows file is read as the cross-build reads it, against mingw-w64's
    # headers: the parser then places its functions as it does a Linux file's.
    target = windows_flags() if path.endswith("_windows.cpp") else []
    for other, (_, words) in sorted(built.items()):
        if os.path.dirname(other) == folder:
            return words + target + ["-I" + folder]
    return ["-std=c++17", "-I" + folder, "-I" + os.path.join(ROOT, "src")] + target


def cache_folder():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "ovk-platform", "code-limits")


def cached_functions_of(path, args, folder):
    """functions_of(), from the cache where this text was parsed with these
    flags before (by any clone: the tree's own path is left out of the key)."""
    with open(path, "rb") as f:
        text = f.read()
    key = hashlib.sha256()
    for part in [__version__, os.path.relpath(path, ROOT)] + [a.replace(ROOT, "@") for a in args]:
        key.update(part.encode() + b"\0")
    key.update(text)
    entry = os.path.join(folder, key.hexdigest() + ".json")
    try:
        with open(entry) as f:
            found, errors = json.load(f)
            return [tuple(x) for x in found], errors
    except (OSError, ValueError):
        pass
    found, errors = functions_of(path, args)
    try:
        os.makedirs(folder, exist_ok=True)
        temporary = f"{entry}.{os.getpid()}"
        with open(temporary, "w") as f:
            json.dump([found, errors], f)
        os.replace(temporary, entry)
    except OSError:
        pass  # no cache: the next run parses again
    return found, errors


def function_name(cursor):
    names = [cursor.spelling]
    parent = cursor.semantic_parent
    while parent is not None and parent.kind in NAMED_SCOPES:
        names.append(parent.spelling)
        parent = parent.semantic_parent
    return "::".join(reversed(names))


def functions_of(path, args):
    """(line, name, lines) of each function defined in the file, and the
    parse's errors (a function the parser could not place may be missed)."""
    if path.endswith((".h", ".hpp")):
        args = args + ["-x", "c++-header"]
    else:
        args = args + ["-x", "c++"]
    index = ci.Index.create()
    unit = index.parse(path, args=args, options=ci.TranslationUnit.PARSE_INCOMPLETE)
    errors = [d.spelling for d in unit.diagnostics if d.severity >= ci.Diagnostic.Error]
    found = []

    def walk(cursor):
        for child in cursor.get_children():
            start = child.extent.start
            if start.file is None or os.path.normpath(start.file.name) != path:
                continue
            if child.kind in FUNCTION_KINDS and child.is_definition():
                lines = child.extent.end.line - start.line + 1
                found.append((start.line, function_name(child), lines))
            elif child.kind in SCOPE_KINDS:
                walk(child)

    walk(unit.cursor)
    return found, errors


def read_exceptions(readme):
    """{entry: reason} of the README's "Size exceptions" section, and the
    entries written without a reason."""
    entries, bad = {}, []
    inside = False
    with open(readme, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                inside = re.match(r"#+\s*Size exceptions\s*$", line) is not None
                continue
            if not inside:
                continue
            m = re.match(r"\s*[-*]\s+`([^`]+)`\s*:?\s*(.*)$", line)
            if m:
                entry = re.sub(r"\s*:\s*", ": ", m.group(1).strip(), count=1)
                entries[entry] = m.group(2).strip()
                if not entries[entry]:
                    bad.append(entry)
    return entries, bad


def readme_chain(path, top):
    """The README.md files from the file's folder up to `top`, nearest first."""
    folder = os.path.dirname(path)
    while True:
        readme = os.path.join(folder, "README.md")
        if os.path.exists(readme):
            yield readme
        if folder == top or not folder.startswith(top):
            return
        folder = os.path.dirname(folder)


def print_largest(files, sizes, parsed, count):
    """Per tool (each folder below tools/) and per other folder checked."""
    groups = {}
    for top, path in files:
        part = os.path.relpath(path, top).split(os.sep)
        group = os.path.join(top, part[0]) if len(part) > 1 and top.endswith("tools") else top
        groups.setdefault(os.path.relpath(group, ROOT), []).append(path)
    for group, paths in sorted(groups.items()):
        by_size = sorted(paths, key=lambda p: -sizes[p])[:count]
        print(f"largest files in {group}: " + ", ".join(
            f"{os.path.relpath(p, group)} {sizes[p]}" for p in by_size))
        functions = [(lines, os.path.relpath(p, group), name)
                     for p in paths for _, name, lines in parsed.get(p, ([], []))[0]]
        functions.sort(key=lambda f: (-f[0], f[1], f[2]))
        print(f"largest functions in {group}: " + ", ".join(
            f"{name} ({where}) {lines}" for lines, where, name in functions[:count]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--largest", type=int, default=0, metavar="N",
                        help="also print each folder's N largest files and functions")
    parser.add_argument("--verbose", action="store_true", help="name the files parsed with errors")
    parser.add_argument("folders", nargs="*", default=["tools", "src"])
    options = parser.parse_args()
    built = compile_flags(os.path.abspath(options.build))

    files = []
    for top in options.folders:
        top = os.path.abspath(top)
        for folder, subfolders, names in os.walk(top):
            subfolders[:] = sorted(d for d in subfolders if d != "node_modules")
            for name in sorted(names):
                if name.endswith(SOURCES + SCRIPTS):
                    files.append((top, os.path.join(folder, name)))

    jobs = {}
    with ProcessPoolExecutor() as pool:
        for top, path in files:
            if path.endswith(SOURCES):
                _, args = built.get(path, (None, fallback_flags(path, built)))
                jobs[path] = pool.submit(cached_functions_of, path, args, cache_folder())
        parsed = {path: job.result() for path, job in jobs.items()}

    sizes = {}  # path -> lines
    violations = []  # (top, path, entry as a README names it, what)
    unsure = []  # files whose parse met errors: a function it could not place is missed
    for top, path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            count = sum(1 for _ in f)
        sizes[path] = count
        if count > MOST_FILE_LINES:
            violations.append((top, path, None, f"{count} lines (at most {MOST_FILE_LINES})"))
        functions, errors = parsed.get(path, ([], []))
        for line, name, lines in functions:
            if lines <= MOST_FUNCTION_LINES:
                continue
            violations.append(
                (top, path, name, f"{name} at line {line}: {lines} lines "
                 f"(at most {MOST_FUNCTION_LINES})")
            )
        if errors:
            unsure.append(f"{os.path.relpath(path, ROOT)} ({errors[0]})")

    readmes = {}
    used = set()
    failed = False
    for top, path, function, what in violations:
        reason = None
        for readme in readme_chain(path, top):
            if readme not in readmes:
                readmes[readme] = read_exceptions(readme)
            entry = os.path.relpath(path, os.path.dirname(readme))
            if function is not None:
                entry += ": " + function
            if entry in readmes[readme][0]:
                reason = readmes[readme][0][entry]
                used.add((readme, entry))
                break
        where = os.path.relpath(path, ROOT)
        if reason:
            print(f"listed      {where}: {what}: {reason}")
        else:
            failed = True
            print(f"over        {where}: {what}")

    for readme, (entries, bad) in sorted(readmes.items()):
        for entry in bad:
            failed = True
            print(f"no reason   {os.path.relpath(readme, ROOT)}: `{entry}` needs its reason")
    # The READMEs no violation led to, read for their stale entries too.
    for top in options.folders:
        for folder, subfolders, names in os.walk(os.path.abspath(top)):
            subfolders[:] = [d for d in subfolders if d != "node_modules"]
            readme = os.path.join(folder, "README.md")
            if "README.md" in names and readme not in readmes:
                readmes[readme] = read_exceptions(readme)
                for entry in readmes[readme][1]:
                    failed = True
                    print(f"no reason   {os.path.relpath(readme, ROOT)}: `{entry}` needs its reason")
    for readme, (entries, _) in sorted(readmes.items()):
        for entry in entries:
            if (readme, entry) not in used:
                print(f"not needed  {os.path.relpath(readme, ROOT)}: `{entry}` is within the limits now")

    if options.largest:
        print_largest(files, sizes, parsed, options.largest)
    if unsure:
        print(
            f"code-limits: {len(unsure)} files parsed with errors (headers the build does not "
            "have here, such as Windows'); a function the parser could not place in them is "
            "not counted" + (":\n  " + "\n  ".join(unsure) if options.verbose else " (--verbose names them)"),
            file=sys.stderr,
        )
    if failed:
        print(
            f"code-limits: over {MOST_FILE_LINES} lines a file or {MOST_FUNCTION_LINES} a "
            "function: split it, or list it with its reason under \"Size exceptions\" in "
            "its folder's README.md",
            file=sys.stderr,
        )
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
