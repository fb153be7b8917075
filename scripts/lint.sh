#!/usr/bin/env bash
# The source checks of .ci/run: the layout of every C++ file against
# .clang-format, and clang-tidy with .clang-tidy over src/.
#
#   scripts/lint.sh                 format check, then clang-tidy
#   scripts/lint.sh format-check    only the format check (nothing is changed)
#   scripts/lint.sh format          rewrites the files in the layout of .clang-format
#   scripts/lint.sh tidy            only clang-tidy
#
# clang-tidy reads the compile commands of the build in $BUILD (default build;
# CMake writes them when it configures) and runs $JOBS files at a time
# (default: one per processor). The tools are the versions that
# scripts/setup.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format-16}
RUN_CLANG_TIDY=${RUN_CLANG_TIDY:-run-clang-tidy-16}
CLANG_TIDY=${CLANG_TIDY:-clang-tidy-16}
BUILD=${BUILD:-build}
JOBS=${JOBS:-$(nproc)}

# Every C++ source and header of the program, its tests, tools, benchmarks and
# fuzz targets; not the test fixtures.
cxx_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z --cached --others --exclude-standard -- \
            'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'tools/*.cpp' 'tools/*.hpp' \
            'bench/*.cpp' 'bench/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp' ':!:tests/fixtures/*'
    else
        find src tests tools bench fuzz -path tests/fixtures -prune -o \
            -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0
    fi
}

format_check() {
    echo "lint: $CLANG_FORMAT --dry-run --Werror" >&2
    cxx_files | xargs -0 "$CLANG_FORMAT" --dry-run --Werror
}

format_apply() {
    cxx_files | xargs -0 "$CLANG_FORMAT" -i
}

tidy() {
    local db="$BUILD/compile_commands.json"
    if [ ! -f "$db" ]; then
        echo "lint: no $db; configure the build first (make lint does)" >&2
        exit 1
    fi
    echo "lint: $CLANG_TIDY over src/, $JOBS at a time" >&2
    # Only the program's own translation units; its headers are checked
    # through them (HeaderFilterRegex in .clang-tidy).
    local src
    src=$(printf '%s/src/' "$(pwd -P)" | sed 's/[][\.*^$+?(){}|]/\\&/g')
    "$RUN_CLANG_TIDY" -quiet -clang-tidy-binary "$(command -v "$CLANG_TIDY")" \
        -p "$BUILD" -j "$JOBS" "^$src"
}

case "${1:-all}" in
    format-check) format_check ;;
    format) format_apply ;;
    tidy) tidy ;;
    all) format_check && tidy ;;
    *) echo "usage: scripts/lint.sh [format-check|format|tidy]" >&2; exit 2 ;;
esac
