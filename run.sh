#!/usr/bin/env bash
# Sets everything up and runs the programs on virtual demo drives.
#
#   ./run.sh            Vantrel (with a display), or a walk through both wizards without one
#   ./run.sh korvane    Korvane
#   ./run.sh demo       the walk through both wizards, display or not
#
# The walk runs the wizards on the offscreen platform with the demo drives, made afresh each
# time: Vantrel grabs the mixed-mode CD, Korvane burns the demo image onto the blank CD-R and
# DVD+R, and Vantrel grabs the burned CD back, which must be identical to the image; then
# cdrskin, unmodified, burns the image onto a fresh virtual CD-R through `vdrive exec` and the
# track reads back identical. A picture of every page and the saved logs go into demo-out/.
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
walk() { QT_QPA_PLATFORM=offscreen "$build/tools/wizard_walk" "$@" 2>/dev/null; }
echo
echo "== walking the wizards (no display: offscreen) =="
echo "-- Vantrel grabs the mixed-mode CD --"
walk vantrel "$out"
echo
echo "-- Korvane burns the demo image onto the blank CD-R, Disc-At-Once PQ --"
walk korvane "$out" --image demo/files/data.iso --drive "CD-RW 48X" --mode dao-pq \
    --prefix korvane-cd
echo
echo "-- Korvane burns the demo image onto the blank DVD+R, Track-At-Once --"
walk korvane "$out" --image demo/files/data.iso --drive "DVD-RW 16X" --mode tao \
    --prefix korvane-dvd
echo
echo "-- Vantrel grabs the burned CD back --"
"$build/tools/vdrive" load demo-cd-writer
walk vantrel "$out/burned-cd" --drive "CD-RW 48X" --prefix vantrel-burned
echo
echo "== the round trip =="
# A CD track is at least 300 blocks (4 s): a shorter image is burned padded with zero blocks, so
# the grabbed track is the image followed by zeros.
image=demo/files/data.iso
grabbed=$out/burned-cd/track1.iso
size=$(stat -c %s "$image")
echo "burned:  $(sha256sum "$image" | cut -d' ' -f1)  $image ($size bytes)"
echo "grabbed: $(head -c "$size" "$grabbed" | sha256sum | cut -d' ' -f1)  demo-out/burned-cd/track1.iso (its first $size of $(stat -c %s "$grabbed") bytes)"
if cmp -s -n "$size" "$image" "$grabbed" &&
    [ "$(tail -c +$((size + 1)) "$grabbed" | tr -d '\0' | wc -c)" -eq 0 ]; then
    echo "the grabbed image is identical to the burned one (the rest is the track's zero padding)"
else
    echo "the grabbed image DIFFERS from the burned one" >&2
    exit 1
fi
echo
echo "the mixed-mode CD's data track came from: $(sha256sum demo/files/data.iso | cut -d' ' -f1)  demo/files/data.iso"
echo
echo "== an unmodified program burns the demo image: cdrskin on a fresh virtual CD-R =="
# vdrive exec shows the drive to cdrskin as /dev/sr0 (in a private mount namespace) and serves
# its commands; the burned track then reads back through the library.
"$build/tools/vdrive" create demo-peer-writer --model cd-writer --device-name CdRom4 \
    --address 9:0:4:0
"$build/tools/vdrive" insert demo-peer-writer --blank cd-r
"$build/tools/vdrive" exec demo-peer-writer -- cdrskin dev=/dev/sr0 -v -sao "$image" 2>&1 |
    grep -E "^(cdrskin: (burning done|FATAL|SORRY)|Media summary|Track 01:)" || true
"$build/tools/vdrive" read demo-peer-writer --track 1 "$out/cdrskin-track1.iso" 2>/dev/null
echo "burned:  $(sha256sum "$image" | cut -d' ' -f1)  $image ($size bytes)"
echo "read:    $(head -c "$size" "$out/cdrskin-track1.iso" | sha256sum | cut -d' ' -f1)  demo-out/cdrskin-track1.iso (its first $size bytes)"
if cmp -s -n "$size" "$image" "$out/cdrskin-track1.iso"; then
    echo "cdrskin's burn reads back identical to the image"
else
    echo "cdrskin's burn DIFFERS from the image" >&2
    exit 1
fi
echo
echo "pictures of every page and the saved logs are in $out"
