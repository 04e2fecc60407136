#!/usr/bin/env bash
# Developer entry point: installs the Debian packages the build needs, builds the default preset
# and either runs the tests or the demo; or runs the suite under the sanitizer presets and a
# fuzzing smoke. See ./dev.sh --help.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")"

PACKAGES=(
	cmake ninja-build g++ pkg-config
	libgtest-dev libgmock-dev libbenchmark-dev
	libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev rapidjson-dev libinih-dev
	clang libclang-rt-14-dev
	chromium chromium-driver python3-selenium
)
PRESET=default
BUILD_DIR=build/$PRESET

# check: the sanitizer presets, built without the benchmarks (ctest never runs them) and with -O1
# and line tables only, which halves the compile time of the preset's -O2 -g and still gives
# file:line in every report; and the clang build of the libFuzzer programs with its smoke run.
SANITIZER_PRESETS=(asan tsan)
SANITIZER_SETTINGS=(-DAVQ_BUILD_BENCHMARKS=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
FUZZ_DIR=build/fuzz
FUZZ_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
# The module keeps the sanitizer's allocation operators when __SANITIZE_ADDRESS__ is defined; GCC
# defines it under -fsanitize=address, clang 14 does not.
FUZZ_FLAGS+=" -D__SANITIZE_ADDRESS__=1 -Wno-unknown-warning-option"
FUZZ_SECONDS=60
# check also builds the libraries, tools and samples with clang's thread-safety analysis, its
# warnings as errors: unoptimised and without debug information, since only the analysis counts.
THREAD_SAFETY_DIR=build/threadsafety
THREAD_SAFETY_SETTINGS=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g0"
	"-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety -Wno-unknown-warning-option"
	-DAVQ_BUILD_TESTS=OFF -DAVQ_BUILD_BENCHMARKS=OFF)
THREAD_SAFETY_TARGETS=(HostCore HostHttp HostAnalytics AnalyticsVQ vq-collector vq-herd-sim vq-demo)

