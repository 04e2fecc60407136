#!/usr/bin/env bash
# Driven by ctest (Tests/Package/CMakeLists.txt passes the AVQ_* variables).
#   install   installs the build into $AVQ_WORK_DIR/prefix
#   consumer  builds and runs Consumer/ against that prefix
#   contract  builds and runs the shared contract program the same way; it must print "holds"
# Exit 77 means skipped: the contract file is absent, or a library still has no sources.
set -euo pipefail

mode=${1:?usage: package-test.sh install|consumer|contract}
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
		"$AVQ_LIBDIR/libHostAnalytics.so" "$AVQ_LIBDIR/libAnalyticsVQ.so"; do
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
	if [[ -n "$AVQ_PLACEHOLDER_LIBRARIES" ]]; then
		echo "skipped: these libraries have no sources yet: $AVQ_PLACEHOLDER_LIBRARIES"
		exit 77
	fi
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
*)
	echo "package-test.sh: unknown mode $mode" >&2
	exit 2
	;;
esac
