#!/bin/sh
# The program's link (its linker launcher): links it once, keeps those of the
# window library's symbols (WANTED, one name a line) that the program
# defines, and links it again exporting exactly them, so that the library
# binds to the program's copies. A list with names the program lacks would
# make the linker warn about each one.
#   link_exporting.sh NM WANTED LIST <link command...>
set -eu
nm=$1 wanted=$2 list=$3
shift 3
"$@"
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
LC_ALL=C sort -u "$wanted" > "$list.wanted"
"$nm" --defined-only --format=just-symbols "$out" | LC_ALL=C sort -u > "$list.defined"
{
  echo "{"
  LC_ALL=C comm -12 "$list.wanted" "$list.defined" | sed 's/.*/  &;/'
  echo "};"
} > "$list"
rm -f "$list.wanted" "$list.defined"
exec "$@" "-Wl,--dynamic-list=$list"
