# Sourced by the scripts, from the repository's root: each kind of build's
# folder and CMake options, and the sanitizers' settings.

# kw_build_kind [--sanitize|--thread|--fuzz|--demo] sets build_dir,
# build_flags and build_compilers (NAME=VALUE words for env). Every kind but
# the demo's builds the tests; the demo's only the program and the daemon.
kw_build_kind() {
    build_compilers=""
    case "${1:-}" in
    "")
        build_dir=build
        build_flags="-DKW_TESTS=ON"
        ;;
    --sanitize)
        build_dir=build-sanitize
        build_flags="-DKW_TESTS=ON -DKW_SANITIZE=ON -DKW_BENCHMARKS=OFF"
        ;;
    --thread)
        build_dir=build-tsan
        build_flags="-DKW_TESTS=ON -DKW_TSAN=ON -DKW_BENCHMARKS=OFF"
        ;;
    --fuzz)
        build_dir=build-fuzz
        build_flags="-DKW_TESTS=ON -DKW_FUZZ=ON -DKW_BENCHMARKS=OFF"
        build_compilers="CC=clang CXX=clang++"
        ;;
    --demo)
        build_dir=build-demo
        build_flags="-DKW_TESTS=OFF -DKW_BENCHMARKS=OFF"
        ;;
    *)
        echo "usage: $0 [--sanitize|--thread|--demo]" >&2
        exit 2
        ;;
    esac
}

# kw_configure: the build folder of the kind chosen, configured.
kw_configure() {
    env $build_compilers cmake -S . -B "$build_dir" $build_flags >/dev/null
}

# kw_sanitizer_env [reports folder]: the settings of every sanitizer, unless
# the caller's environment sets its own. With a folder, ThreadSanitizer
# writes its reports there, one file a process. Under libFuzzer a finding
# ends the target itself, so only the tests abort on one.
kw_sanitizer_env() {
    if [ "$build_dir" = build-fuzz ]; then
        export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
    else
        export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
    fi
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}"
    if [ -n "${1:-}" ]; then
        export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$PWD/tests/tsan.supp:ignore_noninstrumented_modules=1:second_deadlock_stack=1:log_path=$1/report}"
    fi
}
