#!/bin/sh
# The build identity follows the source revision: the generation step, run on every build, writes
# the new revision after a commit and leaves the file untouched (nothing recompiles) otherwise.
#   build_id_test.sh CMAKE SCRIPT TEMPLATE
set -eu
cmake=$1 script=$2 template=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A scratch repository of its own, never one around the temporary folder.
export GIT_CEILING_DIRECTORIES="$work"
repo=$work/repo out=$work/build_id.cpp
git init -q "$repo"
commit() {
  git -C "$repo" -c user.name=test -c user.email=test@invalid commit -q --allow-empty -m "$1"
}
generate() { "$cmake" -DSOURCE_DIR="$repo" -DINPUT="$template" -DOUTPUT="$out" -P "$script"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

commit first
generate
first=$(git -C "$repo" rev-parse HEAD)
grep -q "\"$first\"" "$out" || fail "the first revision is not in $(cat "$out")"

touch -d '2000-01-01 00:00:00' "$out"
generate
[ "$(find "$out" -newermt '2000-01-02' | wc -l)" -eq 0 ] || fail "an unchanged revision rewrote the file"

commit second
generate
second=$(git -C "$repo" rev-parse HEAD)
[ "$first" != "$second" ] || fail "the two commits share a revision"
grep -q "\"$second\"" "$out" || fail "the new revision is not in $(cat "$out")"

rm -rf "$repo/.git"
generate
grep -q "\"0000000000000000000000000000000000000000\"" "$out" || fail "no revision gives no zeros"
echo "build identity follows the revision"
