#!/usr/bin/env bash
# Sets everything up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# every test; then builds the library, device, tool and engine tests with ThreadSanitizer and
# runs those; then builds the fuzz targets with clang (build-fuzz), replays their seeds and past
# findings and gives each a short run. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

build=build-test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENABLE_SANITIZERS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
(cd "$build" && ctest --output-on-failure --timeout 600 -j "$(nproc)")

# ThreadSanitizer, in a build folder of its own and only for the programs it runs. Of the wizard
# tests only the engines' are built: the others drive real widgets, whose hand-offs between
# threads Qt orders inside itself (its queued signals, timers and painting threads), and Qt is
# not built with TSan, so it would report each of them; silencing that would silence our own
# frames too. The engines reach the pages through our message layer, which tells TSan the
# ordering Qt's queue gives (platform/messages.cpp). Any report fails the test it came from.
# docs/reliability.md tells what TSan reports of the other wizard tests.
tsan=build-tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENABLE_TSAN=ON \
    -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$tsan" -j "$(nproc)" --target disclib_tests device_tests tools_tests engine_tests
(cd "$tsan" && TSAN_OPTIONS="second_deadlock_stack=1" \
    ctest --output-on-failure --timeout 600 -j "$(nproc)")

fuzz=build-fuzz
cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    -DENABLE_FUZZING=ON >/dev/null
cmake --build "$fuzz" -j "$(nproc)"
(cd "$fuzz" && ctest --output-on-failure -j "$(nproc)")
