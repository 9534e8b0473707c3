#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it (the house style).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' '*.hh' | xargs -0 clang-format --dry-run -Werror
