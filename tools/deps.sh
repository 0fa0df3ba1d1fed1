#!/bin/sh
# The project's one dependency step: installs on a Debian machine the
# packages that are missing for a purpose.
#
#   tools/deps.sh run    what `make run` needs to build the program
#   tools/deps.sh test   that and what `make test` (and CI) need besides
#
# Run by `make run`, `make test` and .ci/run. Nothing is installed when
# everything is there. Not root: through sudo. ZOZ_DEPS_DRY_RUN=1 only
# names the packages that would be installed; ZOZ_DEPS_INCLUDE names the
# folder where the headers are looked for (default /usr/include).
set -eu

purpose=${1:-test}
include=${ZOZ_DEPS_INCLUDE:-/usr/include}

need=
want() { need="$need $1"; }
has_program() { command -v "$1" > /dev/null 2>&1; }

# To build the program: the compiler, CMake with Ninja, make, and bison,
# which generates the SQL parser from its grammar.
has_program cmake || want cmake
has_program ninja || want ninja-build
has_program g++ || want g++
has_program make || want make
has_program bison || want bison
# make run asks ss (iproute2) whether a port is taken before it starts.
has_program ss || want iproute2
case $purpose in
  run) ;;
  test)
    # The tests: GoogleTest and GoogleMock, SQLite (the SQL tests compare
    # with it) and the locale sources from which the SQL tests compile a
    # locale of their own.
    [ -f "$include/gtest/gtest.h" ] || want libgtest-dev
    [ -f "$include/gmock/gmock.h" ] || want libgmock-dev
    [ -f "$include/sqlite3.h" ] || want libsqlite3-dev
    [ -d /usr/share/i18n/locales ] || want locales
    # The web administration tests drive a headless browser over WebDriver.
    has_program chromium || want chromium
    has_program chromedriver || want chromium-driver
    # The recovery plan's scripts are checked with the Korn shell.
    has_program ksh || want ksh
    # The DES tests compare with the system's crypto library.
    /sbin/ldconfig -p 2>/dev/null | grep -q 'libcrypto\.so\.3 ' || want libssl3
    ;;
  *)
    echo "tools/deps.sh: unknown purpose $purpose (run or test)" >&2
    exit 2
    ;;
esac
# ccache only speeds the build; the build does not need it.
has_program ccache || optional=ccache
optional=${optional:-}

[ -n "$need$optional" ] || exit 0
echo "tools/deps.sh: installing${need}${optional:+ $optional (optional)}"
[ "${ZOZ_DEPS_DRY_RUN:-}" = 1 ] && exit 0
if ! has_program apt-get; then
  echo "tools/deps.sh: no apt-get on this machine; install${need} by hand" >&2
  [ -z "$need" ] && exit 0
  exit 1
fi
if [ "$(id -u)" = 0 ]; then sudo=; else sudo=sudo; fi
$sudo apt-get update -qq || true
# shellcheck disable=SC2086
if [ -n "$optional" ] && $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need $optional; then
  exit 0
fi
[ -z "$need" ] && exit 0
# shellcheck disable=SC2086
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need || {
  echo "tools/deps.sh: could not install${need}" >&2
  exit 1
}
