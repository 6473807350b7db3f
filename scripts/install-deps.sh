#!/usr/bin/env bash
# Installs what building and testing vornak.comms needs on Debian 12 or 13.
# Idempotent: every step checks first and does nothing when its result is in place.
#   install-deps.sh [--tsan]
set -euo pipefail

with_tsan=0
for arg in "$@"; do
  case "$arg" in
    --tsan) with_tsan=1 ;;
    *) echo "install-deps: unknown option '$arg' (known: --tsan)" >&2; exit 2 ;;
  esac
done

CAPNP_VERSION=1.1.0
CAPNP_SHA256=07167580e563f5e821e3b2af1c238c16ec7181612650c5901330fa9a0da50939
CAPNP_PREFIX=${CAPNP_PREFIX:-/opt/capnproto-${CAPNP_VERSION}}
CAPNP_TSAN_PREFIX=${CAPNP_TSAN_PREFIX:-/opt/capnproto-${CAPNP_VERSION}-tsan}
CACHE=${VORNAK_DEPS_CACHE:-/var/cache/vornak-comms-deps}
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"

log() { printf '[install-deps] %s\n' "$*"; }

debian_major=$(cut -d. -f1 /etc/debian_version 2>/dev/null || echo unknown)
case "$debian_major" in
  12) boost_pkgs="libboost1.81-dev libboost-log1.81-dev libboost-json1.81-dev libboost-regex1.81-dev
                  libboost-filesystem1.81-dev libboost-thread1.81-dev libboost-locale1.81-dev
                  libboost-date-time1.81-dev libboost-system1.81-dev" ;;
  13|trixie*) boost_pkgs="libboost-dev libboost-log-dev libboost-json-dev libboost-regex-dev
                  libboost-filesystem-dev libboost-thread-dev libboost-locale-dev
                  libboost-date-time-dev libboost-system-dev" ;;
  *) echo "install-deps: unsupported system (need Debian 12 or 13, /etc/debian_version says '$debian_major')" >&2
     exit 1 ;;
esac

# --- Debian packages -------------------------------------------------------------------------
# libclang-rt-19-dev: the sanitizer and libFuzzer run-times, for builds with -fsanitize=...;
# llvm-19: llvm-symbolizer, which names the functions in sanitizer reports (the leak
# suppressions match those names).
apt_pkgs="clang-19 libclang-rt-19-dev llvm-19 $boost_pkgs libfmt-dev libgtest-dev libgmock-dev zlib1g-dev pkg-config"
missing=""
for p in $apt_pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  log "installing Debian packages:$missing"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
fi

# --- Python packages -------------------------------------------------------------------------
# Into the environment of the Python that builds and tests: `PYTHON` (as `make PYTHON=...` passes
# it), `python3` by default.
python=${PYTHON:-python3}
if ! "$python" - <<'PY' 2>/dev/null
import importlib.metadata as md
from packaging.version import Version
assert Version(md.version("pybind11")) >= Version("2.12")
for name in ("pytest", "numpy", "scikit_build_core", "cmake", "ninja"):
    md.version(name)
PY
then
  log "installing Python packages for $python"
  if ! pip_output=$("$python" -m pip install -q 'pybind11>=2.12' pytest numpy packaging scikit-build-core \
                      cmake ninja 2>&1); then
    # A Python that the system manages (Debian's own python3) refuses packages from pip.
    if grep -q externally-managed-environment <<<"$pip_output"; then
      echo "install-deps: pip may not install into $python, which the system manages; run from a" \
           "virtual environment (python3 -m venv DIR && . DIR/bin/activate) or name a Python of your" \
           "own (make PYTHON=...)" >&2
    else
      printf '%s\n' "$pip_output" >&2
    fi
    exit 1
  fi
  [ -z "$pip_output" ] || printf '%s\n' "$pip_output"
fi

# --- Cap'n Proto 1.1 (Debian 12 ships 0.9; we build Debian 13's orig tarball) -----------------
fetch_capnp_source() {
  $SUDO mkdir -p "$CACHE"
  tarball="$CACHE/capnproto_${CAPNP_VERSION}.orig.tar.gz"
  have_hash() { [ -f "$tarball" ] && echo "$CAPNP_SHA256  $tarball" | sha256sum -c --status; }
  if have_hash; then
    return
  fi
  log "fetching Cap'n Proto ${CAPNP_VERSION} source"
  apt_dir="$CACHE/apt"
  $SUDO mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
  # The mirror comes from the system's own configuration; our private lists leave it untouched.
  mirror=$(grep -hE '^URIs:' /etc/apt/sources.list.d/debian.sources 2>/dev/null | awk '{print $2}' \
           | grep -v security | head -n1)
  [ -n "$mirror" ] || mirror=$(grep -hE '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}' \
           | grep -v security | head -n1)
  [ -n "$mirror" ] || { echo "install-deps: no Debian mirror found in the apt sources" >&2; exit 1; }
  $SUDO tee "$apt_dir/sources.list.d/trixie-src.sources" >/dev/null <<SRC
Types: deb-src
URIs: $mirror
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
        -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root)
  $SUDO apt-get -q "${opts[@]}" update
  # The pool lacks the .dsc and .debian.tar.xz of 1.1.0-2 (apt exits non-zero for them); the
  # orig tarball arrives, and its pinned hash is what we trust.
  (cd "$CACHE" && $SUDO apt-get -q "${opts[@]}" source --download-only "capnproto=${CAPNP_VERSION}-2") || true
  have_hash || { echo "install-deps: Cap'n Proto source missing or its SHA-256 differs" >&2; exit 1; }
}

# build_capnp <prefix> <build type> [extra compiler flags]: builds the libraries and the `capnp`
# tool into <prefix> once; a stamp named by the source hash and the flags marks a finished build.
build_capnp() {
  local prefix=$1 build_type=$2 flags=${3:-}
  local stamp="$prefix/.vornak-built-$CAPNP_SHA256${flags:+-$(printf '%s' "$flags" | sha256sum | cut -c1-12)}"
  [ ! -f "$stamp" ] || return 0
  fetch_capnp_source
  log "building Cap'n Proto ${CAPNP_VERSION} into $prefix${flags:+ ($flags)}"
  local work
  work=$(mktemp -d)
  tar -xzf "$tarball" -C "$work"
  local src="$work/capnproto-c++-${CAPNP_VERSION}"
  cmake -S "$src" -B "$work/build" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_CXX_STANDARD=20 \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DWITH_OPENSSL=OFF -DWITH_ZLIB=ON \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/configure.log"
  cmake --build "$work/build" -j"${CAPNP_BUILD_JOBS:-$(nproc)}" >"$work/build.log" \
    || { tail -50 "$work/build.log"; rm -rf "$work"; exit 1; }
  $SUDO cmake --install "$work/build" >/dev/null
  # The compiler library is installed without its headers.
  $SUDO mkdir -p "$prefix/include/capnp/compiler"
  $SUDO cp "$src"/src/capnp/compiler/*.h "$prefix/include/capnp/compiler/"
  rm -rf "$work"
  $SUDO touch "$stamp"
}

build_capnp "$CAPNP_PREFIX" Release
# With --tsan, also a copy instrumented for ThreadSanitizer (`make test-tsan`): KJ's own locking
# must be seen by TSan, or every mutex handing data between threads would be reported as a race.
if [ "$with_tsan" = 1 ]; then
  build_capnp "$CAPNP_TSAN_PREFIX" RelWithDebInfo "-fsanitize=thread"
fi
log "dependencies in place"
