#!/usr/bin/env bash
# Developer entry point: installs the Debian packages the build needs, builds the default preset
# and either runs the tests or the demo. See ./dev.sh --help.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")"

PACKAGES=(
	cmake ninja-build g++ pkg-config
	libgtest-dev libgmock-dev libbenchmark-dev
	libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev rapidjson-dev libinih-dev
	clang libclang-rt-14-dev
)
PRESET=default
BUILD_DIR=build/$PRESET

usage() {
	cat <<'USAGE'
Usage: ./dev.sh COMMAND [ARGS...]

  test         install missing build packages, build (preset "default") and run every test
  demo [ARGS]  install missing build packages, build, then run build/default/bin/vq-demo ARGS
               (until the demo exists, runs the installed-package contract check instead)
  --help       show this text
USAGE
}

# Installs only the packages that dpkg does not report as installed; silent when none is missing.
ensure_packages() {
	local missing=() package
	for package in "${PACKAGES[@]}"; do
		if ! dpkg -s "$package" 2>/dev/null | grep -q '^Status: install ok installed$'; then
			missing+=("$package")
		fi
	done
	if ((${#missing[@]} == 0)); then
		return 0
	fi
	echo "dev.sh: missing packages: ${missing[*]}"
	local sudo=()
	if ((EUID != 0)); then
		sudo=(sudo)
	fi
	"${sudo[@]}" apt-get update
	"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

build() {
	if [[ ! -f "$BUILD_DIR/CMakeCache.txt" || ! -f "$BUILD_DIR/build.ninja" ]]; then
		cmake --preset "$PRESET"
	fi
	cmake --build --preset "$PRESET"
}

jobs() {
	nproc 2>/dev/null || echo 2
}

command=${1:-}
case $command in
test)
	ensure_packages
	build
	ctest --preset "$PRESET" --parallel "$(jobs)"
	;;
demo)
	shift
	ensure_packages
	build
	if [[ -x "$BUILD_DIR/bin/vq-demo" ]]; then
		exec "$BUILD_DIR/bin/vq-demo" "$@"
	fi
	echo "dev.sh: the demo (Samples/Demo) is not built yet; running the installed-package contract check instead."
	ctest --preset "$PRESET" --parallel "$(jobs)" -R '^Package\.Contract$'
	;;
-h | --help | help)
	usage
	;;
*)
	usage >&2
	exit 2
	;;
esac
