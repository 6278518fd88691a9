#!/usr/bin/env bash
# tools_from_lists.sh TOOLS LIST...: each program that the configure found,
# one path a line in TOOLS, comes from a Debian package that the set-up
# lists (LIST, one package a line, # starting a comment) bring: one they
# name, one those depend on or recommend (apt-get install follows both),
# or one that every Debian system has (Essential, or of required priority).
# A tool found only because someone installed it by hand fails here, and
# the package to add to a list is named.
set -euo pipefail
export LC_ALL=C
tools=$1
shift

# Every installed package, as "name|essential|priority|provides|pulls".
scratch=$(mktemp)
trap 'rm -f "$scratch" "$scratch".*' EXIT
dpkg-query -W -f='${db:Status-Abbrev}|${Package}|${Essential}|${Priority}|${Provides}|${Pre-Depends}, ${Depends}, ${Recommends}\n' |
  awk -F'|' '$1 ~ /^ii/ { print $2 "|" $3 "|" $4 "|" $5 "|" $6 }' >"$scratch"

# The packages the lists bring, and all they pull in that is installed:
# every alternative of an "a | b" that is installed, and every installed
# provider of a virtual package.
reached=$(sed 's/#.*//' "$@" | xargs -n1 | awk -F'|' '
  function names(field, out,   parts, n, i, name) {
    gsub(/\([^)]*\)|\[[^]]*\]|<[^>]*>/, "", field)
    n = split(field, parts, /[,|]/)
    for (i = 1; i <= n; i++) {
      name = parts[i]
      gsub(/[ \t]/, "", name)
      sub(/:.*/, "", name)
      if (name != "") out[name] = 1
    }
  }
  NR == FNR {
    have[$1] = 1
    pulls[$1] = $5
    delete given
    names($4, given)
    for (p in given) providers[p] = providers[p] " " $1
    next
  }
  { queue[++tail] = $0 }
  END {
    for (head = 1; head <= tail; head++) {
      name = queue[head]
      if (name in seen) continue
      seen[name] = 1
      if (name in providers) {
        n = split(providers[name], by, " ")
        for (i = 1; i <= n; i++) queue[++tail] = by[i]
      }
      if (!(name in have)) continue
      print name
      delete wanted
      names(pulls[name], wanted)
      for (w in wanted) queue[++tail] = w
    }
  }' "$scratch" -)

# candidates PATH: where a package may list PATH, on a system whose /usr is
# merged and whose packages may still list /bin and /lib, and on through
# each link on the way to the file (an alternative's, as /usr/bin/c++).
candidates() {
  local path=$1 target
  for _ in 1 2 3 4 5 6 7 8; do
    echo "$path"
    [[ $path == /usr/* ]] && echo "${path#/usr}"
    [[ -L $path ]] || return 0
    target=$(readlink "$path")
    [[ $target == /* ]] || target=$(dirname "$path")/$target
    path=$target
  done
}

# Each tool's candidates, then which package holds each, asked of dpkg at
# once: "tool|candidate" and "candidate|package".
while IFS= read -r tool; do
  [[ -n $tool ]] || continue
  candidates "$tool" | sed "s|^|$tool\||"
done <"$tools" >"$scratch.tools"
cut -d'|' -f2 "$scratch.tools" | sort -u | xargs -d '\n' dpkg-query -S 2>/dev/null | grep -v '^diversion' |
  sed -E 's/^([^:,]+)[^:]*(:[a-z0-9]+)?: (.*)$/\3|\1/' >"$scratch.owners" || true

missing=0
checked=0
while IFS= read -r tool; do
  [[ -n $tool ]] || continue
  checked=$((checked + 1))
  package=$(awk -F'|' -v tool="$tool" 'NR == FNR { owner[$1] = $2; next }
    $1 == tool && ($2 in owner) { print owner[$2]; exit }' "$scratch.owners" "$scratch.tools")
  if [[ -z $package ]]; then
    echo "$tool: no installed package holds it"
    missing=$((missing + 1))
    continue
  fi
  if grep -qx -- "$package" <<<"$reached"; then
    continue
  fi
  if awk -F'|' -v p="$package" '$1 == p && ($2 == "yes" || $3 == "required") { found = 1 } END { exit !found }' \
    "$scratch"; then
    continue
  fi
  echo "$tool: from $package, which no list brings: add it to one of $*"
  missing=$((missing + 1))
done <"$tools"
echo "$checked tools found by the configure, $missing from a package no list brings"
((checked > 0 && missing == 0))
