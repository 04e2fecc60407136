#!/usr/bin/env bash
# Driven by ctest (Tests/Package/CMakeLists.txt passes the AVQ_* variables).
#   install       installs the build into $AVQ_WORK_DIR/prefix
#   consumer      builds and runs Consumer/ against that prefix
#   contract      builds and runs the shared contract program the same way; it must print "holds"
#   subdirectory  builds Game/, which adds the source tree with add_subdirectory, with none of the
#                 packages that only the tree's tests, tools and samples use; checks what the tree
#                 added to the game's build, then runs the game
#   pkgconfig     compiles Game/Game.cpp with the flags of the installed AnalyticsVQ.pc and runs it
# Exit 77 means skipped: the contract file is absent.
set -euo pipefail

mode=${1:?usage: package-test.sh install|consumer|contract|subdirectory|pkgconfig}
prefix="$AVQ_WORK_DIR/prefix"
mkdir -p "$AVQ_WORK_DIR"

run_logged() {
	local log=$1
	shift
	if ! "$@" >"$log" 2>&1; then
		cat "$log"
		echo "package test: failed: $*" >&2
		exit 1
	fi
}

install_build() {
	rm -rf "$prefix"
	run_logged "$AVQ_WORK_DIR/install.log" "$AVQ_CMAKE" --install "$AVQ_BUILD_DIR" --prefix "$prefix"
	local missing=0
	for file in "$AVQ_LIBDIR/cmake/AnalyticsVQ/AnalyticsVQConfig.cmake" \
		"$AVQ_LIBDIR/cmake/AnalyticsVQ/AnalyticsVQConfigVersion.cmake" \
		"$AVQ_LIBDIR/cmake/AnalyticsVQ/AnalyticsVQTargets.cmake" \
		"$AVQ_LIBDIR/libHostCore.so" "$AVQ_LIBDIR/libHostHttp.so" \
		"$AVQ_LIBDIR/libHostAnalytics.so" "$AVQ_LIBDIR/libAnalyticsVQ.so" \
		"$AVQ_LIBDIR/libAnalyticsVQ.so.$AVQ_VERSION_MAJOR" "$AVQ_LIBDIR/pkgconfig/AnalyticsVQ.pc" \
		"$AVQ_LIBDIR/pkgconfig/AnalyticsVQ-HostCore.pc" "$AVQ_LIBDIR/pkgconfig/AnalyticsVQ-HostHttp.pc" \
		"$AVQ_LIBDIR/pkgconfig/AnalyticsVQ-HostAnalytics.pc"; do
		if [[ ! -f "$prefix/$file" ]]; then
			echo "package test: not installed: $file" >&2
			missing=1
		fi
	done
	if compgen -G "$prefix/bin/*Tests" >/dev/null; then
		echo "package test: test programs were installed" >&2
		missing=1
	fi
	[[ $missing == 0 ]] || exit 1
	echo "installed into $prefix"
}

# build_and_run <build dir name> <target> [extra cmake arguments...]
build_and_run() {
	local name=$1 target=$2
	shift 2
	local build="$AVQ_WORK_DIR/$name"
	rm -rf "$build"
	run_logged "$AVQ_WORK_DIR/$name-configure.log" "$AVQ_CMAKE" -S "$AVQ_CONSUMER_DIR" -B "$build" \
		-G "$AVQ_GENERATOR" -DCMAKE_MAKE_PROGRAM="$AVQ_MAKE_PROGRAM" \
		-DCMAKE_CXX_COMPILER="$AVQ_CXX_COMPILER" -DCMAKE_BUILD_TYPE="$AVQ_BUILD_TYPE" \
		-DCMAKE_CXX_FLAGS="$AVQ_CXX_FLAGS" -DCMAKE_EXE_LINKER_FLAGS="$AVQ_EXE_LINKER_FLAGS" \
		-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
		-DAnalyticsVQ_DIR="$prefix/$AVQ_LIBDIR/cmake/AnalyticsVQ" "$@"
	run_logged "$AVQ_WORK_DIR/$name-build.log" "$AVQ_CMAKE" --build "$build" --target "$target"
	# The module loader looks in VQ_MODULE_PATH first: point it at the installed libraries only.
	VQ_MODULE_PATH="$prefix/$AVQ_LIBDIR" "$build/$target" | tee "$AVQ_WORK_DIR/$name-output.txt"
}

fail() {
	echo "package test: $*" >&2
	exit 1
}

# run_game <name> <program> <library dir>: runs a game built against the package, with a state
# directory (and so a delivery spool) of its own, the module loader pointed at the libraries it was
# built with (a sanitizer's dlopen does not search from the host core, so the loader's last resort,
# the system search, would miss them); it must print its "ok" line.
run_game() {
	local name=$1 program=$2 libraries=$3
	XDG_STATE_HOME="$AVQ_WORK_DIR/$name-state" VQ_MODULE_PATH="$libraries" "$program" | tee "$AVQ_WORK_DIR/$name-output.txt"
	grep -q ": ok$" "$AVQ_WORK_DIR/$name-output.txt" || fail "the $name game did not print its ok line"
}

