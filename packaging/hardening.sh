#!/bin/sh
# hardening.sh PROGRAM
# Checks that PROGRAM was built with Debian's hardening, by what the flags
# leave in the binary: a position-independent executable (PIE), its
# relocations resolved at start and then made read-only (full RELRO: BIND_NOW
# and GNU_RELRO), a non-executable stack, the stack protector
# (__stack_chk_fail), _FORTIFY_SOURCE, and what the compiler recorded of its
# flags for the rest of this release's dpkg-buildflags: stack-clash and
# control-flow protection where it asks for them. Exits 77 (a skip) when
# binutils is not installed.
[ $# -eq 1 ] || { echo "usage: $0 PROGRAM" >&2; exit 2; }
program=$1
for tool in readelf nm; do
  if ! command -v $tool >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (Debian package binutils)"
    exit 77
  fi
done

failed=0
check() { # check WHAT CONDITION-STATUS
  if [ "$2" -eq 0 ]; then echo "yes: $1"; else echo "NO:  $1"; failed=1; fi
}
header=$(readelf -h "$program")
dynamic=$(readelf -d "$program")
segments=$(readelf -lW "$program")
symbols=$(nm -D "$program")

printf '%s\n' "$header" | grep -q 'Type:.*DYN'
ok=$?
[ $ok -ne 0 ] || printf '%s\n' "$dynamic" | grep -q 'FLAGS_1.*PIE'
ok=$?
check "position-independent executable (PIE)" $ok
printf '%s\n' "$segments" | grep -q 'GNU_RELRO'
check "read-only relocations (GNU_RELRO)" $?
printf '%s\n' "$dynamic" | grep -Eq 'BIND_NOW|FLAGS.*[[:space:]]NOW'
check "immediate binding (BIND_NOW)" $?
printf '%s\n' "$segments" | grep 'GNU_STACK' | grep -qv 'RWE'
check "non-executable stack" $?
printf '%s\n' "$symbols" | grep -q ' U __stack_chk_fail'
check "stack protector (__stack_chk_fail)" $?
# _FORTIFY_SOURCE shows as calls to glibc's checked functions (__*_chk)
# where the compiler knows a buffer's size, and in the debug information as
# the fortified headers (bits/string_fortified.h, bits/stdio2.h ...) that it
# inlined; a program without a single checked call still has the latter.
fortified=$(printf '%s\n' "$symbols" | sed -n 's/^ *U \(__[a-z0-9_]*_chk\)\(@.*\)\{0,1\}$/\1/p' | sort -u)
headers=$(readelf --debug-dump=line "$program" 2>/dev/null \
  | grep -o '[a-z0-9_]*fortified\.h\|stdio2\.h\|socket2\.h\|poll2\.h' | sort -u)
[ -n "$fortified$headers" ]
check "_FORTIFY_SOURCE (checked functions:$(printf ' %s' ${fortified:-none}); fortified headers inlined:$(printf ' %s' ${headers:-none}))" $?

# The flags that leave no other mark are read from what the compiler
# recorded of each of the program's own translation units (DW_AT_producer),
# for every one this release's dpkg-buildflags gives: the stack protector,
# stack-clash protection and control-flow protection (Debian 13 on amd64
# gives the last two, Debian 12 does not). The IBT and SHSTK marks of the
# linked program are not looked for: the linker drops them when any object
# it links lacks them (on Debian 13 the program's own objects carry them,
# the linked program does not).
if command -v dpkg-buildflags >/dev/null 2>&1; then
  producers=$(readelf --debug-dump=info "$program" 2>/dev/null | sed -n 's/.*DW_AT_producer.*: \(GNU C++.*\)/\1/p' | sort -u)
  if [ -z "$producers" ]; then
    echo "(no debug information: the compiler's flags cannot be read back)"
  else
    for flag in $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS); do
      case $flag in
        -fstack-protector* | -fstack-clash-protection | -fcf-protection*)
          # gcc records -fcf-protection as -fcf-protection=full.
          missing=$(printf '%s\n' "$producers" | grep -v -e " $flag\(=[a-z]*\)\{0,1\}\( \|$\)" | head -n 1)
          [ -z "$missing" ]
          check "every translation unit compiled with $flag" $?
          ;;
      esac
    done
  fi
fi

if [ $failed -ne 0 ]; then
  echo "FAIL: $program is not hardened as Debian builds are; configure it with the flags of"
  echo "      dpkg-buildflags, as setup.sh and debian/rules do"
  exit 1
fi
echo "$program: hardened"
