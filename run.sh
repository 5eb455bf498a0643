#!/usr/bin/env bash
# Sets everything up and runs the programs on virtual demo drives.
#
#   ./run.sh            Vantrel (with a display), or a walk through both wizards without one
#   ./run.sh korvane    Korvane
#   ./run.sh demo       the walk through both wizards, display or not
#
# The walk runs the wizards on the offscreen platform, goes through their pages with the demo
# drives and saves a picture of every page into demo-out/.
set -euo pipefail
cd "$(dirname "$0")"

what=${1:-vantrel}
case "$what" in
    vantrel|korvane|demo) ;;
    *) echo "usage: ./run.sh [vantrel|korvane|demo]" >&2; exit 2 ;;
esac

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

if [ "$what" != demo ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
    program=$build/grabber/vantrel
    [ "$what" = korvane ] && program=$build/burner/korvane
    echo
    echo "starting $program on the demo drives"
    exec "$program"
fi

out=$PWD/demo-out
rm -rf "$out"
mkdir -p "$out"
echo
echo "== walking the wizards (no display: offscreen) =="
QT_QPA_PLATFORM=offscreen "$build/tools/wizard_walk" vantrel "$out" 2>/dev/null
echo
QT_QPA_PLATFORM=offscreen "$build/tools/wizard_walk" korvane "$out" 2>/dev/null
echo
echo "the demo disc's data track came from: $(sha256sum demo/files/data.iso | cut -d' ' -f1)  demo/files/data.iso"
echo
echo "pictures of every page and the saved log are in $out"
