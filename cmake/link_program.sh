#!/bin/sh
# The program's link (its linker launcher), in two passes. The first links it
# as the build asks, with the shared libraries that it opens on demand (each
# LIBRARY file as the link command names it, with the Debian PACKAGE that
# brings it). From that program come:
#  - its exports, LIST: those of the window library's symbols (WANTED, one
#    name a line) that the program defines, so that the library binds to the
#    program's copies (a list with names the program lacks would make the
#    linker warn about each one);
#  - a trampoline for each function it calls in those libraries
#    (cmake/on_demand_layer.sh), so that a new call is never missed.
# The second pass links it again without those libraries, with the
# trampolines, exporting exactly LIST.
#   link_program.sh NM READELF WANTED LIST [LIBRARY PACKAGE...] -- <link command...>
set -eu
nm=$1 readelf=$2 wanted=$3 list=$4
shift 4
libraries=
on_demand=
while [ "$1" != "--" ]; do
  libraries="$libraries $1"
  on_demand="$on_demand $1 $2"
  shift 2
done
shift
for library in $libraries; do
  case " $* " in
    *" $library "*) ;;
    *)
      echo "link_program.sh: $library, to be opened on demand, is not in the link command" >&2
      exit 1
      ;;
  esac
done
"$@"
out=
prev=
for arg; do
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
# shellcheck disable=SC2086 # the pairs are paths and package names, without spaces
sh "$(dirname "$0")/on_demand_layer.sh" "$nm" "$readelf" "$out.on-demand.s" "$out" $on_demand
# The trampolines are hidden, so the window library could not bind to them.
sed -n 's/^\t\.globl //p' "$out.on-demand.s" | LC_ALL=C sort > "$list.layer"
called=$(LC_ALL=C sort -u "$wanted" | LC_ALL=C comm -12 - "$list.layer" | tr '\n' ' ')
rm -f "$list.layer"
if [ -n "$called" ]; then
  echo "link_program.sh: the window library calls what the program opens on demand (link it with the" \
    "library that has them): $called" >&2
  exit 1
fi
compiler=$1
"$compiler" -c -x assembler "$out.on-demand.s" -o "$out.on-demand.o"
# The command again: without the on-demand libraries, with the layer before the
# libraries (its stub's binder is in one of them).
prev=
for arg; do
  shift
  case " $libraries " in
    *" $arg "*) continue ;;
  esac
  set -- "$@" "$arg"
  [ "$prev" = "-o" ] && set -- "$@" "$out.on-demand.o"
  prev=$arg
done
exec "$@" "-Wl,--dynamic-list=$list"
