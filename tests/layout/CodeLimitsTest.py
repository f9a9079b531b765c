#!/usr/bin/python3
"""scripts/code-limits.py on a small tree made here: which functions and files
it finds over the limits, how a README's "Size exceptions" entry excuses one,
and when it fails. Exits 77 (skipped) where clang's Python binding is missing."""

import os
import subprocess
import sys
import tempfile

try:
    import clang.cindex  # noqa: F401
except ImportError:
    print("skipped: clang's Python binding (python3-clang) is not installed")
    sys.exit(77)

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "code-limits.py")


def body(lines):
    """`lines` lines of statements."""
    return "".join(f"  total += {i};\n" for i in range(lines))


# (file, text, what the script must say of it: a line's ending, or None for nothing)
CASES = [
    # A lambda's braces are part of the function that holds it.
    ("Lambda.cpp",
     "int holds() {\n  int total = 0;\n  auto add = [&](int n) {\n    total += n;\n  };\n"
     + body(75) + "}\n",
     "holds at line 1: 81 lines (at most 80)"),
    ("Exact.cpp", "int exact() {\n  int total = 0;\n" + body(77) + "}\n", None),
    # A member defined out of its class is named with its class.
    ("Member.cpp",
     "namespace n {\nstruct Run {\n  int step();\n};\n\nint Run::step() {\n  int total = 0;\n"
     + body(79) + "}\n} // namespace n\n",
     "Run::step at line 6: 82 lines (at most 80)"),
    # A constructor's initialiser braces do not end it; it starts at its name.
    ("Init.cpp",
     "struct Init {\n  Init();\n  int a;\n  int b;\n};\n\nInit::Init()\n    : a{1},\n"
     "      b{2} {\n  int total = 0;\n" + body(80) + "}\n",
     "Init::Init at line 7: 85 lines (at most 80)"),
    # Braces in strings and comments count for nothing.
    ("Text.cpp",
     'const char* text() {\n  // }\n  return R"(}}})"\n         "{";\n}\n' + "\n" * 396,
     "401 lines (at most 400)"),
    ("Inline.h",
     "#pragma once\nstruct Inline {\n  int in() {\n    int total = 0;\n" + body(87) + "  }\n};\n",
     "Inline::in at line 3: 90 lines (at most 80)"),
]


def run(tree):
    env = dict(os.environ, XDG_CACHE_HOME=os.path.join(tree, "cache"))
    done = subprocess.run([sys.executable, SCRIPT, "--build", os.path.join(tree, "none"),
                           os.path.join(tree, "tool")], capture_output=True, text=True, env=env)
    return done.returncode, done.stdout


def main():
    failures = []

    def expect(condition, what):
        if not condition:
            failures.append(what)

    with tempfile.TemporaryDirectory() as tree:
        sub = os.path.join(tree, "tool", "part")
        os.makedirs(sub)
        for name, text, _ in CASES:
            with open(os.path.join(sub, name), "w") as f:
                f.write(text)

        rc, out = run(tree)
        expect(rc == 1, f"unlisted violations exit 1, not {rc}")
        for name, _, said in CASES:
            mine = [line for line in out.splitlines() if f"/part/{name}:" in line]
            if said is None:
                expect(not mine, f"{name}: nothing to say, yet: {mine}")
            else:
                expect(any(line.startswith("over") and line.endswith(said) for line in mine),
                       f"{name}: expected '{said}', got {mine}")

        # Excused from the folder's README, or from one above it by path;
        # an entry left from before is said, and does not fail.
        readme = "# part\n\n## Size exceptions\n- `Member.cpp: Run::step`: one step.\n" \
                 "- `Inline.h: Inline::in`: inline on purpose.\n- `Gone.cpp`: split since.\n\n" \
                 "## Other\n- `Init.cpp: Init::Init`: not in the section.\n"
        with open(os.path.join(sub, "README.md"), "w") as f:
            f.write(readme)
        with open(os.path.join(tree, "tool", "README.md"), "w") as f:
            f.write("## Size exceptions\n\n* `part/Lambda.cpp : holds`  the reason.\n"
                    "- `part/Text.cpp`: a table.\n- `part/Init.cpp: Init::Init`: a long list.\n")
        rc, out = run(tree)
        expect(rc == 0, f"every violation listed exits 0, not {rc}: {out}")
        for said in ("listed      ", "Member.cpp: Run::step at line 6: 82 lines (at most 80): one step.",
                     "Lambda.cpp: holds at line 1: 81 lines (at most 80): the reason.",
                     "Init.cpp: Init::Init at line 7: 85 lines (at most 80): a long list.",
                     "not needed", "`Gone.cpp` is within the limits now"):
            expect(said in out, f"expected '{said}' in: {out}")

        # An entry needs its reason.
        with open(os.path.join(sub, "README.md"), "w") as f:
            f.write(readme.replace("one step.", ""))
        rc, out = run(tree)
        expect(rc == 1 and "`Member.cpp: Run::step` needs its reason" in out,
               f"an entry without a reason fails ({rc}): {out}")

    for failure in failures:
        print("FAILED:", failure)
    print(f"code-limits: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
