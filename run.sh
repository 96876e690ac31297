#!/usr/bin/env bash
# Builds the optimised program and runs it; all arguments go to corvane.
#
# Where the data folder's constants.xml names no central server, the project's stand-in for one is
# started on this computer first (scripts/local-central-server.sh) and named there.
# CORVANE_BUILD_DIR=FOLDER runs the build in FOLDER (its bin/ holds corvane) and builds nothing;
# CORVANE_JOBS=N builds with N jobs at once instead of one per core.
set -euo pipefail
cd "$(dirname "$0")"

if [ -n "${CORVANE_BUILD_DIR:-}" ]; then
    build=$CORVANE_BUILD_DIR
else
    build=build/release
    # The packages are checked at the first build and whenever their list changes.
    if [ ! -e "$build/.packages-installed" ] || [ scripts/install-deps.sh -nt "$build/.packages-installed" ]; then
        scripts/install-deps.sh
        mkdir -p "$build"
        touch "$build/.packages-installed"
    fi
    # Configured once: the build itself runs CMake again when a CMakeLists.txt changed.
    if [ ! -e "$build/build.ninja" ]; then
        echo "run.sh: configuring the optimised build in $build" >&2
        cmake --preset release >&2
        echo "run.sh: building; the first build takes a while (several minutes to half an hour)" >&2
    fi
    # The build's progress goes to standard error, so that the program's own output stays apart.
    # CORVANE_JOBS=N builds with N jobs at once (every core unless set), for a computer shared
    # with other work.
    jobs=${CORVANE_JOBS:-$(nproc)}
    case $jobs in
    '' | *[!0-9]* | 0)
        echo "run.sh: CORVANE_JOBS must be a number of jobs from 1 up, not \"$jobs\"" >&2
        exit 2
        ;;
    esac
    cmake --build --preset release -j "$jobs" >&2
fi

# Asking for help, the version or an exit needs no central server.
needs_server=1
for argument in "$@"; do
    case $argument in
    --help | -h | --version | -v | -exit) needs_server=0 ;;
    esac
done
if [ "$needs_server" = 1 ]; then
    scripts/local-central-server.sh "$build/bin"
fi
exec "$build/bin/corvane" "$@"
