#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, only when missing, the Debian packages needed to build and test
# the library. Run as root on Debian 12 (bookworm) or newer. A second run on a
# ready machine does nothing and never touches the network.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
# libgtest-dev ships the GTest CMake config and static libraries (it pulls in
# googletest, the sources, as a dependency).
packages=(cmake build-essential pkg-config libgtest-dev libbenchmark-dev clang-format)
# clang-tidy: the checks of .clang-tidy, which the tests run.
packages+=(clang-tidy)
# The Python package's tests and its wheel: pytest, pip and venv of the
# system's python3 (the package's own build needs no setuptools or wheel).
packages+=(python3 python3-pytest python3-pip python3-venv python3-setuptools python3-wheel)
# fast_float (header only): the exact reader of plain decimal numbers.
packages+=(libfast-float-dev)
# clang and libclang-rt-14-dev build the libFuzzer targets.
packages+=(clang libclang-rt-14-dev)
# qcsv: libsmartcols lays out its --table view, scdoc builds its man page,
# libmicrohttpd serves the view command's page.
packages+=(libsmartcols-dev scdoc libmicrohttpd-dev)
# The view command's page is tested in a headless Chromium through Selenium,
# with a font of known shapes for its screenshots.
packages+=(chromium chromium-driver python3-selenium fonts-dejavu-core)
# The companion's compressed input: gzip (zlib), zstd, xz (liblzma) and
# bzip2; the zstd tool makes the command-line tests' zstd input.
packages+=(zlib1g-dev libzstd-dev liblzma-dev libbz2-dev zstd)
# Data frames and arrays of the Python package, its Dask reader and their
# tests; python3-dev for the headers of the interpreter.
packages+=(python3-numpy python3-pandas python3-dev python3-dask python3-distributed)
# The consumer test of the Arrow export runs under valgrind.
packages+=(valgrind)
# A locale with a decimal comma, for the test that numbers follow the
# thread's locale.
packages+=(locales)

is_installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

have_yyjson() {
  command -v pkg-config >/dev/null && pkg-config --exists yyjson
}

missing=()
for p in "${packages[@]}"; do
  is_installed "$p" || missing+=("$p")
done

# The package lists are refreshed once, and only when something is missing.
updated=0
apt_update_once() {
  if [ "$updated" -eq 0 ]; then
    apt-get update -qq
    updated=1
  fi
}

