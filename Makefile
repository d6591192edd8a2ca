# Convenience targets around CMake. `make test` builds and runs the whole
# suite; `make demo` shows the driver at work against the simulator.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all build test demo sanitize threads fuzz-smoke clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	./tools/demo.sh $(BUILD)

sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS=-DQORHT_SANITIZE=ON

# The tests of several instances on several host threads, under
# ThreadSanitizer.
threads:
	cmake -S . -B build-threads -DQORHT_THREAD_SANITIZE=ON
	cmake --build build-threads -j $(JOBS) --target port_life_tests htsim
	cd build-threads && ctest --output-on-failure -j $(JOBS) -L threads

# Every fuzzer for 60 s under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang and libFuzzer; skipped without them).
fuzz-smoke:
	./fuzz/smoke.sh build-fuzz

clean:
	rm -rf $(BUILD) build-sanitize build-threads build-fuzz
