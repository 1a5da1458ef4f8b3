#!/usr/bin/env bash
# Installs what the build needs (Debian 12), builds, and runs the demo, the tests or the
# sanitizer run.
#   ./build.sh demo       build, then render examples/demo.avs to demo.y4m (and demo.mp4)
#   ./build.sh test       build and run the test suite
#   ./build.sh sanitize   build with AddressSanitizer and UndefinedBehaviorSanitizer, run the suite
#   ./build.sh bench      build and run the benchmarks
#   ./build.sh fuzz       build the fuzz targets (clang) and run each for QV_FUZZ_SECONDS
#                         (default 20) from the corpus in fuzz/corpus
#   ./build.sh tsan       build with ThreadSanitizer and run the end-to-end tests
#   ./build.sh build      build only
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake ninja-build g++ clang pkg-config googletest libgtest-dev libgmock-dev
  libbenchmark-dev libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  libswresample-dev ffmpeg libclang-rt-14-dev libcli11-dev libcpp-httplib-dev chromium)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # The page test drives Chromium from node; any node with npm will do.
  command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

jobs=$(nproc 2>/dev/null || echo 2)

configure_build() {  # directory, extra cmake arguments...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

what=${1:-demo}
install_missing
case "$what" in
  build)
    configure_build build -DCMAKE_BUILD_TYPE=Release
    ;;
  demo)
    configure_build build -DCMAKE_BUILD_TYPE=Release
    build/quadrivista --info examples/demo.avs
    build/quadrivista --progress examples/demo.avs -o demo.y4m --audio demo.wav
    if build/quadrivista --help 2>&1 | grep -q -- '\.mp4'; then
      build/quadrivista --progress examples/demo.avs -o demo.mp4
      echo "Wrote demo.y4m, demo.wav and demo.mp4: play with 'ffplay demo.mp4' or 'mpv demo.mp4'."
    else
      echo "Wrote demo.y4m and demo.wav: play with 'ffplay demo.y4m', or make an MP4 with"
      echo "  ffmpeg -i demo.y4m -i demo.wav -c:v libx264 -c:a aac demo.mp4"
    fi
    ;;
  test)
    configure_build build -DCMAKE_BUILD_TYPE=Release
    (cd build && ctest --output-on-failure -j "$jobs")
    ;;
  sanitize)
    configure_build build-asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" \
      -DQV_SANITIZE=ON -DQV_BENCH=OFF
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --output-on-failure -j "$jobs")
    ;;
  fuzz)
    cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DQV_FUZZ=ON -DQV_BENCH=OFF >/dev/null
    cmake --build build-fuzz -j "$jobs" --target qv_fuzzers
    mkdir -p build-fuzz/artifacts
    for target in build-fuzz/fuzz/*_fuzz; do
      name=$(basename "$target" _fuzz)
      work=$(mktemp -d)  # new inputs go here; the committed corpus is only read
      extra=()
      [ -f "fuzz/$name.dict" ] && extra+=("-dict=fuzz/$name.dict")
      echo "Fuzzing $name for ${QV_FUZZ_SECONDS:-20} s"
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
  tsan)
    configure_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DQV_BENCH=OFF
    # The end-to-end tests: the command on every example with 16 threads (their first
    # QV_PARALLEL_FRAMES frames), out-of-order requests in-process, faults, releases.
    (cd build-tsan && QV_PARALLEL_FRAMES=${QV_PARALLEL_FRAMES:-60} \
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      ctest --output-on-failure -j "$jobs" -R '^(Parallel|Faults|Release|Command|Render|RenderLimits)\.')
    ;;
  bench)
    configure_build build -DCMAKE_BUILD_TYPE=Release
    for b in build/bench/*_bench; do "$b" --benchmark_min_time=0.2; done
    ;;
  *)
    echo "usage: $0 demo|test|sanitize|fuzz|tsan|bench|build" >&2
    exit 2
    ;;
esac
