#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix and checks that qcsv, its man
# page and its bash completion are there and that the installed tool runs.
# Usage: check_qcsv_install.sh BUILD_DIR BINDIR MANDIR DATADIR VERSION
set -eu
build=$1 bindir=$2 mandir=$3 datadir=$4 version=$5
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test "$("$prefix/$bindir/qcsv" --version)" = "qcsv $version"
grep -q '^\.TH "qcsv" "1"' "$prefix/$mandir/man1/qcsv.1"
grep -q '^complete -F _qcsv qcsv$' "$prefix/$datadir/bash-completion/completions/qcsv"
