# Convenience targets around CMake. `make demo` builds the driver and the
# tools and shows them at work against the simulator; `make test` installs
# what the suite needs when it may, then builds and runs the whole suite.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all configure build test demo sanitize threads windows-package fuzz-smoke debug-build replay-corpus clean

all: build

# Configures when the build directory has no build system yet, which is also
# the state a configure that failed half-way leaves behind: a cache and no
# Makefile.
configure:
	@if [ ! -f $(BUILD)/Makefile ] && [ ! -f $(BUILD)/build.ninja ]; then \
	    cmake -S . -B $(BUILD) $(CMAKE_FLAGS); \
	fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Configures every time: packages installed just now bring their tests in.
# What was left out is said again after the run, whatever its outcome.
test:
	@echo "make test: first installs the Debian packages the tests need and this machine lacks"
	@echo "make test: (as root or with sudo; QORHT_NO_INSTALL=1 stops that), then builds and runs ctest"
	@bash tools/install-deps.sh --auto
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	@status=0; (cd $(BUILD) && ctest --output-on-failure -j $(JOBS)) || status=$$?; \
	if [ -s $(BUILD)/left-out.txt ]; then cat $(BUILD)/left-out.txt; fi; \
	exit $$status

# The build's own output goes to a log, so that the demo's first screen
# shows the commands of its steps.
demo:
	@echo "make demo: building the driver, htsim and htpoll (output in $(BUILD)/demo-build.log)"
	@mkdir -p $(BUILD)
	@{ if [ ! -f $(BUILD)/Makefile ] && [ ! -f $(BUILD)/build.ninja ]; then \
	       cmake -S . -B $(BUILD) $(CMAKE_FLAGS); fi && \
	   cmake --build $(BUILD) -j $(JOBS) --target htsim htpoll qorht; } > $(BUILD)/demo-build.log 2>&1 || \
	 { tail -40 $(BUILD)/demo-build.log; exit 1; }
	@./tools/demo.sh $(BUILD)

# Records the replay corpus of tests/replay/corpus.list again, from htpoll
# against htsim: for a change of the driver's behaviour on the line that is
# meant. Review the new traces (htpoll --decode) and commit them with it.
replay-corpus: configure
	cmake --build $(BUILD) -j $(JOBS) --target htsim htpoll
	./tests/replay/record_corpus.sh $(BUILD)

sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS=-DQORHT_SANITIZE=ON

# The tests of several instances on several host threads, under
# ThreadSanitizer.
threads:
	cmake -S . -B build-threads -DQORHT_THREAD_SANITIZE=ON
	cmake --build build-threads -j $(JOBS) --target port_life_tests trace_rotation_tests htsim
	cd build-threads && ctest --output-on-failure -j $(JOBS) -L threads

# The Windows packages, cross-built with MinGW-w64: qorht-<version>-win32.zip
# and its -debug.zip in build-win32/package, the same for win64 in
# build-win64/package.
build-win%/CMakeCache.txt:
	cmake -S . -B build-win$* -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(if $(filter 32,$*),i686,x86_64)-w64-mingw32.cmake

windows-package: build-win32/CMakeCache.txt build-win64/CMakeCache.txt
	cmake --build build-win32 -j $(JOBS) --target windows-package
	cmake --build build-win64 -j $(JOBS) --target windows-package

# Every fuzzer for 60 s under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang and libFuzzer; skipped without them).
fuzz-smoke:
	./fuzz/smoke.sh build-fuzz

# The whole tree in Debug with gcc: at -O0 gcc's format and overflow checks
# see what the optimised builds fold away, and -Werror makes them fail.
debug-build:
	cmake -S . -B build-debug -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=gcc \
		-DCMAKE_CXX_COMPILER=g++
	cmake --build build-debug -j $(JOBS)

clean:
	rm -rf $(BUILD) build-sanitize build-threads build-win32 build-win64 build-fuzz build-debug
