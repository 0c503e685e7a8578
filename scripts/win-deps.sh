#!/usr/bin/env bash
# Cross-builds the libraries that Windows lacks (the Brotli decoder and
# encoder, libsodium, libpng) from Debian's own source packages, once, into
# a cache folder that the Windows toolchain file finds.
# Usage: scripts/win-deps.sh [cache-dir]   (default: $TALVIK_WIN_DEPS or
# ~/.cache/talvik/win-deps). Prints nothing when the cache is up to date.
set -euo pipefail

# Pinned source versions; a newer Debian revision of the same upstream
# release is taken only when the archive no longer has the pinned one.
pins=(
  "brotli 1.0.9-2"
  "libsodium 1.0.18-1+deb12u1"
  "libpng1.6 1.6.39-2+deb12u5"
)
triple=x86_64-w64-mingw32
prefix=${1:-${TALVIK_WIN_DEPS:-$HOME/.cache/talvik/win-deps}}
script_hash=$(sha256sum "$0" | cut -c1-16)
compiler=$($triple-gcc-posix -dumpfullversion)
stamp="$script_hash $compiler"

if [[ -f $prefix/.stamp && $(cat "$prefix/.stamp") == "$stamp" ]]; then
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/talvik-win-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
jobs=$(nproc)
((jobs > 4)) && jobs=4

# A deb-src entry of our own: the system's apt configuration stays as it is.
apt_dir=$work/apt
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
cat > "$apt_dir/parts/debian-src.sources" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/parts"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o APT::Sandbox::User=root)
echo "win-deps: reading Debian's source index"
apt-get "${apt_opts[@]}" -q update >/dev/null

# fetch NAME VERSION: unpacks the source package into $work/NAME and echoes its folder.
fetch() {
  local name=$1 version=$2 chosen
  if apt-cache "${apt_opts[@]}" showsrc "$name" | grep -qx "Version: $version"; then
    chosen=$version
  else
    local upstream=${version%-*}
    chosen=$(apt-cache "${apt_opts[@]}" showsrc "$name" | sed -n 's/^Version: //p' |
             grep "^$upstream-" | sort -V | tail -1)
    [[ -n $chosen ]] || { echo "win-deps: no source of $name $upstream in the archive" >&2; return 1; }
    echo "win-deps: $name $version is gone from the archive; using $chosen" >&2
  fi
  mkdir -p "$work/$name"
  (cd "$work/$name" && apt-get "${apt_opts[@]}" -q source --only-source "$name=$chosen" >/dev/null 2>&1) ||
    { echo "win-deps: apt-get source $name=$chosen failed" >&2; return 1; }
  find "$work/$name" -mindepth 1 -maxdepth 1 -type d | head -1
}

for pin in "${pins[@]}"; do
  read -r name version <<<"$pin"
  echo "win-deps: building $name $version for Windows"
  src=$(fetch "$name" "$version")
  case $name in
    brotli)
      # Its own build names the static libraries *-static and always adds
      # DLLs; the sources are plain C, so build the three archives directly.
      obj=$work/brotli-obj
      for part in common dec enc; do
        mkdir -p "$obj/$part"
        for c in "$src"/c/$part/*.c; do
          $triple-gcc-posix -O2 -I"$src/c/include" -c "$c" -o "$obj/$part/$(basename "${c%.c}").o" &
          while (($(jobs -r | wc -l) >= jobs)); do wait -n; done
        done
      done
      wait
      for part in common dec enc; do
        $triple-gcc-ar-posix rcs "$prefix/lib/libbrotli$part.a" "$obj/$part"/*.o
      done
      cp -r "$src/c/include/brotli" "$prefix/include/"
      upstream=${version%%-*}
      for part in common dec enc; do
        requires=""
        [[ $part != common ]] && requires="Requires: libbrotlicommon"
        cat > "$prefix/lib/pkgconfig/libbrotli$part.pc" <<PC
prefix=$prefix
Name: libbrotli$part
Description: Brotli $part library
Version: $upstream
$requires
Libs: -L\${prefix}/lib -lbrotli$part
Cflags: -I\${prefix}/include
PC
      done
      ;;
    libsodium)
      # Debian's source is the release tag without a generated configure.
      (cd "$src" && autoreconf -fi >"$work/sodium-autoreconf.log" 2>&1 &&
       ./configure --host=$triple --prefix="$prefix" --disable-shared --enable-static \
         --disable-dependency-tracking CC=$triple-gcc-posix >"$work/sodium-configure.log" 2>&1 &&
       make -j"$jobs" >"$work/sodium-make.log" 2>&1 && make install >/dev/null 2>&1) ||
        { tail -30 "$work"/sodium-*.log >&2; exit 1; }
      ;;
    libpng1.6)
      # zlib comes from Debian's libz-mingw-w64-dev.
      (cd "$src" && ./configure --host=$triple --prefix="$prefix" --disable-shared --enable-static \
         --disable-dependency-tracking CC=$triple-gcc-posix \
         CPPFLAGS="-I/usr/$triple/include" LDFLAGS="-L/usr/$triple/lib" >"$work/png-configure.log" 2>&1 &&
       make -j"$jobs" >"$work/png-make.log" 2>&1 && make install >/dev/null 2>&1) ||
        { tail -30 "$work"/png-*.log >&2; exit 1; }
      ;;
  esac
done

# The header-only libraries come from the same Debian packages as on Linux;
# linked in one by one so the host's C library headers stay out of sight.
for h in nlohmann fmt asio asio.hpp; do
  ln -sfn "/usr/include/$h" "$prefix/include/$h"
done
echo "$stamp" > "$prefix/.stamp"
echo "win-deps: ready in $prefix"
