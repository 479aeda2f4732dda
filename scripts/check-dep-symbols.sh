#!/bin/sh
# Every object of a dependency archive must find what it needs in the kernel,
# whether or not the link pulled it in today: a later caller must not meet a
# missing symbol. Usage: check-dep-symbols.sh NM KERNEL-ELF ARCHIVE...
set -eu
nm=$1
elf=$2
shift 2
defined=$(mktemp)
needed=$(mktemp)
trap 'rm -f "$defined" "$needed"' EXIT
"$nm" --defined-only "$elf" | awk '{print $3}' | sort -u >"$defined"
for archive in "$@"; do
	"$nm" --defined-only "$archive" 2>/dev/null | awk 'NF==3 {print $3}' >>"$defined"
	"$nm" -u "$archive" 2>/dev/null | awk 'NF>=2 {print $2}' >>"$needed"
done
sort -u -o "$defined" "$defined"
missing=$(sort -u "$needed" | comm -23 - "$defined")
if [ -n "$missing" ]; then
	echo "check-dep-symbols: the dependency archives need symbols the kernel does not provide:" >&2
	echo "$missing" | sed 's/^/  /' >&2
	exit 1
fi
