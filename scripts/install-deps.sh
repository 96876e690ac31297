#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Corvane needs.
# Idempotent: quiet when everything is present; `apt-get update` runs only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  cmake ninja-build g++ clang-14 libclang-rt-14-dev ccache pkg-config
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3
  # libraries of the core
  libcrypto++-dev libsodium-dev libssl-dev openssl libsqlite3-dev sqlite3 libcurl4-openssl-dev
  # the X screensaver extension's idle time for the user-activity monitor
  libxss-dev libx11-dev
  # the HTTP(S) fixture server of the tests
  libcpp-httplib-dev
  # an HTTP CONNECT proxy for the TCP transport's tunnel tests
  tinyproxy
  # fast CRC-32 of files and the xdelta3 wrapper's checksums and sample (ISA-L); joining the CRCs
  # of a large file's parts (zlib)
  libisal-dev zlib1g-dev
  # SOAP runtime and its code generator
  gsoap libgsoap-dev
  # ENet: the RDHP hole-punching transport between buddies
  libenet-dev
  # tools the program runs
  xdelta3
  # router port mapping (UPnP); the tests' router runs Debian's miniupnpd daemon in a network
  # namespace with legacy iptables. miniupnpd-iptables holds only the daemon and its scripts: the
  # package with the system service (miniupnpd) is never installed, so nothing is started or
  # enabled on the machine
  libminiupnpc-dev iptables miniupnpd-iptables
  # the router lab's namespaces, links and bridges (ip) and its shaped WAN links (tc)
  iproute2
  # the file-manager extension: Nautilus 43's extension API, GTK 4 for its one dialog, the icon
  # cache tool its installer runs; Nautilus itself, Xvfb and a session bus for its tests
  libnautilus-extension-dev libgtk-4-dev gtk-update-icon-cache nautilus xvfb dbus binutils
  # the desktop front end (Qt 6 Widgets); its tests run on an Xvfb display with a trayer tray host;
  # the help pages open in the user's browser through the desktop's opener (xdg-open)
  qt6-base-dev xauth trayer xdg-utils
  # buddy chat over XMPP (gloox); its tests run Debian's prosody as the chat server
  libgloox-dev prosody
  # the program's window is found and clicked by title in its tests; crash-report zips are listed
  xdotool x11-utils unzip
  # the installer's desktop and log-in entries are checked by the desktop's own validator; the
  # program's notices go to a desktop notification service, in the tests Debian's dunst
  desktop-file-utils dunst

  # ---- benchmark packages: only the benchmarks under bench/ use these, to compare with ----
  # other backup programs on the same machine in the same run (bench_first_backup), and a real
  # tree to back up and restore (Debian's Linux source, unpacked once into the benchmarks' cache)
  restic borgbackup linux-source-6.1
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO=sudo
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq || { echo "install-deps: apt-get update failed" >&2; exit 1; }
for pkg in "${missing[@]}"; do
  if ! $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "$pkg" >/dev/null; then
    echo "install-deps: failed to install Debian package '$pkg'" >&2
    exit 1
  fi
done
