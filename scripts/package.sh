#!/usr/bin/env bash
# Builds the release set of the commit that is checked out, into OUT/dist
# (OUT is build/release unless given):
#
#   quillon-simple-acme_VERSION_ARCH.deb               the Debian package: the program, its man
#                                                      page, the README with the guide's pages
#                                                      (docs/), the sample credentials file
#   quillon_simple-acme-VERSION-linux-MACHINE.tar.gz   the same as `cmake --install` lays it out
#   quillon_simple-acme-VERSION-windows-x64.zip        scripts/build-windows.sh --package
#   quillon_simple-acme-VERSION-src.tar.gz             the sources of the commit (git archive)
#   SHA256SUMS                                         the checksums of the four, for
#                                                      `sha256sum -c SHA256SUMS`
#
# Every time stamp in them is SOURCE_DATE_EPOCH, the commit's time unless it
# is set; the members of each archive are in name order, with fixed owners
# and modes; the programs record no path of the build. So two builds of one
# commit give the same files, byte for byte, wherever and whenever they run.
# The packages hold the RelWithDebInfo build (-O2), stripped, compiled
# without ccache (which would hand over objects of another folder).
#
# Then the set is checked: the .deb, the .tar.gz and the zip hold exactly
# the files they should (the man page, the README and every page of docs/
# among them; the zip's at its top, the pages in its docs/), every link of
# the README and the pages to a file leads to one in the same package,
# lintian finds no error in the .deb, the program in it prints the commit and
# its time, and the source tarball builds without git (its program then
# reports "commit unknown").
#
#   scripts/package.sh [OPTIONS] [OUT]
#     --check             also build the set a second time, from a clone of the commit in
#                         another folder, a few seconds later, with another time zone, umask
#                         and locale, and compare the two sets byte for byte
#     --no-source-build   do not build the source tarball
#     --no-lintian        do not run lintian
#
# Environment: QUILLON_JOBS (parallel build jobs, default 4), QUILLON_WERROR,
# SOURCE_DATE_EPOCH. Under CI (CI=true) a tool that is missing (MinGW-w64 for
# the zip, lintian) fails the run (scripts/skip-rule.sh); by hand that part
# is skipped with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${QUILLON_JOBS:-4}

check=0
source_build=1
run_lintian=1
out=""
while [ $# -gt 0 ]; do
  case $1 in
    --check) check=1 ;;
    --no-source-build) source_build=0 ;;
    --no-lintian) run_lintian=0 ;;
    -h|--help) sed -n '2,39p' "$0"; exit 0 ;;
    -*) echo "package: unknown option $1" >&2; exit 2 ;;
    *) [ -z "$out" ] || { echo "package: one output folder only" >&2; exit 2; }; out=$1 ;;
  esac
  shift
done
out=${out:-build/release}
mkdir -p "$out"
out=$(cd "$out" && pwd)

source scripts/skip-rule.sh
export QUILLON_CCACHE=0
source scripts/build-options.sh
quillon_set_cmake_options "$root"

if ! git -C "$root" rev-parse --verify -q HEAD >/dev/null; then
  echo "package: $root is not a git checkout; the source tarball is made of a commit" >&2
  exit 1
fi
commit=$(git -C "$root" rev-parse HEAD)
short_commit=$(git -C "$root" rev-parse --short=7 HEAD)
# Tracked changes and files git does not know would be built into the
# programs but not into the source tarball.
dirty=$(git -C "$root" status --porcelain)
if [ -n "$dirty" ]; then
  if [ $check = 1 ]; then
    echo "package: the tree differs from its commit, which the second build of --check is made of;" >&2
    echo "commit or remove these first:" >&2
    echo "$dirty" | head -20 >&2
    exit 1
  fi
  echo "package: warning: the tree differs from commit $short_commit; the programs are built from the" \
       "tree, the source tarball from the commit"
fi
sde_given=0
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  sde_given=1
else
  SOURCE_DATE_EPOCH=$(cmake -DSRC="$root" -P cmake/source_date.cmake)
fi
export SOURCE_DATE_EPOCH
build_time=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)

dist=$out/dist
stage=$out/stage
rm -rf "$dist" "$stage"
mkdir -p "$dist" "$stage"

