#!/bin/sh
# check_includes.sh SOURCE_DIR MAP: fails when a file of one of our libraries includes a header
# of a folder its library does not link. MAP has a line per library folder: the folder, then
# the folders of ours its library links (directly or through others), as the build says.
# The logger interface (core/tarologger.h) is a library of its own that every layer links.
src=$1
map=$2
[ -d "$src" ] && [ -r "$map" ] || { echo "usage: check_includes.sh SOURCE_DIR MAP"; exit 1; }
status=0
checked=0
while read -r folder allowed; do
    [ -n "$folder" ] || continue
    [ -d "$src/$folder" ] || { echo "no folder $folder in $src"; status=1; continue; }
    for file in "$src/$folder"/*.cpp "$src/$folder"/*.h; do
        [ -f "$file" ] || continue
        checked=$((checked + 1))
        # Every "folder/..." include of one of our folders.
        grep -oE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z]+/[^"]+"' "$file" |
            sed -E 's/.*"([a-z]+)\/([^"]+)"/\1 \2/' |
            while read -r used header; do
                case " $folder $allowed " in *" $used "*) continue ;; esac
                [ "$used/$header" = core/tarologger.h ] && continue
                [ -d "$src/$used" ] || continue
                echo "${file#$src/}: includes $used/$header, a layer $folder does not link"
            done
    done
done < "$map" > "${TMPDIR:-/tmp}/check_includes.$$"
if [ -s "${TMPDIR:-/tmp}/check_includes.$$" ]; then
    cat "${TMPDIR:-/tmp}/check_includes.$$"
    status=1
fi
rm -f "${TMPDIR:-/tmp}/check_includes.$$"
# The check itself must have looked at something.
[ "$checked" -gt 100 ] || { echo "only $checked files checked"; exit 1; }
[ $status -eq 0 ] && echo "$checked files include only the layers their library links"
exit $status
