#!/usr/bin/env bash
# The source checks of .ci/run: the layout of every C++ file against
# .clang-format, clang-tidy with .clang-tidy over src/ and tools/, shellcheck
# (.shellcheckrc) over every shell script and flake8 (.flake8) over every
# Python file.
#
#   scripts/lint.sh                 format check, then lint
#   scripts/lint.sh format-check    only the format check (nothing is changed)
#   scripts/lint.sh format          rewrites the files in the layout of .clang-format
#   scripts/lint.sh lint            clang-tidy, shellcheck and flake8 (make lint)
#   scripts/lint.sh tidy            only clang-tidy
#   scripts/lint.sh shell           only shellcheck
#   scripts/lint.sh python          only flake8
#
# clang-tidy reads the compile commands of the build in $BUILD (default build;
# CMake writes them when it configures) and runs $JOBS files at a time
# (default: one per processor). The tools are the versions that
# scripts/setup.sh installs. Each check runs even when one before it failed;
# the status is 1 when any of them found something.
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format-16}
RUN_CLANG_TIDY=${RUN_CLANG_TIDY:-run-clang-tidy-16}
CLANG_TIDY=${CLANG_TIDY:-clang-tidy-16}
SHELLCHECK=${SHELLCHECK:-shellcheck}
FLAKE8=${FLAKE8:-flake8}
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

# Every file of the repository (tracked or new, not ignored), NUL-separated.
repository_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z --cached --others --exclude-standard
    else
        find . -path ./.git -prune -o -path "./$BUILD" -prune -o -type f -printf '%P\0'
    fi
}

# Sets line to the first line of a file (read by the shell itself: there are
# many files to look at); fails on an empty or unreadable file.
first_line() {
    line=
    IFS= read -r line <"$1" 2>/dev/null || [ -n "$line" ]
}

# The shell scripts: *.sh, files that start with a sh or bash line, and the
# bash completions (which carry a shellcheck shell directive).
shell_files() {
    local file line
    while IFS= read -r -d '' file; do
        [ -f "$file" ] || continue
        case "$file" in
        tests/fixtures/*) continue ;;
        *.sh | dist/bash-completion/*) printf '%s\0' "$file" ;;
        *) if first_line "$file" && [[ $line =~ ^\#!.*([/\ ]bash|/sh)$ ]]; then printf '%s\0' "$file"; fi ;;
        esac
    done < <(repository_files)
}

# The Python files: *.py and files that start with a python line.
python_files() {
    local file line
    while IFS= read -r -d '' file; do
        [ -f "$file" ] || continue
        case "$file" in
        *.py) printf '%s\0' "$file" ;;
        *) if first_line "$file" && [[ $line =~ ^\#!.*python3?$ ]]; then printf '%s\0' "$file"; fi ;;
        esac
    done < <(repository_files)
}

shell_check() {
    echo "lint: $SHELLCHECK over the shell scripts" >&2
    shell_files | xargs -0 "$SHELLCHECK"
}

python_check() {
    echo "lint: $FLAKE8 over the Python files" >&2
    python_files | xargs -0 "$FLAKE8"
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
    echo "lint: $CLANG_TIDY over src/ and tools/, $JOBS at a time" >&2
    # Only the translation units of the programs and their libraries; their
    # headers are checked through them (HeaderFilterRegex in .clang-tidy).
    local top
    top=$(pwd -P | sed 's/[][\.*^$+?(){}|]/\\&/g')
    "$RUN_CLANG_TIDY" -quiet -clang-tidy-binary "$(command -v "$CLANG_TIDY")" \
        -p "$BUILD" -j "$JOBS" "^$top/src/" "^$top/tools/"
}

# Every check, each whether or not one before it failed.
lint_all() {
    local status=0
    shell_check || status=1
    python_check || status=1
    tidy || status=1
    return "$status"
}

case "${1:-all}" in
    format-check) format_check ;;
    format) format_apply ;;
    lint) lint_all ;;
    tidy) tidy ;;
    shell) shell_check ;;
    python) python_check ;;
    all) format_check && lint_all ;;
    *) echo "usage: scripts/lint.sh [format-check|format|lint|tidy|shell|python]" >&2; exit 2 ;;
esac
