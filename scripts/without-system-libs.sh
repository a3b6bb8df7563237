#!/usr/bin/env bash
# Runs a command with the system's oneTBB and Boost out of reach: in a mount
# namespace of its own, empty folders are mounted over their header and CMake
# folders and /dev/null over every oneTBB library file, so neither a build
# nor the dynamic loader can use them (a library still named in the loader's
# cache then fails to load instead of being found). Nothing changes outside
# the command.
#
#   scripts/without-system-libs.sh .venv/bin/python -m pip install .
#
# Needs root, or unprivileged user namespaces (then `unshare -r` maps the
# caller to root inside).
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG ...]" >&2; exit 2; }

if [ "${VOXTREL_INSIDE_HIDING:-}" != 1 ]; then
    flags=(--mount --propagation private)
    [ "$(id -u)" -eq 0 ] || flags+=(--map-root-user)
    VOXTREL_INSIDE_HIDING=1 exec unshare "${flags[@]}" "$0" "$@"
fi

empty=$(mktemp -d)
hidden=()
shopt -s nullglob
for dir in /usr/include/boost /usr/include/tbb /usr/include/oneapi /usr/local/include/boost \
           /usr/local/include/tbb /usr/local/include/oneapi \
           /usr/lib/cmake/TBB /usr/lib/*/cmake/TBB /usr/lib64/cmake/TBB /usr/local/lib/cmake/TBB \
           /usr/lib/cmake/[Bb]oost* /usr/lib/*/cmake/[Bb]oost* /usr/lib64/cmake/[Bb]oost* \
           /usr/local/lib/cmake/[Bb]oost*; do
    [ -d "$dir" ] || continue
    mount --bind "$empty" "$dir"
    hidden+=("$dir")
done
for lib in /usr/lib/libtbb*.so* /usr/lib/*/libtbb*.so* /usr/lib64/libtbb*.so* /usr/local/lib/libtbb*.so*; do
    # A symbolic link is followed: the file behind it is covered, once.
    [ -e "$lib" ] && [ -s "$lib" ] || continue
    mount --bind /dev/null "$lib"
    hidden+=("$(readlink -f "$lib")")
done
shopt -u nullglob
printf '[without-system-libs] hidden: %s\n' "${hidden[*]:-nothing (none installed)}" >&2
unset VOXTREL_INSIDE_HIDING
exec "$@"
