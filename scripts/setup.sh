#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian machine (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -q

packages=(
  # toolchain (g++-multilib brings the 32-bit ASan and UBSan runtimes of the sanitizer pass)
  build-essential g++-multilib cmake pkg-config git file binutils
  # the fuzz targets: clang's libFuzzer, ASan and UBSan (i386 runtimes included)
  clang libclang-rt-14-dev
  # the house style check
  clang-format
  # i386 libraries the plug-in and its tests link
  libcurl4-openssl-dev:i386 libssl-dev:i386 libtinyxml-dev:i386 libtinyxml2-dev:i386
  libgtest-dev:i386 libgmock-dev:i386 libboost-dev libbenchmark-dev:i386
  # the system CA store HTTPS trusts when no bundle is configured (a minimal root has none)
  ca-certificates
  # test peers
  python3 openssl curl ffmpeg lighttpd lighttpd-mod-openssl
  python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0 gir1.2-gst-rtsp-server-1.0
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
)
apt-get install -y -q --no-install-recommends "${packages[@]}"
