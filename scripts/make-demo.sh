#!/usr/bin/env bash
# Makes the demo virtual drives in demo/drives, from files generated here: a CD writer with a
# blank CD-R, a DVD writer with a blank DVD+R, a CD-ROM drive with a mixed-mode disc (a small
# ISO 9660 data track, then three audio tracks of tones) and a drive with no disc. Running it
# again starts from scratch.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${1:-build/tools}
demo=$PWD/demo
export DISCLIB_DRIVES=$demo/drives

rm -rf "$demo/drives" "$demo/files"
mkdir -p "$demo/drives" "$demo/files/content"

files=$demo/files
cat > "$files/content/README.TXT" <<'TEXT'
This disc was made by the Vantrel and Korvane demo.
Its first track holds this small ISO 9660 file system; three audio tracks of tones follow.
TEXT
printf 'track %s\n' 1 2 3 > "$files/content/TRACKS.TXT"
xorriso -as mkisofs -quiet -V VANTREL_DEMO -J -o "$files/data.iso" "$files/content"

"$bin/mktone" "$files/tone1.wav" --freq 440 --seconds 4
"$bin/mktone" "$files/tone2.wav" --freq 554.37 --seconds 3
"$bin/mktone" "$files/tone3.wav" --freq 659.25 --seconds 5

cat > "$files/mixed.cue" <<'CUE'
FILE "data.iso" BINARY
  TRACK 01 MODE1/2048
    INDEX 01 00:00:00
FILE "tone1.wav" WAVE
  TRACK 02 AUDIO
    PREGAP 00:02:00
    INDEX 01 00:00:00
FILE "tone2.wav" WAVE
  TRACK 03 AUDIO
    INDEX 01 00:00:00
FILE "tone3.wav" WAVE
  TRACK 04 AUDIO
    INDEX 01 00:00:00
CUE

vdrive() { "$bin/vdrive" "$@"; }
vdrive create demo-cd-writer --model cd-writer --device-name CdRom0 --address 9:0:0:0
vdrive insert demo-cd-writer --blank cd-r
vdrive create demo-dvd-writer --model dvd-writer --device-name CdRom1 --address 9:0:1:0
vdrive insert demo-dvd-writer --blank dvd+r
vdrive create demo-cd-rom --model cd-rom --device-name CdRom2 --address 9:0:2:0
vdrive insert demo-cd-rom --cue "$files/mixed.cue"
vdrive create demo-empty --model bd-writer --device-name CdRom3 --address 9:0:3:0
echo "demo drives in $DISCLIB_DRIVES:"
vdrive list
