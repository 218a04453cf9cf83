#!/bin/sh
# Fails when a built file defines or calls a LibTomMath function, or names its library as a
# dependency: the big-number arithmetic is OpenSSL's alone.
#   check_no_tommath.sh NM READELF FILE...
set -u
nm="$1"
readelf="$2"
shift 2
status=0
for file in "$@"; do
    if ! symbols=$("$nm" -A "$file" 2>/dev/null); then
        echo "$file: nm failed"
        status=1
        continue
    fi
    hits=$(printf '%s\n' "$symbols" | awk '{ print $NF }' | grep -E '^(s_)?mp_[a-z0-9_]+$|^ltm_' | sort -u)
    if [ -n "$hits" ]; then
        echo "$file: LibTomMath symbols:"
        printf '%s\n' "$hits" | head -20
        status=1
    fi
    if "$readelf" -d "$file" 2>/dev/null | grep -i 'tommath'; then
        echo "$file: links LibTomMath"
        status=1
    fi
done
exit $status
