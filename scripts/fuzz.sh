#!/usr/bin/env bash
# Builds every libFuzzer harness in tests/fuzz with clang and runs each for FUZZ_SECONDS; by default the harnesses
# share FUZZ_TOTAL_SECONDS (300) evenly, so that adding one does not lengthen the CI run.
# Exits non-zero when a harness finds a crash, a leak or a sanitizer report, or does not build.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
sources=(tests/fuzz/*_fuzz.cpp)
if [ ${#sources[@]} -eq 0 ]; then
  echo "fuzz: no harnesses in tests/fuzz" >&2
  exit 1
fi
total=${FUZZ_TOTAL_SECONDS:-300}
seconds=${FUZZ_SECONDS:-$((total / ${#sources[@]} > 0 ? total / ${#sources[@]} : 1))}
build=build/fuzz
jobs=$(nproc)
mkdir -p "$build"

# The code uses std::expected, which libstdc++ 12 offers only to compilers that report C++20 concepts in full
# (clang 19 and later); older clang fails on it. Take the newest clang that compiles it and links libFuzzer.
probe="$build/probe.cpp"
cat >"$probe" <<'CPP'
#include <cstddef>
#include <cstdint>
#include <expected>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t size) {
  std::expected<void, int> r = size ? std::expected<void, int>(std::unexpected(1)) : std::expected<void, int>();
  return r ? 0 : 0;
}
CPP
cxx=""
for candidate in ${FUZZ_CXX:-} clang++-21 clang++-20 clang++-19 clang++; do
  command -v "$candidate" >/dev/null 2>&1 || continue
  if "$candidate" -std=c++23 -fsanitize=fuzzer,address,undefined "$probe" -o "$build/probe" >/dev/null 2>&1; then
    cxx=$candidate
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: SKIPPED: no clang here compiles std::expected with libFuzzer (needs clang 19+ and its runtime," \
    "Debian packages clang-19 libclang-rt-19-dev)" >&2
  exit 0
fi
cc=${cxx/clang++/clang}
echo "fuzz: compiler $("$cxx" --version | head -n 1)"

cmake -S . -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_FUZZ=ON -DVELMORA_GTK=OFF -DVELMORA_TESTS=OFF >/dev/null
cmake --build "$build" --target velmora_fuzzers -j "$jobs"

status=0
ran=0
for source in "${sources[@]}"; do
  name=$(basename "$source" .cpp)
  binary="$build/tests/fuzz/$name"
  if [ ! -x "$binary" ]; then
    echo "fuzz: $name was not built" >&2
    status=1
    continue
  fi
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  # A harness may have a dictionary of the tokens its parser looks for, which random bytes seldom hit.
  dict=()
  if [ -f "tests/fuzz/$name.dict" ]; then dict=(-dict="tests/fuzz/$name.dict"); fi
  echo "fuzz: $name for ${seconds}s"
  if ! "$binary" -max_total_time="$seconds" -artifact_prefix="$artifacts" -print_final_stats=1 "${dict[@]}" \
    "$corpus" >"$build/$name.log" 2>&1; then
    echo "fuzz: $name found a problem; log: $build/$name.log, inputs: $artifacts" >&2
    tail -n 40 "$build/$name.log" >&2
    status=1
  else
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$build/$name.log" | sed "s/^/fuzz: $name /" || true
  fi
  ran=$((ran + 1))
done
echo "fuzz: $ran harnesses run"
exit $status
