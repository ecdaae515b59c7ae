# Entry points for people: make demo, make test. Each installs what is
# missing (scripts/deps.sh), builds, and runs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test test-sanitize demo bench fuzz clean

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

# Each libFuzzer target for FUZZ_SECONDS (clang, ASan + UBSan, in build-fuzz/);
# what it finds is kept in fuzz/regressions/ and replayed by make test.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/deps.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DVANTRI_SANITIZE=ON -DVANTRI_BUILD_FUZZ=ON -DVANTRI_BUILD_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_pipeline fuzz_filters
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-* out
