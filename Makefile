# Entry points for people: make demo, make test. Each installs what is
# missing (scripts/deps.sh), builds, and runs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# make bench BENCH_FILTER='blur|sharpen' runs only the matching benchmarks;
# each runs three times and reports the median. The benchmark is pinned to
# one processor (the last) where taskset exists: moved between processors
# by the scheduler, a single-threaded benchmark measures the moves too.
BENCH_FILTER ?= .
BENCH_ARGS ?= --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
BENCH_PIN := $(shell command -v taskset >/dev/null 2>&1 && echo taskset -c $$(($$(nproc) - 1)))

.PHONY: all deps build test test-sanitize demo gallery bench bench-memory fuzz clean

all: build

deps:
	@scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVANTRI_BUILD_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	@$(MAKE) --no-print-directory test BUILD=build-sanitize \
		CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRI_SANITIZE=ON"

# The library and the tool only: no test suite, no GoogleTest needed.
demo:
	@scripts/deps.sh demo
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVANTRI_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target vantri_cli
	scripts/demo.sh $(BUILD)/vantri images/coffee_600x400.jpg out

# The README's gallery: the demo's pictures of the photograph, one for each
# filter of src/filters/filter_list.h (its "X(name, ..." lines; the
# parenthesis is a variable so that make does not count it), as 400-pixel-wide
# JPEG thumbnails in docs/gallery/. Pictures of filters that fail are left
# out, and the target then fails.
paren := (
GALLERY_FILTERS = $(shell sed -n 's/^ *X$(paren)\([a-z0-9_]*\),.*/\1/p' src/filters/filter_list.h)
gallery: build
	$(CC) -O2 -w tools/thumbnail.c -o $(BUILD)/thumbnail -lm
	mkdir -p docs/gallery
	$(BUILD)/thumbnail images/coffee_600x400.jpg docs/gallery/original.jpg 400
	rm -rf $(BUILD)/gallery
	status=0; scripts/demo.sh $(BUILD)/vantri images/coffee_600x400.jpg $(BUILD)/gallery || status=1; \
	for f in $(GALLERY_FILTERS); do \
		if [ -f $(BUILD)/gallery/$$f.png ]; then \
			$(BUILD)/thumbnail $(BUILD)/gallery/$$f.png docs/gallery/$$f.jpg 400 || status=1; \
		fi; \
	done; \
	exit $$status

# Filter-stage and whole-call benchmarks on the 12-megapixel photograph.
bench:
	@scripts/deps.sh bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVANTRI_BUILD_BENCH=ON -DVANTRI_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target vantri_bench
	$(BENCH_PIN) build-bench/bench/vantri_bench --benchmark_filter='$(BENCH_FILTER)' $(BENCH_ARGS)

# Peak resident memory of whole calls on the 12-megapixel photograph.
bench-memory:
	@scripts/deps.sh bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVANTRI_BUILD_BENCH=ON -DVANTRI_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target vantri_cli
	scripts/peak_memory.sh build-bench/vantri images/sunset_4272x2848_q90.jpg

# Each libFuzzer target for FUZZ_SECONDS (clang, ASan + UBSan, in build-fuzz/);
# what it finds is kept in fuzz/regressions/ and replayed by make test.
FUZZ_SECONDS ?= 60
# Every fuzz/fuzz_*.cpp is a target (only these: the shared library does not
# link with clang's sanitizer runtimes).
FUZZ_TARGETS = $(basename $(notdir $(wildcard fuzz/fuzz_*.cpp)))
fuzz:
	@scripts/deps.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DVANTRI_SANITIZE=ON -DVANTRI_BUILD_FUZZ=ON -DVANTRI_BUILD_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-* out
