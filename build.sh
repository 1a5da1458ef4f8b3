#!/usr/bin/env bash
# Installs what the build needs (Debian 12), builds with a preset of CMakePresets.json, and runs
# the demo, the tests or a sanitizer run.
#   ./build.sh demo       build only the command and the plugin, then render examples/demo.avs
#                         to build/demo.y4m and build/demo.wav (and build/demo.mp4)
#   ./build.sh test       build and run the test suite
#   ./build.sh sanitize   the suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   ./build.sh tsan       the suite under ThreadSanitizer (clang)
#   ./build.sh fuzz       build the fuzz targets (clang) and run each for QV_FUZZ_SECONDS
#                         (default 20) from the corpus in fuzz/corpus
#   ./build.sh bench      build and run the benchmarks
#   ./build.sh build      build only
# QV_JOBS=N runs N compile and test jobs (default: one per core); QV_WERROR=1 turns compiler
# warnings into errors (CI does).
set -euo pipefail
cd "$(dirname "$0")"

# What each mode needs: the command and the plugin; then the tests and benchmarks (the
# fuzzer header of libclang-rt lets the suite replay the fuzz corpora); then clang.
build_packages=(cmake ninja-build g++ pkg-config libavformat-dev libavcodec-dev libavutil-dev
  libavfilter-dev libswscale-dev libswresample-dev libcli11-dev libmicrohttpd-dev libcpp-httplib-dev libfreetype-dev
  libharfbuzz-dev libfontconfig-dev fonts-dejavu-core)
test_packages=(googletest libgtest-dev libgmock-dev libbenchmark-dev ffmpeg libclang-rt-14-dev
  chromium)
clang_packages=(clang libclang-rt-14-dev)

# The page test drives Chromium from node; any node with npm will do.
node_packages() { command -v npm >/dev/null 2>&1 || echo nodejs npm; }

say() { echo "==> $*"; }

install_missing() {  # packages...
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  say "Updating the package lists (apt-get update)"
  $sudo apt-get update -qq
  say "Installing ${#missing[@]} packages: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

jobs=${QV_JOBS:-$(nproc 2>/dev/null || echo 2)}

configure_build() {  # preset
  say "Configuring ($1)"
  cmake --preset "$1" "-DQV_WERROR=$([ "${QV_WERROR:-0}" = 1 ] && echo ON || echo OFF)" >/dev/null
  say "Building ($1, $jobs jobs)"
  cmake --build --preset "$1" -j "$jobs"
}

run_tests() {  # preset
  say "Running the tests ($1)"
  ctest --preset "$1" -j "$jobs"
}

what=${1:-demo}
case "$what" in
  demo) install_missing "${build_packages[@]}" ;;
  test | sanitize | bench | build)
    install_missing "${build_packages[@]}" "${test_packages[@]}" $(node_packages)
    ;;
  fuzz | tsan)
    install_missing "${build_packages[@]}" "${test_packages[@]}" "${clang_packages[@]}" $(node_packages)
    ;;
  *)
    echo "usage: $0 demo|test|sanitize|fuzz|tsan|bench|build" >&2
    exit 2
    ;;
esac
case "$what" in
  build)
    configure_build release
    ;;
  demo)
    configure_build demo
    rm -f build/demo.y4m build/demo.wav build/demo.mp4
    say "Rendering examples/demo.avs"
    build/quadrivista --info examples/demo.avs
    build/quadrivista --progress -y examples/demo.avs -o build/demo.y4m --audio build/demo.wav
    if build/quadrivista --help 2>&1 | grep -q -- '\.mp4'; then
      build/quadrivista --progress -y examples/demo.avs -o build/demo.mp4
      echo "Wrote build/demo.y4m, build/demo.wav and build/demo.mp4: play with"
      echo "  ffplay build/demo.mp4   or   mpv build/demo.mp4"
    else
      echo "Wrote build/demo.y4m and build/demo.wav: play with 'ffplay build/demo.y4m', or make an"
      echo "MP4 with  ffmpeg -i build/demo.y4m -i build/demo.wav -c:v libx264 -c:a aac demo.mp4"
    fi
    ;;
  test)
    configure_build release
    run_tests release
    ;;
  sanitize)
    configure_build sanitize
    run_tests sanitize
    ;;
  tsan)
    configure_build tsan
    run_tests tsan
    ;;
  fuzz)
    configure_build fuzz
    mkdir -p build-fuzz/artifacts
    for target in build-fuzz/fuzz/*_fuzz; do
      name=$(basename "$target" _fuzz)
      work=$(mktemp -d)  # new inputs go here; the committed corpus is only read
      extra=()
      [ -f "fuzz/$name.dict" ] && extra+=("-dict=fuzz/$name.dict")
      say "Fuzzing $name for ${QV_FUZZ_SECONDS:-20} s"
      status=0
      "$target" -seed="${QV_FUZZ_SEED:-1}" -max_total_time="${QV_FUZZ_SECONDS:-20}" -timeout=25 -rss_limit_mb=3072 \
        -max_len=4096 -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ "${extra[@]}" \
        "$work" "fuzz/corpus/$name" >"build-fuzz/$name.log" 2>&1 || status=$?
      rm -rf "$work"
      grep -E '^stat::number_of_executed_units|^Done ' "build-fuzz/$name.log" || true
      if [ "$status" -ne 0 ]; then
        tail -n 60 "build-fuzz/$name.log"
        echo "fuzz target $name failed (the input is in build-fuzz/artifacts)"
        exit 1
      fi
    done
    ;;
  bench)
    configure_build release
    say "Running the benchmarks"
    for b in build/bench/*_bench; do "$b" --benchmark_min_time=0.2; done
    ;;
esac
