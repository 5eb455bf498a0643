#!/usr/bin/env bash
# Sets everything up and runs what the programs can do so far on virtual demo drives.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

build=build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

scripts/make-demo.sh "$build/tools"
export DISCLIB_DRIVES=$PWD/demo/drives

echo
echo "== scan by device name (SPTI) =="
"$build/tools/vdrive" scan
echo
echo "== scan by SCSI address (ASPI) =="
"$build/tools/vdrive" scan --aspi
echo
"$build/tools/vdrive" show demo-cd-rom