# One mode for every folder and file, the programs' own, and one date.
normalise_tree() {  # folder
  find "$1" -type d -exec chmod 0755 {} +
  find "$1" -type f -exec chmod 0644 {} +
  find "$1" -type f -path '*/bin/*' -exec chmod 0755 {} +
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# What Debian's own packages take out of a program: the symbols and the
# compiler's notes.
strip_program() {  # file
  strip --remove-section=.comment --remove-section=.note "$1"
}

# ---- The Linux build -----------------------------------------------------------
linux=$out/linux
cmake -S "$root" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BUILD_TESTS=OFF \
  -DQUILLON_BUILD_BENCH=OFF -DQUILLON_BUILD_STANDIN=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  "${quillon_cmake_options[@]}" >"$out/linux.configure.log" 2>&1 ||
  { cat "$out/linux.configure.log"; exit 1; }
cmake --build "$linux" -j "$jobs"
version=$(sed -n 's/^QUILLON_RELEASE_VERSION:STRING=//p' "$linux/CMakeCache.txt")

# ---- The .deb -------------------------------------------------------------------
# The doc folder of a Debian package is named after the package, with its
# copyright notice and a changelog; man pages are compressed. The README and
# the guide's pages stay as they are, so that the README's links
# (docs/NAME.md) and the pages' own (../README.md) lead to them.
deb_name=quillon-simple-acme
arch=$(dpkg --print-architecture)
deb_root=$stage/deb
DESTDIR=$deb_root cmake --install "$linux" >/dev/null
mv "$deb_root/usr/share/doc/quillon_simple-acme" "$deb_root/usr/share/doc/$deb_name"
gzip -9n "$deb_root/usr/share/man/man1/quillon_simple-acme.1"
changelog_date=$(LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" -R)
printf '%s (%s) unstable; urgency=medium\n\n  * Release %s (commit %s).\n\n -- %s  %s\n' \
  "$deb_name" "$version" "$version" "$short_commit" "quillon maintainers <quillon@example.com>" \
  "$changelog_date" | gzip -9n >"$deb_root/usr/share/doc/$deb_name/changelog.gz"
strip_program "$deb_root/usr/bin/quillon_simple-acme"

# The libraries the program needs, as Debian names them. dpkg-shlibdeps
# wants a debian/control in the folder it runs in; its content is not read.
mkdir -p "$stage/shlibs/debian"
: >"$stage/shlibs/debian/control"
depends=$(cd "$stage/shlibs" && dpkg-shlibdeps -O "$deb_root/usr/bin/quillon_simple-acme" 2>"$stage/shlibs.log" |
          sed -n 's/^shlibs:Depends=//p') || true
if [ -z "$depends" ]; then
  echo "package: dpkg-shlibdeps found no dependencies of the program:" >&2
  cat "$stage/shlibs.log" >&2
  exit 1
fi
mkdir -p "$deb_root/DEBIAN"
# In KiB, each file rounded up, as dpkg counts it; folders, whose sizes
# depend on the file system, are left out.
installed_size=$(find "$deb_root/usr" -type f -printf '%s\n' | awk '{ k += int(($1 + 1023) / 1024) } END { print k }')
sed -e "s/@VERSION@/$version/" -e "s/@ARCHITECTURE@/$arch/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
    -e "s/@DEPENDS@/$depends/" packaging/debian-control.in >"$deb_root/DEBIAN/control"
(cd "$deb_root" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$deb_root/DEBIAN/md5sums"
normalise_tree "$deb_root"
deb=$dist/${deb_name}_${version}_${arch}.deb
# dpkg-deb dates the members with SOURCE_DATE_EPOCH and sorts them by name.
dpkg-deb --root-owner-group -Zgzip -z9 --build "$deb_root" "$deb" >/dev/null

# ---- The Linux .tar.gz ------------------------------------------------------------
tgz_name=quillon_simple-acme-$version-linux-$(uname -m)
cmake --install "$linux" --prefix "$stage/tgz/$tgz_name" >/dev/null
strip_program "$stage/tgz/$tgz_name/bin/quillon_simple-acme"
normalise_tree "$stage/tgz"
(cd "$stage/tgz" && LC_ALL=C tar --sort=name --format=gnu --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
   --numeric-owner -cf - "$tgz_name") | gzip -9n >"$dist/$tgz_name.tar.gz"

# ---- The Windows zip --------------------------------------------------------------
zip_name=quillon_simple-acme-$version-windows-x64.zip
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  quillon_skip package "the Windows zip: MinGW-w64 is not installed (scripts/install-deps.sh installs it)"
else
  QUILLON_JOBS=$jobs scripts/build-windows.sh --no-tests --package --build-dir "$out/windows"
  cp "$out/windows/$zip_name" "$dist/$zip_name"
fi

# ---- The source tarball -------------------------------------------------------------
# git dates every member with the commit's time and lists them in tree
# order; the umask is given, as git's default depends on its settings.
src_name=quillon_simple-acme-$version-src
git -C "$root" -c tar.umask=0022 archive --format=tar --prefix="$src_name/" "$commit" |
  gzip -9n >"$dist/$src_name.tar.gz"

(cd "$dist" && LC_ALL=C ls | LC_ALL=C sort | xargs sha256sum) >"$stage/SHA256SUMS"
mv "$stage/SHA256SUMS" "$dist/SHA256SUMS"

# ---- Checks of the set ----------------------------------------------------------------
failed=0
fail() { echo "package: FAILED: $*" >&2; failed=1; }

# Every page of docs/ is one an administrator may be sent to, by the README
# or by another page, so each package holds them all.
pages=$(cd "$root" && LC_ALL=C ls docs/*.md)

# The files of a package, one per line, against those it should hold; each
# one missing or extra is named.
same_files() {  # what, expected, got
  local missing extra
  missing=$(LC_ALL=C comm -23 <(LC_ALL=C sort <<<"$2") <(LC_ALL=C sort <<<"$3") | paste -sd ' ' -)
  extra=$(LC_ALL=C comm -13 <(LC_ALL=C sort <<<"$2") <(LC_ALL=C sort <<<"$3") | paste -sd ' ' -)
  [ -z "$missing" ] || fail "$1 lacks $missing"
  [ -z "$extra" ] || fail "$1 holds what it should not: $extra"
}

# Every link of README.md and the pages of docs/ below FOLDER to a file
# (not to a web page, nor to a heading of the same page) leads to a file
# below FOLDER.
links_resolve() {  # what, folder
  local page target file
  for page in "$2/README.md" "$2"/docs/*.md; do
    [ -f "$page" ] || continue
    while IFS= read -r target; do
      case $target in ''|'#'*|*://*|mailto:*) continue ;; esac
      file=${target%%#*}
      [ -f "$(dirname "$page")/$file" ] || fail "$1: the link $target of ${page#"$2"/} leads to no file"
    done < <(grep -o ']([^)]*)' "$page" | sed 's/^](\(.*\))$/\1/' | LC_ALL=C sort -u)
  done
}

deb_doc=./usr/share/doc/$deb_name
same_files "the .deb" "$(printf '%s\n' ./usr/bin/quillon_simple-acme ./usr/share/man/man1/quillon_simple-acme.1.gz \
  "$deb_doc/README.md" "$deb_doc/changelog.gz" "$deb_doc/copyright" "$deb_doc/drumlin_client.ini.sample"
  sed "s#^#$deb_doc/#" <<<"$pages")" "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}')"
unpacked=$stage/unpacked
dpkg-deb -x "$deb" "$unpacked"
links_resolve "the .deb" "$unpacked/usr/share/doc/$deb_name"

tgz_doc=$tgz_name/share/doc/quillon_simple-acme
same_files "the .tar.gz" "$(printf '%s\n' "$tgz_name/bin/quillon_simple-acme" \
  "$tgz_name/share/man/man1/quillon_simple-acme.1" "$tgz_doc/README.md" "$tgz_doc/copyright" \
  "$tgz_doc/drumlin_client.ini.sample"
  sed "s#^#$tgz_doc/#" <<<"$pages")" "$(tar tzf "$dist/$tgz_name.tar.gz" | grep -v '/$')"
mkdir -p "$stage/tgz-unpacked"
tar xzf "$dist/$tgz_name.tar.gz" -C "$stage/tgz-unpacked"
links_resolve "the .tar.gz" "$stage/tgz-unpacked/$tgz_doc"
expected_version="quillon_simple-acme version $version build on $build_time (commit $short_commit)"
got_version=$("$unpacked/usr/bin/quillon_simple-acme" --version | head -1)
[ "$got_version" = "$expected_version" ] ||
  fail "the program in the .deb says »$got_version«, not »$expected_version«"

if [ -f "$dist/$zip_name" ]; then
  # In name order, as written; no folder around them and no folder entries.
  zip_members=$(unzip -Z1 "$dist/$zip_name" | tr '\n' ' ')
  want=$(printf '%s\n' LICENSE.txt README.md drumlin_client.ini.sample quillon_simple-acme.1.txt \
           quillon_simple-acme.exe $pages | LC_ALL=C sort | tr '\n' ' ')
  [ "$zip_members" = "$want" ] || fail "the zip holds »$zip_members«, not »$want«"
  mkdir -p "$stage/zip-unpacked"
  unzip -q "$dist/$zip_name" -d "$stage/zip-unpacked"
  links_resolve "the zip" "$stage/zip-unpacked"
fi

if [ $run_lintian = 1 ]; then
  if ! command -v lintian >/dev/null; then
    quillon_skip package "lintian is not installed (scripts/install-deps.sh installs it)" || failed=1
  else
    # Every tag is shown; only errors fail the check.
    if lintian --fail-on error --display-info "$deb" >"$stage/lintian.log" 2>&1; then
      echo "package: lintian found no error in $(basename "$deb"):"
      sed 's/^/  /' "$stage/lintian.log"
    else
      cat "$stage/lintian.log" >&2
      fail "lintian found errors in $(basename "$deb")"
    fi
  fi
fi

if [ $source_build = 1 ]; then
  work=$stage/from-source
  mkdir -p "$work"
  tar xzf "$dist/$src_name.tar.gz" -C "$work"
  tree=$work/$src_name
  if [ -e "$tree/.git" ]; then fail "the source tarball contains .git"; fi
  cmake -S "$tree" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BUILD_TESTS=OFF \
    -DQUILLON_BUILD_BENCH=OFF -DQUILLON_BUILD_STANDIN=OFF "${quillon_cmake_options[@]}" \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
  cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
  from_source=$("$work/build/quillon_simple-acme" --version | head -1)
  case $from_source in
    *"(commit unknown)") echo "package: from the source tarball: $from_source" ;;
    *) fail "the program built from the source tarball does not say commit unknown: $from_source" ;;
  esac
  [ -f "$work/build/man/quillon_simple-acme.1" ] || fail "the build from the source tarball wrote no man page"
fi

# ---- The second build ------------------------------------------------------------------
# Another folder (the clone, and a build folder outside it), a later
# moment, another time zone, umask and locale; no compiler cache. Only
# SOURCE_DATE_EPOCH is passed on only when it was given, so that otherwise
# the second build finds the commit's time itself.

# Where two archives differ: their listings (names, modes, owners, sizes,
# dates), then the members whose contents differ.
show_difference() {  # first, second, scratch folder
  local a=$1 b=$2 scratch=$3 list
  rm -rf "$scratch"
  mkdir -p "$scratch/1" "$scratch/2"
  case $a in
    *.deb) list=(dpkg-deb -c) ;;
    *.tar.gz) list=(tar tvzf) ;;
    *.zip) list=(unzip -Zl) ;;  # its first line names the archive
    *) return 0 ;;
  esac
  diff <("${list[@]}" "$a" | sed '1{/^Archive:/d}') <("${list[@]}" "$b" | sed '1{/^Archive:/d}') | head -20 || true
  local i=1 archive
  for archive in "$a" "$b"; do
    case $archive in
      *.deb) dpkg-deb -R "$archive" "$scratch/$i" ;;
      *.tar.gz) tar xzf "$archive" -C "$scratch/$i" ;;
      *.zip) unzip -q "$archive" -d "$scratch/$i" ;;
    esac
    i=2
  done
  diff -rq "$scratch/1" "$scratch/2" | sed "s#$scratch/[12]/##g" | head -20 || true
}

if [ $check = 1 ]; then
  elsewhere=$(mktemp -d "${TMPDIR:-/tmp}/quillon-reproducible.XXXXXX")
  trap 'rm -rf "$elsewhere"' EXIT
  clone=$elsewhere/another/checkout/quillon
  git clone -q --shared --no-checkout "$root" "$clone"
  git -C "$clone" checkout -q --detach "$commit"
  sleep 2
  echo "package: building the set again in $clone ($(date -u +%H:%M:%S))"
  second_env=(TZ=XST-5:45 LC_ALL=C.UTF-8 LANG=C.UTF-8)
  if [ $sde_given = 1 ]; then second_env+=(SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH"); fi
  (umask 0027 && env -u SOURCE_DATE_EPOCH "${second_env[@]}" QUILLON_JOBS="$jobs" \
     "$clone/scripts/package.sh" --no-source-build --no-lintian "$elsewhere/out") >"$elsewhere/second.log" 2>&1 ||
    { cat "$elsewhere/second.log"; fail "the second build failed"; exit 1; }
  second=$elsewhere/out/dist
  for f in $( (cd "$dist" && ls; cd "$second" && ls) | LC_ALL=C sort -u); do
    if [ ! -f "$dist/$f" ] || [ ! -f "$second/$f" ]; then
      fail "$f is in one set only"
    elif ! cmp -s "$dist/$f" "$second/$f"; then
      fail "$f differs between the two builds"
      show_difference "$dist/$f" "$second/$f" "$elsewhere/compare/$f"
    fi
  done
  echo "package: the second build's checksums:"
  sed 's/^/  /' "$second/SHA256SUMS"
  if [ $failed = 0 ]; then echo "package: the two builds are the same, byte for byte"; fi
fi

echo "package: the release set of commit $short_commit ($build_time) in $dist:"
sed 's/^/  /' "$dist/SHA256SUMS"
exit $failed
