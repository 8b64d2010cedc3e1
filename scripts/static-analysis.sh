#!/usr/bin/env bash
# Static analysis of every firmware source (firmware/, all files): cppcheck and clang-tidy,
# zero findings allowed. The clang-tidy profile is .clang-tidy at the repository root; the
# cppcheck options are below. Both see the sources as the host build compiles them, plus the
# clang warnings that catch what the firmware must not have (global constructors, exit-time
# destructors). Needs only what scripts/setup.sh installs; no build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(find firmware -name '*.cpp' | sort)
mapfile -t headers < <(find firmware -name '*.h' | sort)

compile_flags=(
    -std=c++20 -Ifirmware -fno-exceptions -fno-rtti
    -Wall -Wextra -Wconversion -Wsign-conversion -Wshadow
    -Wglobal-constructors -Wexit-time-destructors
)

echo "cppcheck: ${#sources[@]} sources"
# warning/style/performance/portability: bugs and suspicious code. Left out: unusedFunction
# (the HAL offers operations the controller does not call), missingIncludeSystem (the
# standard headers are the compiler's) and badBitmaskCheck (the driver library's option words
# are or-ed from flags of which some are 0, as the chip maker publishes them). In the clock
# set-up the same idiom makes two zero flags "the same expression"; that one check is left out
# for that one file.
cppcheck --quiet --error-exitcode=1 --inline-suppr \
    --std=c++20 --language=c++ --platform=unix32 \
    --enable=warning,style,performance,portability \
    --suppress=missingIncludeSystem \
    --suppress=unusedFunction \
    --suppress=badBitmaskCheck \
    --suppress=knownConditionTrueFalse:firmware/hal_io_init.cpp \
    -Ifirmware \
    "${sources[@]}"

echo "clang-tidy: ${#sources[@]} sources, ${#headers[@]} headers through them"
status=0
for source in "${sources[@]}"; do
    if ! report=$(clang-tidy --quiet "$source" -- "${compile_flags[@]}" 2>&1); then
        status=1
        grep -v 'warnings generated' <<<"$report" || true
    fi
done
if [ "$status" -ne 0 ]; then
    echo "static analysis: findings above" >&2
    exit 1
fi
echo "static analysis: no findings"
