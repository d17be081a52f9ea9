#!/usr/bin/env bash
# The program's libraries and what each links, from the build's own target graph (cmake
# --graphviz, then Graphviz):
#     tools/docs-layers.sh           writes docs/layers.svg (the picture) and docs/layers.txt (its
#                                    graph as text: one "library -> linked library" line per link)
#     tools/docs-layers.sh --check   makes the text anew and compares it with docs/layers.txt;
#                                    exits with 1, naming the command to run, when they differ
# Run from anywhere after a change to the libraries or their links, and commit both files.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
check=0
if [[ "${1:-}" == "--check" ]]; then
    check=1
    out="$(mktemp -d)"
    trap 'rm -rf "$out"' EXIT
else
    out="$root/build/layers"
    mkdir -p "$out"
fi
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
sed '/^subgraph clusterLegend/,/^}/d' "$out/layers.dot" | tred > "$out/layers.reduced.dot"
# The graph as text: each link by the names of its two ends, sorted.
gvpr 'E { print(tail.label, " -> ", head.label); }' "$out/layers.reduced.dot" | LC_ALL=C sort > "$out/layers.txt"
if [[ $check == 1 ]]; then
    if ! diff -u "$root/docs/layers.txt" "$out/layers.txt"; then
        echo "docs/layers.txt no longer matches the libraries' links: run tools/docs-layers.sh and commit" \
             "docs/layers.txt and docs/layers.svg" >&2
        exit 1
    fi
    echo "docs/layers.txt matches the libraries' links"
    exit 0
fi
cp "$out/layers.txt" "$root/docs/layers.txt"
dot -Tsvg -Grankdir=BT -o "$root/docs/layers.svg" "$out/layers.reduced.dot"
echo "written: docs/layers.svg, docs/layers.txt"