apt_install() {
  apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

if [ "${#missing[@]}" -gt 0 ]; then
  apt_update_once
  for p in "${missing[@]}"; do
    echo "setup: installing $p"
    apt_install "$p"
  done
fi

if ! locale -a 2>/dev/null | grep -qx 'de_DE\.utf8'; then
  echo "setup: generating the de_DE.UTF-8 locale"
  localedef -i de_DE -c -f UTF-8 de_DE.UTF-8
fi

# Prints "URI KEYRING" of the machine's main Debian entry, the one whose
# suites include the release codename itself (not -updates or -security).
main_debian_entry() {
  local codename="$1" f found
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    found="$(awk -v want="$codename" '
      BEGIN { RS = "" }
      {
        types = ""; uris = ""; suites = ""; key = ""
        n = split($0, line, "\n")
        for (i = 1; i <= n; i++) {
          if (line[i] ~ /^Types:/)     types  = " " substr(line[i], 7) " "
          if (line[i] ~ /^URIs:/)      uris   = substr(line[i], 6)
          if (line[i] ~ /^Suites:/)    suites = " " substr(line[i], 8) " "
          if (line[i] ~ /^Signed-By:/) key    = substr(line[i], 11)
        }
        if (types ~ / deb / && suites ~ (" " want " ")) {
          split(uris, u, " "); split(key, k, " ")
          print u[1], k[1]; exit
        }
      }' "$f")"
    if [ -n "$found" ]; then echo "$found"; return; fi
  done
  # Classic one-line entries: deb [options] URI suite components...
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    found="$(awk -v want="$codename" '
      $1 != "deb" { next }
      {
        key = ""; i = 2
        if ($2 ~ /^\[/) {
          for (; i <= NF; i++) {
            if ($i ~ /^\[?signed-by=/) { key = $i; sub(/.*signed-by=/, "", key); sub(/\]$/, "", key) }
            if ($i ~ /\]$/) break
          }
          i++
        }
        if ($(i + 1) == want) { print $i, key; exit }
      }' "$f")"
    if [ -n "$found" ]; then echo "$found"; return; fi
  done
}

# yyjson is packaged from trixie on; those two packages depend only on libc6,
# so on bookworm they are fetched from trixie through a throwaway apt setup
# that leaves the machine's own sources untouched.
install_yyjson_from_trixie() {
  local codename entry uri key
  # shellcheck source=/dev/null
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
  entry="$(main_debian_entry "$codename")"
  uri="${entry%% *}"
  key="${entry#* }"
  if [ -z "$uri" ]; then
    echo "setup: no Debian '$codename' entry found in the apt sources" >&2
    exit 1
  fi
  [ -f "$key" ] || key=/usr/share/keyrings/debian-archive-keyring.gpg

  tmp="$(mktemp -d)" # global: the EXIT trap runs after this function returns
  trap 'rm -rf "$tmp"' EXIT
  # apt downloads as the unprivileged _apt user, into the current folder.
  chown _apt "$tmp"
  mkdir -p "$tmp/lists/partial" "$tmp/cache/archives/partial"
  echo "deb [signed-by=$key] $uri trixie main" >"$tmp/sources.list"
  local opts=(-o "Dir::Etc::SourceList=$tmp/sources.list"
    -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$tmp/lists"
    -o "Dir::Cache=$tmp/cache")
  apt-get "${opts[@]}" update -qq
  (cd "$tmp" && apt-get "${opts[@]}" download -qq libyyjson0 libyyjson-dev)
  apt_install "$tmp"/libyyjson0_*.deb "$tmp"/libyyjson-dev_*.deb
}

if ! have_yyjson; then
  apt_update_once
  echo "setup: installing libyyjson-dev"
  if apt-cache show libyyjson-dev >/dev/null 2>&1; then
    apt_install libyyjson-dev
  else
    install_yyjson_from_trixie
  fi
fi

# Fail loudly unless yyjson is usable for the build.
version="$(pkg-config --modversion yyjson 2>/dev/null || true)"
if [ -z "$version" ] || [ ! -f /usr/include/yyjson.h ]; then
  echo "setup: yyjson is not usable (pkg-config or /usr/include/yyjson.h missing)" >&2
  exit 1
fi

# DuckDB's C library, the consumer in the Arrow export's test, from the npm
# package that ships it, into a cache folder outside the repository. Without
# it (no network, say) that one test is skipped and says why.
duckdb_package="@duckdb/node-bindings-linux-x64@2.0.0-r.1"
duckdb_dir="${XDG_CACHE_HOME:-$HOME/.cache}/quendle_csv/duckdb"
if ! command -v npm >/dev/null; then
  echo "setup: npm is missing; the DuckDB consumer test will be skipped" >&2
elif [ "$(cat "$duckdb_dir/installed" 2>/dev/null)" != "$duckdb_package" ]; then
  echo "setup: installing $duckdb_package into $duckdb_dir"
  mkdir -p "$duckdb_dir"
  [ -f "$duckdb_dir/package.json" ] || echo '{"private": true}' >"$duckdb_dir/package.json"
  if (cd "$duckdb_dir" && npm install --no-audit --no-fund --loglevel=error "$duckdb_package" >/dev/null); then
    echo "$duckdb_package" >"$duckdb_dir/installed"
  else
    echo "setup: could not install $duckdb_package; the DuckDB consumer test will be skipped" >&2
  fi
fi
