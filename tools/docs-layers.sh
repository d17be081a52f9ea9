#!/usr/bin/env bash
# Draws the program's libraries and what each links, from the build's own target graph, into
# docs/layers.svg: cmake --graphviz, then Graphviz's dot. Run from anywhere after a change to the
# libraries or their links, and commit the picture.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/layers"
mkdir -p "$out"
# Only the program's own libraries and the program: no tests, benchmarks or outside libraries.
cat > "$out/CMakeGraphVizOptions.cmake" <<'OPTIONS'
set(GRAPHVIZ_GRAPH_NAME "Orvanta libraries")
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_INTERFACE_LIBS FALSE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS "^qm_tests_|^qm_test|^qm_bench|^qm_fuzz|^qm_app_probe|_bench$|_fuzz$|^qm_libraw$|^qm_opencv$")
OPTIONS
cmake -S "$root" -B "$out" -G Ninja -DQM_BUILD_TESTS=OFF --graphviz="$out/layers.dot" >/dev/null
# Without CMake's legend; tred drops the links a longer path already shows, so the layers stand out.
sed '/^subgraph clusterLegend/,/^}/d' "$out/layers.dot" | tred | dot -Tsvg -Grankdir=BT -o "$root/docs/layers.svg"
echo "written: docs/layers.svg"
