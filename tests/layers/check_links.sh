#!/bin/sh
# Fails when the program loads FFmpeg, libass or LibRaw, or carries code of the server, the
# library, the media engine or anything above them.
program=$1
# A class of the foundation the program is known to use.
expected=${2:-TaroZipReader}
[ -x "$program" ] || { echo "no program at $program"; exit 1; }
libs=$(ldd "$program") || { echo "ldd failed on $program"; exit 1; }
found=$(printf '%s\n' "$libs" | grep -E 'libav(codec|format|util|filter|device)|libsw(scale|resample)|libass|libraw' )
if [ -n "$found" ]; then
    echo "loads libraries it must not:"; printf '%s\n' "$found"; exit 1
fi
symbols=$(nm -C "$program") || { echo "nm failed on $program"; exit 1; }
# A build with shared libraries carries the code in the libraries of ours the program loads:
# those from outside the system's library folders.
for lib in $(printf '%s\n' "$libs" | awk '$3 ~ /^\// && $3 !~ /^\/(usr\/)?lib(32|64|x32)?\// { print $3 }'); do
    more=$(nm -C -D --defined-only "$lib") || { echo "nm failed on $lib"; exit 1; }
    symbols=$(printf '%s\n%s\n' "$symbols" "$more")
done
# The manager's D-Bus proxies (Taro...Interface), pages (Taro...Page) and dialogs (Taro...Form)
# are its own code, and the platform's TaroFileStamp is the foundation's.
found=$(printf '%s\n' "$symbols" | grep -E ' (TaroNet|TaroStream|TaroAv|TaroFile|TaroUser|TaroMeta|TaroProc|TaroDaemon|TaroHttpLive|TaroSubtitle)[A-Za-z]*::' | grep -vE ' Taro[A-Za-z]*(Interface|Page|Form)::| TaroFileStamp::' | head -5)
if [ -n "$found" ]; then
    echo "carries code of higher layers:"; printf '%s\n' "$found"; exit 1
fi
# The check itself must see something: the foundation's own code is there.
printf '%s\n' "$symbols" | grep -q " $expected::" || { echo "no foundation code found"; exit 1; }
echo "links only the foundation and platform"
