#!/usr/bin/env bash
# Installs the build into a scratch root and checks that everything lands where the desktop
# and the programs look for it.
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" --prefix /usr/local >/dev/null
prefix=$root/usr/local
fail=0
check() { if ! "$@"; then echo "missing: ${*: -1}"; fail=1; fi; }
for program in vantrel korvane; do
    check test -x "$prefix/libexec/vantrel-korvane/$program"
    check test -L "$prefix/bin/$program"
    # The link resolves to the program, whose folder holds its help.
    check test "$(readlink -f "$prefix/bin/$program")" = "$prefix/libexec/vantrel-korvane/$program"
    check test -f "$prefix/share/applications/$program.desktop"
    for size in 16 32 48 256; do
        check test -s "$prefix/share/icons/hicolor/${size}x${size}/apps/$program.png"
    done
done
check test -f "$prefix/libexec/vantrel-korvane/vantrelhelp.html"
check test -f "$prefix/libexec/vantrel-korvane/help.html"
check test -x "$prefix/bin/vdrive"
check test -f "$prefix/libexec/vantrel-korvane/libvdrive_preload.so"
# The installed vdrive finds the adapter it preloads.
drives=$root/drives
DISCLIB_DRIVES=$drives "$prefix/bin/vdrive" create d --model cd-writer >/dev/null
if ! DISCLIB_DRIVES=$drives "$prefix/bin/vdrive" exec d -- sh -c 'test -b /dev/sr0'; then
    echo "the installed vdrive exec does not show its drive"; fail=1
fi
if [ -e "$prefix/libexec/vantrel-korvane/skin.skf" ]; then
    echo "a skin was installed"; fail=1
fi
grep -q '^Exec=vantrel' "$prefix/share/applications/vantrel.desktop" || { echo "bad Exec"; fail=1; }
exit $fail
