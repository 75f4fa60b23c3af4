#!/bin/sh
# pe_exports.sh DLL NAME...: the DLL's export table lists exactly NAME... (in any order), and
# the DLL imports system DLLs only.
set -eu
dll=$1; shift
dump=$(x86_64-w64-mingw32-objdump -p "$dll")
exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
expected=$(printf '%s\n' "$@" | sort)
if [ "$exports" != "$expected" ]; then
  printf 'exports of %s:\n%s\nexpected:\n%s\n' "$dll" "$exports" "$expected" >&2
  exit 1
fi
imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')
for name in $imports; do
  case $(printf '%s' "$name" | tr 'A-Z' 'a-z') in
    kernel32.dll|msvcrt.dll|advapi32.dll|user32.dll|shell32.dll|ole32.dll|ntdll.dll) ;;
    *) echo "$dll imports $name, not a system DLL" >&2; exit 1 ;;
  esac
done
echo "$dll: exports $(echo $exports); imports $(echo $imports)"