# The tree added by add_subdirectory, configured as a game configures it: no build type, and every
# package that only the tree's tests, tools and samples use made unfindable.
subdirectory_game() {
	local build="$AVQ_WORK_DIR/subdirectory" installed="$AVQ_WORK_DIR/subdirectory-prefix" disabled=() package
	rm -rf "$build" "$installed" "$AVQ_WORK_DIR/subdirectory-state"
	for package in GTest benchmark RapidJSON nlohmann_json SQLite3 PkgConfig; do
		disabled+=("-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON")
	done
	run_logged "$AVQ_WORK_DIR/subdirectory-configure.log" "$AVQ_CMAKE" -S "$AVQ_GAME_DIR" -B "$build" \
		-G "$AVQ_GENERATOR" -DCMAKE_MAKE_PROGRAM="$AVQ_MAKE_PROGRAM" -DCMAKE_CXX_COMPILER="$AVQ_CXX_COMPILER" \
		-DCMAKE_CXX_FLAGS="$AVQ_CXX_FLAGS" -DCMAKE_EXE_LINKER_FLAGS="$AVQ_EXE_LINKER_FLAGS" \
		-DAVQ_SOURCE_DIR="$AVQ_SOURCE_DIR" "${disabled[@]}"

	local expected
	expected=$(printf '%s\n' AnalyticsVQ AnalyticsVQObjects HostAnalytics HostAnalyticsObjects HostCore HostCoreObjects \
		HostHttp HostHttpObjects)
	if [[ $(cat "$build/avq-targets.txt") != "$expected" ]]; then
		fail "the tree added other targets than its libraries to the game:" $(cat "$build/avq-targets.txt")
	fi
	if [[ -n $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt") ]]; then
		fail "the tree set the game's build type"
	fi

	run_logged "$AVQ_WORK_DIR/subdirectory-build.log" "$AVQ_CMAKE" --build "$build" --parallel 4
	[[ -e "$build/AnalyticsVQ/bin/libAnalyticsVQ.so.$AVQ_VERSION_MAJOR" ]] || fail "the libraries are not in the tree's own binary directory"
	[[ ! -e "$build/bin" ]] || fail "the tree wrote into the game's bin directory"
	run_logged "$AVQ_WORK_DIR/subdirectory-install.log" "$AVQ_CMAKE" --install "$build" --prefix "$installed"
	if [[ -n $(find "$installed" -type f 2>/dev/null) ]]; then
		fail "the tree's install rules joined the game's:" $(find "$installed" -type f)
	fi
	run_game subdirectory "$build/Game" "$build/AnalyticsVQ/bin"
}

# Compiled and linked with nothing but the compiler and the flags of the installed AnalyticsVQ.pc.
pkgconfig_game() {
	local libdir="$prefix/$AVQ_LIBDIR" game="$AVQ_WORK_DIR/pkgconfig-game" flags=() cxxflags=() ldflags=()
	rm -rf "$game" "$AVQ_WORK_DIR/pkgconfig-state"
	export PKG_CONFIG_PATH="$libdir/pkgconfig"
	local version
	version=$(pkg-config --modversion AnalyticsVQ) || fail "pkg-config does not find AnalyticsVQ in $PKG_CONFIG_PATH"
	[[ $version == "$AVQ_VERSION" ]] || fail "AnalyticsVQ.pc gives version $version, not $AVQ_VERSION"
	read -ra flags <<<"$(pkg-config --cflags --libs AnalyticsVQ)"
	read -ra cxxflags <<<"$AVQ_CXX_FLAGS"
	read -ra ldflags <<<"$AVQ_EXE_LINKER_FLAGS"
	echo "pkg-config --cflags --libs AnalyticsVQ: ${flags[*]}"
	run_logged "$AVQ_WORK_DIR/pkgconfig-build.log" "$AVQ_CXX_COMPILER" -std=c++20 "${cxxflags[@]}" \
		"$AVQ_GAME_DIR/Game.cpp" -o "$game" "${flags[@]}" "-Wl,-rpath,$libdir" "${ldflags[@]}"
	run_game pkgconfig "$game" "$libdir"
}

case $mode in
install)
	install_build
	;;
consumer)
	build_and_run consumer Consumer
	;;
contract)
	if [[ ! -f "$AVQ_CONTRACT_SOURCE" ]]; then
		echo "skipped: no contract program at $AVQ_CONTRACT_SOURCE"
		exit 77
	fi
	build_and_run contract HostContract -DAVQ_CONTRACT_SOURCE="$AVQ_CONTRACT_SOURCE"
	if ! grep -q "holds" "$AVQ_WORK_DIR/contract-output.txt"; then
		echo "package test: the contract program did not print \"holds\"" >&2
		exit 1
	fi
	;;
subdirectory)
	subdirectory_game
	;;
pkgconfig)
	pkgconfig_game
	;;
*)
	echo "package-test.sh: unknown mode $mode" >&2
	exit 2
	;;
esac