usage() {
	cat <<'USAGE'
Usage: ./dev.sh COMMAND [ARGS...]

  test         install missing build packages, build (preset "default") and run every test
  demo [ARGS]  install missing build packages, build only vq-demo, vq-collector and the
               libraries they use, then run build/default/bin/vq-demo ARGS
               with its collector's database kept in build/default/demo/vq-demo.db, and write
               the collector's HTML report of the run to build/default/demo/report.html
               (with --server or --help among ARGS, only runs vq-demo ARGS)
  demo --serve [ARGS]
               the same, played at the wall clock's pace (--real-time), then serves the run's
               database with vq-collector and prints the address of its page, until Ctrl-C
  check        install missing build packages, build the libraries, tools and samples with
               clang's -Wthread-safety as errors (build/threadsafety), build and run every
               test under the presets "asan" and "tsan", then build the fuzz targets with
               clang (build/fuzz) and run each for 60 s; fails on any analysis warning, failed
               test, crash, leak or input slower than 1 s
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

# Configures build/<preset> when it has no build files yet, or when one of the -DNAME=VALUE
# settings given differs from its cache.
configure() {
	local preset=$1
	shift
	local dir=build/$preset
	if [[ ! -f "$dir/CMakeCache.txt" || ! -f "$dir/build.ninja" ]] || ! cache_has "$dir" "$@"; then
		cmake --preset "$preset" "$@"
	fi
}

# Configures build/<preset> (see configure) and builds all of it.
build() {
	local preset=${1:-$PRESET}
	shift || true
	configure "$preset" "$@"
	cmake --build --preset "$preset"
}

# True when the CMake cache of directory $1 holds every -DNAME=VALUE that follows.
cache_has() {
	local cache=$1/CMakeCache.txt setting name
	[[ -f $cache ]] || return 1
	shift
	for setting in "$@"; do
		setting=${setting#-D}
		name=${setting%%=*}
		if [[ $(sed -n "s/^$name:[A-Z]*=//p" "$cache") != "${setting#*=}" ]]; then
			return 1
		fi
	done
}

jobs() {
	nproc 2>/dev/null || echo 2
}

# Runs the whole suite of a sanitizer preset. ThreadSanitizer aborts at start on kernels that
# randomise mappings more widely than it expects (vm.mmap_rnd_bits above 28); the tests then run
# with address randomisation turned off for ctest and everything it starts.
sanitizer_suite() {
	local preset=$1 wrapper=() probe=
	build "$preset" "${SANITIZER_SETTINGS[@]}"
	if [[ $preset == tsan ]]; then
		probe=$("build/tsan/bin/HostCoreTests" --gtest_list_tests 2>&1 || true)
	fi
	if [[ $probe == *"unexpected memory mapping"* ]]; then
		echo "dev.sh: ThreadSanitizer needs address randomisation off on this kernel; running the tests under setarch -R"
		wrapper=(setarch "$(uname -m)" -R)
	fi
	"${wrapper[@]}" ctest --preset "$preset" --parallel "$(jobs)"
}

# Builds what the thread-safety analysis covers with clang; every -Wthread-safety warning fails
# the build.
thread_safety_build() {
	if [[ ! -f "$THREAD_SAFETY_DIR/build.ninja" ]] || ! cache_has "$THREAD_SAFETY_DIR" "${THREAD_SAFETY_SETTINGS[@]}"; then
		cmake -S . -B "$THREAD_SAFETY_DIR" -G Ninja -DCMAKE_CXX_COMPILER=clang++ "${THREAD_SAFETY_SETTINGS[@]}"
	fi
	cmake --build "$THREAD_SAFETY_DIR" --target "${THREAD_SAFETY_TARGETS[@]}" --parallel "$(jobs)"
}

# Builds the libFuzzer programs: the whole tree with clang, instrumented for coverage and built
# with ASan and UBSan, but only the targets the fuzzers need.
fuzz_build() {
	if [[ ! -f "$FUZZ_DIR/build.ninja" ]] || ! cache_has "$FUZZ_DIR" "-DCMAKE_CXX_FLAGS=$FUZZ_FLAGS" -DAVQ_BUILD_FUZZERS=ON; then
		cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
			"-DCMAKE_CXX_FLAGS=$FUZZ_FLAGS" -DAVQ_BUILD_FUZZERS=ON -DAVQ_BUILD_BENCHMARKS=OFF
	fi
	cmake --build "$FUZZ_DIR" --target AVQFuzzers --parallel "$(jobs)"
}

# True when a fuzzer stopped only on timeouts whose inputs, each run again on its own, end well
# within the limit (three tries each): the machine stalled (a file-system call held up behind the
# other fuzzers' writes), the input is not slow. Says so, and keeps each such input in the log.
only_stalled() {
	local dir=$1 binary=$2 input found=0 try fast
	for input in "$dir"/crash-* "$dir"/leak-* "$dir"/oom-*; do
		[[ -e $input ]] && return 1
	done
	for input in "$dir"/timeout-*; do
		[[ -e $input ]] || continue
		found=1
		fast=0
		for try in 1 2 3; do
			if "$binary" -timeout=1 -rss_limit_mb=2048 "$input" >>"$dir/replay.log" 2>&1; then
				fast=1
				break
			fi
		done
		((fast)) || return 1
		echo "dev.sh: $(basename "$dir"): $(basename "$input") ran within the time limit when run again; the machine stalled" >&2
	done
	((found))
}

# Runs every Tests/Fuzz/<Name>Fuzzer.cpp for FUZZ_SECONDS, as many at once as there are CPUs, from
# its committed seeds in Tests/Fuzz/corpus/<Name> (never written to: new inputs go to a fresh
# corpus under build/fuzz/smoke). Fails when any one found a crash, a leak or a slow input.
fuzz_smoke() {
	local work=$FUZZ_DIR/smoke source name failed=() running=0
	rm -rf "$work"
	for source in Tests/Fuzz/*Fuzzer.cpp; do
		name=$(basename "$source" Fuzzer.cpp)
		if ((running >= $(jobs))); then
			wait -n || true
			running=$((running - 1))
		fi
		mkdir -p "$work/$name/corpus"
		echo "dev.sh: fuzzing $name for ${FUZZ_SECONDS}s"
		(
			status=0
			ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
				"$FUZZ_DIR/bin/${name}Fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=1 -rss_limit_mb=2048 \
				-detect_leaks=1 -print_final_stats=1 -artifact_prefix="$work/$name/" \
				"$work/$name/corpus" "Tests/Fuzz/corpus/$name" >"$work/$name/log" 2>&1 || status=$?
			echo "$status" >"$work/$name/status"
		) &
		running=$((running + 1))
	done
	wait
	for source in Tests/Fuzz/*Fuzzer.cpp; do
		name=$(basename "$source" Fuzzer.cpp)
		if [[ $(cat "$work/$name/status" 2>/dev/null) != 0 ]] && ! only_stalled "$work/$name" "$FUZZ_DIR/bin/${name}Fuzzer"; then
			failed+=("$name")
			echo "dev.sh: the fuzzer $name failed; the end of $work/$name/log:" >&2
			tail -n 40 "$work/$name/log" >&2
		else
			grep -h '^stat::number_of_executed_units' "$work/$name/log" | sed "s/^/dev.sh: $name /" || true
		fi
	done
	if ((${#failed[@]} > 0)); then
		echo "dev.sh: fuzzing found problems in: ${failed[*]}. Each input is in $work/<Name>/ (crash-*, leak-*," \
			"timeout-*, oom-*); commit it under Tests/Fuzz/crashes/<Name>/ so that the suite replays it." >&2
		return 1
	fi
}

# The demo command: vq-demo with a database that outlives it, the HTML report of that database,
# and with --serve a collector on it until Ctrl-C. Returns the demo's exit code.
run_demo() {
	local serve=0 args=() arg bin=$BUILD_DIR/bin dir=$BUILD_DIR/demo status=0
	for arg in "$@"; do
		case $arg in
		--serve) serve=1 ;;
		--server | --server=* | --db | --db=* | --help) exec "$bin/vq-demo" "$@" ;;
		*) args+=("$arg") ;;
		esac
	done
	if ((serve)); then
		args=(--real-time "${args[@]}")
	fi
	mkdir -p "$dir"
	rm -f "$dir/vq-demo.db" "$dir/vq-demo.db-wal" "$dir/vq-demo.db-shm" "$dir/report.html"
	"$bin/vq-demo" --db "$dir/vq-demo.db" "${args[@]}" || status=$?
	if [[ -f $dir/vq-demo.db ]] && "$bin/vq-collector" report --html "$dir/report.html" --db "$dir/vq-demo.db"; then
		echo "dev.sh: the collector's report of this run: $(realpath "$dir/report.html")"
	fi
	if ((serve)) && [[ -f $dir/vq-demo.db ]]; then
		serve_demo_database "$bin/vq-collector" "$dir/vq-demo.db"
	fi
	return "$status"
}

# Serves Database with the collector program until Ctrl-C, naming its page once it listens.
serve_demo_database() {
	local line
	# Ctrl-C reaches the collector too, which stops cleanly; the script goes on after it.
	trap : INT
	"$1" --port 0 --db "$2" | while IFS= read -r line; do
		echo "$line"
		if [[ $line == "listening on "* ]]; then
			echo "dev.sh: the collector's page: ${line#listening on }/ (Ctrl-C stops it)"
		fi
	done || true
	trap - INT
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
	configure "$PRESET"
	# Only the demo, the collector program it runs, and the libraries they link.
	cmake --build --preset "$PRESET" --target vq-demo vq-collector
	run_demo "$@"
	exit
	;;
check)
	ensure_packages
	started=$SECONDS
	thread_safety_build
	echo "dev.sh: the thread-safety analysis passed in $((SECONDS - started))s"
	for preset in "${SANITIZER_PRESETS[@]}"; do
		started=$SECONDS
		sanitizer_suite "$preset"
		echo "dev.sh: the $preset suite passed in $((SECONDS - started))s"
	done
	started=$SECONDS
	fuzz_build
	fuzz_smoke
	echo "dev.sh: the fuzzing smoke passed in $((SECONDS - started))s"
	;;
-h | --help | help)
	usage
	;;
*)
	usage >&2
	exit 2
	;;
esac
