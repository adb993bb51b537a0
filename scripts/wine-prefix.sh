# Sourced by build-windows.sh and wine-e2e.sh: Wine, and a booted Wine
# prefix for one run.
#
# Booting a prefix (wineboot) takes long on a small machine, so a booted
# one is kept outside the build tree, in QUILLON_WINE_CACHE (default
# ~/.cache/quillon) as wineprefix-VERSION, and each run works on a copy of
# its own: no two runs share a prefix or see what another left in one. It
# is booted again when Wine's version changes or a boot did not complete;
# a lock keeps two runs from booting it at once.

# wine64 is /usr/lib/wine/wine64 on Debian; the wine package adds a wrapper
# in PATH.
quillon_find_wine() {
  local w
  for w in /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null || true)" "$(command -v wine 2>/dev/null || true)"; do
    if [ -n "$w" ] && [ -x "$w" ]; then echo "$w"; return 0; fi
  done
  return 1
}

quillon_find_wineserver() {
  local s
  for s in /usr/lib/wine/wineserver "$(command -v wineserver 2>/dev/null || true)"; do
    if [ -n "$s" ] && [ -x "$s" ]; then echo "$s"; return 0; fi
  done
  return 1
}

# quillon_wine_prefix WINE DEST LOG: DEST becomes a fresh copy of the booted
# prefix of this Wine version; wineboot's output goes to LOG. The Wine
# variables other than WINEPREFIX (WINEARCH, WINEDEBUG, WINEDLLOVERRIDES)
# are the caller's.
quillon_wine_prefix() {
  local wine=$1 dest=$2 log=$3
  local cache=${QUILLON_WINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillon}
  local version server
  version=$("$wine" --version 2>/dev/null | sed 's/[^A-Za-z0-9.+~-]\+/_/g; s/_$//')
  [ -n "$version" ] || { echo "wine-prefix: $wine does not tell its version" >&2; return 1; }
  server=$(quillon_find_wineserver) || { echo "wine-prefix: wineserver not found" >&2; return 1; }
  local template=$cache/wineprefix-$version
  mkdir -p "$cache"
  (
    flock 9
    if [ "$(cat "$template/.quillon-booted" 2>/dev/null)" != "$version" ]; then
      rm -rf "$template" "$template.boot"
      echo "wine-prefix: booting $template"
      if ! WINEPREFIX=$template.boot timeout --kill-after=10 "${QUILLON_WINE_BOOT_SECONDS:-180}" \
           "$wine" wineboot -i >"$log" 2>&1; then
        cat "$log" >&2
        echo "wine-prefix: wineboot failed or timed out" >&2
        WINEPREFIX=$template.boot "$server" -k 2>/dev/null
        rm -rf "$template.boot"
        exit 1
      fi
      # The registry is on disk once the server has ended.
      WINEPREFIX=$template.boot timeout 60 "$server" -w
      echo "$version" >"$template.boot/.quillon-booted"
      mv "$template.boot" "$template"
      # Prefixes of other Wine versions are not used again.
      find "$cache" -maxdepth 1 -name 'wineprefix-*' ! -name "wineprefix-$version" ! -name "wineprefix-$version.*" \
        -exec rm -rf {} +
    fi
    rm -rf "$dest"
    mkdir -p "$(dirname "$dest")"
    cp -a "$template" "$dest"
  ) 9>"$cache/wineprefix-$version.lock"
}
