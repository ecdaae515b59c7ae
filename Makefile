# Entry points for people: make demo, make test. Each installs what is
# missing (scripts/deps.sh), builds, and runs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test test-sanitize demo bench bench-memory clean

all: build

deps:
	@scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	@$(MAKE) --no-print-directory test BUILD=build-sanitize \
		CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRI_SANITIZE=ON"

demo: build
	scripts/demo.sh $(BUILD)/vantri images/coffee_600x400.jpg out

# Filter-stage and whole-call benchmarks on the 12-megapixel photograph.
bench:
	@scripts/deps.sh bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVANTRI_BUILD_BENCH=ON -DVANTRI_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target vantri_bench
	build-bench/bench/vantri_bench $(BENCH_ARGS)

# Peak resident memory of whole calls on the 12-megapixel photograph.
bench-memory:
	@scripts/deps.sh bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVANTRI_BUILD_BENCH=ON -DVANTRI_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target vantri_cli
	scripts/peak_memory.sh build-bench/vantri images/sunset_4272x2848_q90.jpg

clean:
	rm -rf build build-* out
