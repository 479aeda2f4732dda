#!/bin/sh
# Install what a fresh Debian machine lacks to build and test Tovek. The
# arm64 dependency libraries are not installed here: the build downloads
# and unpacks them into its own tree, which needs dpkg to know arm64.
set -eu

packages="clang-19 lld-19 llvm-19 cmake ninja-build ccache qemu-system-arm qemu-efi-aarch64 device-tree-compiler libgtest-dev"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

missing=""
for pkg in $packages; do
	dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing="$missing $pkg"
done
command -v python3 >/dev/null 2>&1 || missing="$missing python3"

update=""
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
	$sudo dpkg --add-architecture arm64
	update=yes
fi
if [ -n "$missing" ] || [ -n "$update" ]; then
	$sudo apt-get update -qq
fi
if [ -n "$missing" ]; then
	echo "setup-host: installing$missing"
	DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
