#!/usr/bin/env bash
# Cross-builds the ffmpeg.exe that the Windows installer ships as bin\ffmpeg.exe, from Debian's own
# ffmpeg source package at the host's version, with MinGW-w64: one static executable, no outside
# library, no network protocol, no hand-written assembly (stream copy does not need it; the
# build then needs no nasm), cut down to what Tessary asks of it:
#   - clips: MP4/MOV/M4A read and written by stream copy with -ss/-to (video_splitter);
#   - the demo's sample videos: lavfi's testsrc and sine encoded as MPEG-4 Part 2 and AAC (x264
#     is not built; the demo falls back to the mpeg4 encoder when libx264 is missing).
# The result lives in its own folder of the dependency cache, ~/.cache/tessary-windows/ffmpeg-<key>,
# keyed by the source version and this recipe, beside the libraries of deps.sh (never touched).
# Prints the path of ffmpeg.exe as its last line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
cache_root=${TESSARY_WINDOWS_CACHE:-$HOME/.cache/tessary-windows}
lock=$(command -v tlock || echo /work/bin/tlock)
[ -x "$lock" ] || lock=""  # elsewhere (CI) nothing else builds at the same time
jobs=${JOBS:-2}

tools=(gcc-mingw-w64-x86-64-posix dpkg-dev make perl ffmpeg)  # host ffmpeg: the version to build
install_missing "${tools[@]}"

# Raised whenever the configuration below changes, so the executable is built afresh.
recipe_revision=2
version=$(dpkg-query -W -f='${source:Version}' ffmpeg)
key=$(echo "ffmpeg=$version recipe=$recipe_revision" | sha256sum | cut -c1-16)
out=$cache_root/ffmpeg-$key
if [ -f "$out/.complete" ]; then
  echo "Windows ffmpeg already built: $out/bin/ffmpeg.exe" >&2
  echo "$out/bin/ffmpeg.exe"
  exit 0
fi

work=$cache_root/work-ffmpeg-$key
mkdir -p "$work/src" "$out/bin"
private_apt "$work"
src=$(find "$work/src" -maxdepth 1 -mindepth 1 -type d -name 'ffmpeg-*' | head -1)
if [ -z "$src" ]; then
  apt-get "${apt_opts[@]}" update -qq >&2
  # The host's version, else the newest the archive offers (a security update may have replaced it).
  offered=$(apt-cache "${apt_opts[@]}" showsrc ffmpeg | sed -n 's/^Version: //p' | sort -u)
  got=""
  for v in "$version" $(printf '%s\n' $offered | sort -rV); do
    if (cd "$work/src" && apt-get "${apt_opts[@]}" source -qq "ffmpeg=$v" >&2); then got=$v; break; fi
  done
  [ -n "$got" ] || { echo "Cannot fetch source package ffmpeg from Debian's archive" >&2; exit 1; }
  src=$(find "$work/src" -maxdepth 1 -mindepth 1 -type d -name 'ffmpeg-*' | head -1)
fi

host=x86_64-w64-mingw32
configure=(--prefix="$out" --target-os=mingw32 --arch=x86_64 --enable-cross-compile
  --cross-prefix=$host- --cc=$host-gcc-posix
  --pkg-config=false --disable-autodetect --enable-w32threads
  --enable-static --disable-shared --extra-ldflags=-static
  --disable-everything --disable-network --disable-doc --disable-debug --disable-ffplay --disable-ffprobe
  --disable-postproc --disable-x86asm
  --enable-protocol=file,pipe
  --enable-demuxer=mov,aac
  --enable-muxer=mp4,mov,ipod
  --enable-parser=h264,hevc,aac,mpeg4video
  --enable-decoder=h264,hevc,aac,mpeg4,rawvideo,wrapped_avframe,pcm_s16le,pcm_f32le,pcm_f64le
  --enable-encoder=mpeg4,aac
  --enable-bsf=aac_adtstoasc,h264_mp4toannexb,extract_extradata
  --enable-indev=lavfi
  --enable-filter=testsrc,sine,scale,format,aformat,aresample,null,anull,trim,atrim,setpts,asetpts)
mkdir -p "$work/build"
cd "$work/build"
"$src/configure" "${configure[@]}" >&2
$lock make -j"$jobs" ffmpeg.exe >&2
$host-strip -o "$out/bin/ffmpeg.exe" ffmpeg.exe
printf "ffmpeg %s (%s)\nconfigure %s\n" "$version" "$(basename "$src")" "${configure[*]}" > "$out/versions.txt"
touch "$out/.complete"
cd /
rm -rf "$work"
echo "Windows ffmpeg built: $out/bin/ffmpeg.exe" >&2
echo "$out/bin/ffmpeg.exe"
