#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UBSan into build/sanitize and
# runs the whole pytest suite against it (plus the C++ unit tests, with leak
# detection). Exits non-zero on any test failure or sanitizer report.
#
#   scripts/sanitize-tests.sh                 # everything
#   scripts/sanitize-tests.sh tests/test_leaks.py -x   # pytest arguments pass through
#
# Leak detection is off for the Python run (detect_leaks=0): at exit CPython
# and NumPy leave interned strings, type objects and module state allocated on
# purpose, and LeakSanitizer suppressions match any frame of an allocation's
# stack, so a suppression wide enough to silence the interpreter silences
# every allocation of this module too (all of them have interpreter frames
# beneath). Leaks of the module are caught instead by tests/test_leaks.py
# (reference counts and resident memory, run here too) and by the C++ unit
# tests, which run below with detect_leaks=1.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENV=$ROOT/.venv
BUILD=$ROOT/build/sanitize
LOGS=$BUILD/sanitizer-logs

say() { printf '[sanitize] %s\n' "$*" >&2; }

[ -x "$VENV/bin/python" ] || { say "no .venv: run ./run setup first"; exit 2; }

say "building into $BUILD"
"$VENV/bin/cmake" -S . -B "$BUILD" -G Ninja -DVOXTREL_SANITIZE=ON -DVOXTREL_CPP_TESTS=ON \
    -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE="$VENV/bin/python" \
    -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" >/dev/null
"$VENV/bin/cmake" --build "$BUILD" -j2 --target _voxtrel _engine

# The package as the tests import it, with the sanitized engine in it: the
# sources of python/voxtrel, the engine just built, and what the build writes
# (the version) from the installed copy.
PKG=$BUILD/pkg
rm -rf "$PKG"
mkdir -p "$PKG"
cp -r python/voxtrel "$PKG/voxtrel"
cp "$BUILD"/_engine*.so "$PKG/voxtrel/"
installed=$("$VENV/bin/python" -c 'import os, voxtrel; print(os.path.dirname(voxtrel.__file__))' 2>/dev/null || true)
if [ -n "$installed" ] && [ -f "$installed/_version.py" ]; then
    cp "$installed/_version.py" "$PKG/voxtrel/"
fi

ASAN_LIB=$(g++ -print-file-name=libasan.so)
UBSAN_LIB=$(g++ -print-file-name=libubsan.so)
[ -e "$ASAN_LIB" ] && [ -e "$UBSAN_LIB" ] || { say "cannot find the ASan/UBSan runtimes of g++"; exit 2; }

# Reports go to files (one per process, forked children included), because
# pytest captures the test's stderr and an aborting process never shows it.
rm -rf "$LOGS"
mkdir -p "$LOGS"
common="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
asan_opts="$common:detect_leaks=0:log_path=$LOGS/asan"
ubsan_opts="$common:log_path=$LOGS/ubsan"

status=0
say "C++ unit tests (with leak detection)"
if "$VENV/bin/cmake" --build "$BUILD" -j2 --target voxtrel_cpp_tests; then
    ASAN_OPTIONS="${asan_opts/detect_leaks=0/detect_leaks=1}" UBSAN_OPTIONS="$ubsan_opts" \
        "$BUILD/voxtrel_cpp_tests" || status=1
else
    say "the C++ unit tests do not build; going on with pytest"
    status=1
fi

# Both modules must come from the sanitized build, not the installed package.
where=$(LD_PRELOAD="$ASAN_LIB $UBSAN_LIB" ASAN_OPTIONS="detect_leaks=0" PYTHONPATH="$PKG:$BUILD" \
    "$VENV/bin/python" -c 'import _voxtrel, voxtrel._engine as e; print(_voxtrel.__file__); print(e.__file__)')
case "$where" in
    "$BUILD/_voxtrel"*"$PKG/voxtrel/_engine"*) ;;
    *) say "the tests would not load the sanitized modules: $where"; exit 2 ;;
esac

say "pytest against the sanitized extensions"
# PYTHONMALLOC=malloc: Python objects come from malloc, so ASan sees misuse of
# them too. The runtime must be preloaded: python itself is not instrumented.
LD_PRELOAD="$ASAN_LIB $UBSAN_LIB" \
ASAN_OPTIONS="$asan_opts" UBSAN_OPTIONS="$ubsan_opts" PYTHONMALLOC=malloc \
PYTHONPATH="$PKG:$BUILD${PYTHONPATH:+:$PYTHONPATH}" \
    "$VENV/bin/python" -m pytest -q -p no:cacheprovider "${@:-tests}" || status=1

if compgen -G "$LOGS/*" >/dev/null; then
    say "sanitizer reports:"
    cat "$LOGS"/* >&2
    status=1
fi
if [ "$status" -ne 0 ]; then
    say "FAILED"
else
    say "clean: no sanitizer report, all tests passed"
fi
exit "$status"
