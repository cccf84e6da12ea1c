#!/usr/bin/env bash
# Copies `velmar-run --help MODULE` into README.md between the markers
# <!-- help:MODULE begin --> and <!-- help:MODULE end -->, for every module
# listed there.  The help text in tools/module_help.cc is the source; the
# host tests fail while README.md differs from it.
#   scripts/update_readme_help.sh [VELMAR_RUN]   (default build/release/bin/velmar-run)
set -euo pipefail
cd "$(dirname "$0")/.."
run=${1:-build/release/bin/velmar-run}
/usr/bin/python3 - "$run" README.md <<'PY'
import re, subprocess, sys
run, readme = sys.argv[1], sys.argv[2]
text = open(readme, encoding="utf-8").read()
pattern = re.compile(r"(<!-- help:(\w+) begin -->\n)(.*?)(<!-- help:\2 end -->)", re.S)
def section(match):
    help_text = subprocess.run([run, "--help", match.group(2)], check=True,
                               capture_output=True, text=True).stdout
    return match.group(1) + help_text + match.group(4)
updated, count = pattern.subn(section, text)
if count == 0:
    sys.exit("README.md has no help markers")
open(readme, "w", encoding="utf-8").write(updated)
print(f"README.md: {count} module sections written")
PY
