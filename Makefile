# The two everyday commands: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench fuzz windows windows-deps windows-configure test-windows clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds, creates the demo database and settings, runs the service in the foreground.
run: build
	@scripts/run-demo $(BUILD_DIR)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	@scripts/run-bench $(BUILD_DIR)

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQUARN_BUILD_FUZZ=ON -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_ini fuzz_decrypt fuzz_storage
	@for f in fuzz_ini fuzz_decrypt fuzz_storage; do echo "== $$f"; build-fuzz/$$f -max_total_time=$(FUZZ_SECONDS) || exit 1; done

# The Windows form, cross-built with mingw-w64 into build-windows/ (statically linked:
# QuarnhubManagerService.exe and quarnctl.exe need no DLLs). `make test-windows` also builds
# its unit tests and runs them, then the service end to end, under Wine.
WINDOWS_BUILD_DIR ?= build-windows
WINDOWS_JOBS ?= 2
WINDOWS_DEPS = $(abspath $(WINDOWS_BUILD_DIR))/deps
CCACHE := $(shell command -v ccache 2>/dev/null)

windows-deps:
	@JOBS=$(WINDOWS_JOBS) scripts/install-deps-windows $(WINDOWS_DEPS)

windows-configure: windows-deps
	@cmake -S . -B $(WINDOWS_BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
		-DQUARN_WINDOWS_DEPS=$(WINDOWS_DEPS) -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_BENCH=OFF \
		$(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache) >/dev/null

windows: windows-configure
	@cmake --build $(WINDOWS_BUILD_DIR) -j $(WINDOWS_JOBS) --target QuarnhubManagerService quarnctl

test-windows: windows
	@cmake --build $(WINDOWS_BUILD_DIR) -j $(WINDOWS_JOBS)
	@scripts/test-windows $(WINDOWS_BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
