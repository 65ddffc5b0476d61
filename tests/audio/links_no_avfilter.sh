#!/usr/bin/env bash
# Fails when one of the given programs or modules needs libavfilter: in its own NEEDED entries
# (readelf) or anywhere in what the loader would load with it (ldd).
set -u
status=0
for file in "$@"; do
  if ! readelf -d "$file" >/dev/null 2>&1; then
    echo "$file: not an ELF file the check can read"
    status=1
    continue
  fi
  if readelf -d "$file" | grep NEEDED | grep -q libavfilter; then
    echo "$file: NEEDED libavfilter"
    status=1
  elif ldd "$file" | grep -q libavfilter; then
    echo "$file: loads libavfilter through another library:"
    ldd "$file" | grep libavfilter
    status=1
  else
    echo "$file: no libavfilter"
  fi
done
exit $status
