#!/bin/sh
# The project's version (project(... VERSION) in CMakeLists.txt) is the
# package's: the top entry of debian/changelog must carry it, and the
# metainfo's first release that version, with the same date as that entry.
#   scripts/check-version.sh [source folder]
set -eu
top=${1:-.}
project=$(sed -n 's/^project([A-Za-z]* VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ -n "$project" ] || { echo "check-version: no project(... VERSION ...) in $top/CMakeLists.txt" >&2; exit 1; }
package=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
if [ "$package" != "$project" ]; then
    echo "check-version: debian/changelog is at $package, CMakeLists.txt at $project:" \
         "add a debian/changelog entry for $project (dch -v $project)," \
         "or set the project's version in CMakeLists.txt back to $package" >&2
    exit 1
fi
date=$(date -u -d "$(dpkg-parsechangelog -l "$top/debian/changelog" -S Date)" +%F)
metainfo=$top/data/org.vantelo.DialogueConcert.metainfo.xml.in
# Its releases are kept, the newest first: the first is this version's.
first=$(grep -m1 '<release ' "$metainfo" | sed 's/^ *//')
case $first in
"<release version=\"$project\" date=\"$date\""*) ;;
*)
    echo "check-version: the first release in $metainfo is '$first':" \
         "add <release version=\"$project\" date=\"$date\"> above the others (keep them)," \
         "dated as debian/changelog's $project" >&2
    exit 1 ;;
esac
echo "check-version: $project, released $date"
