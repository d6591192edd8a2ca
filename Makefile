# Convenience targets around CMake. `make test` builds and runs the whole
# suite; `make demo` shows the driver at work against the simulator.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all build test demo sanitize threads windows-package clean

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

# The Windows packages, cross-built with MinGW-w64: qorht-<version>-win32.zip
# and its -debug.zip in build-win32/package, the same for win64 in
# build-win64/package.
build-win%/CMakeCache.txt:
	cmake -S . -B build-win$* -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(if $(filter 32,$*),i686,x86_64)-w64-mingw32.cmake

windows-package: build-win32/CMakeCache.txt build-win64/CMakeCache.txt
	cmake --build build-win32 -j $(JOBS) --target windows-package
	cmake --build build-win64 -j $(JOBS) --target windows-package

clean:
	rm -rf $(BUILD) build-sanitize build-threads build-win32 build-win64
