#!/usr/bin/env python3
"""Checks every Windows binary that ships against the table in README.md ("What each Windows
binary exports and imports"): its export table and its import list as `objdump -p` reads them, and
its version resource as `windres` reads it (file and product version, company, description,
copyright, original file name).

    shipped_binaries.py README.md BUILD_DIR [OBJDUMP [WINDRES]]
"""

import os
import re
import subprocess
import sys

VERSION = "1.0.0.2062"
# Where each binary is in a build tree.
LOCATIONS = {
    "nolpatch.dll": "bin",
    "pbld64.dll": "engine",
    "patchw64.dll": "engine",
    "nolpatch.exe": "bin",
    "nolpatch-keytool.exe": "bin",
}


def readme_table(readme):
    """{binary: (imports, exports)} from the README table between its two markers."""
    text = open(readme, encoding="utf-8").read()
    block = re.search(r"<!-- windows-binaries -->(.*?)<!-- /windows-binaries -->", text, re.S)
    if not block:
        sys.exit(f"{readme}: no windows-binaries table")
    table = {}
    for line in block.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        names = lambda cell: sorted(re.findall(r"`([^`]+)`", cell))
        binary = cells[0].strip("`")
        imports = sorted(n.lower() for n in names(cells[1]))
        exports = [] if cells[2].lower().startswith("nothing") else names(cells[2])
        table[binary] = (imports, exports)
    return table


def objdump(tool, path):
    dump = subprocess.run([tool, "-p", path], capture_output=True, text=True, check=True).stdout
    imports = sorted(m.lower() for m in re.findall(r"^\s*DLL Name: (\S+)", dump, re.M))
    exports, in_table = [], False
    for line in dump.splitlines():
        if "[Ordinal/Name Pointer] Table" in line:
            in_table = True
            continue
        if in_table:
            match = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if not match:
                break
            exports.append(match.group(1))
    return imports, sorted(exports)


def version_strings(tool, path):
    rc = subprocess.run([tool, "-i", path, "-O", "rc"], capture_output=True, text=True,
                        check=True).stdout
    values = dict(re.findall(r'VALUE "([A-Za-z]+)", "([^"]*)"', rc))
    fixed = re.search(r"FILEVERSION (\d+), (\d+), (\d+), (\d+)", rc)
    product = re.search(r"PRODUCTVERSION (\d+), (\d+), (\d+), (\d+)", rc)
    values["FILEVERSION"] = ".".join(fixed.groups()) if fixed else ""
    values["PRODUCTVERSION"] = ".".join(product.groups()) if product else ""
    return values


def main():
    readme, build = sys.argv[1], sys.argv[2]
    tool = sys.argv[3] if len(sys.argv) > 3 else "x86_64-w64-mingw32-objdump"
    windres = sys.argv[4] if len(sys.argv) > 4 else "x86_64-w64-mingw32-windres"
    table = readme_table(readme)
    failures = []
    if sorted(table) != sorted(LOCATIONS):
        failures.append(f"the README table names {sorted(table)}, the build ships {sorted(LOCATIONS)}")
    for binary, folder in LOCATIONS.items():
        path = os.path.join(build, folder, binary)
        if not os.path.isfile(path):
            failures.append(f"{binary}: not built at {path}")
            continue
        imports, exports = objdump(tool, path)
        want_imports, want_exports = table.get(binary, ([], []))
        if imports != want_imports:
            failures.append(f"{binary} imports {imports}; the README says {want_imports}")
        if exports != want_exports:
            failures.append(f"{binary} exports {exports}; the README says {want_exports}")
        values = version_strings(windres, path)
        for key in ("FILEVERSION", "PRODUCTVERSION", "FileVersion", "ProductVersion"):
            if values.get(key) != VERSION:
                failures.append(f"{binary}: {key} is {values.get(key)!r}, not {VERSION}")
        for key in ("CompanyName", "FileDescription", "LegalCopyright", "ProductName"):
            if not values.get(key):
                failures.append(f"{binary}: no {key} in its version resource")
        if values.get("OriginalFilename") != binary:
            failures.append(f"{binary}: OriginalFilename is {values.get('OriginalFilename')!r}")
        if not failures:
            print(f"{binary}: imports {' '.join(imports)}; exports {' '.join(exports) or 'nothing'};"
                  f" version {values['FileVersion']}, {values['FileDescription']!r}")
    for failure in failures:
        print("FAILED:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
