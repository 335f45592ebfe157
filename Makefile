# The two everyday commands: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test test-quick settings-docs format check-format test-node sanitize bench fuzz-build fuzz fuzz-ci windows windows-deps windows-configure test-windows \
	packages-deps deb msi test-deb test-msi clean

all: build

# SQLite's amalgamation, made once per tree from Debian's source package (cmake/QuarnSqlite.cmake).
SQLITE_AMALGAMATION ?= $(CURDIR)/build-deps/sqlite

deps:
	@scripts/install-deps
	@scripts/sqlite-amalgamation $(SQLITE_AMALGAMATION)

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUARN_SQLITE_AMALGAMATION=$(SQLITE_AMALGAMATION) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Installs, builds, creates the demo database and settings, runs the service in the
# foreground: one line per step (the full output goes to $(BUILD_DIR)/make-run.log).
run:
	@BUILD_TYPE=$(BUILD_TYPE) JOBS=$(JOBS) scripts/run-demo $(BUILD_DIR)

# Every test (LABELS=web|rpc: only the tests of those labels, a regular expression), run by
# scripts/run-tests, which fails the run when a test left a process of its own running.
# `make test-quick` is the everyday loop: all but the tests labelled slow (those that start the
# real service, quarnctl or a browser).
LABELS ?=
CTEST_OPTIONS = --output-on-failure -j $(JOBS) --timeout 300
test: build
	@scripts/run-tests $(BUILD_DIR) $(CTEST_OPTIONS) $(if $(LABELS),-L '$(LABELS)')

test-quick: build
	@scripts/run-tests $(BUILD_DIR) $(CTEST_OPTIONS) -LE slow $(if $(LABELS),-L '$(LABELS)')

# The console's JavaScript tests under Debian 12's own nodejs (18), whatever node is first on
# the PATH: in a minimal Debian 12 made with debootstrap (scripts/test-console-node), the same
# cached system `make test-deb` installs into.
test-node: packages-deps
	@scripts/test-console-node $(BUILD_DIR)

# The settings templates, README's settings table and the manual page's settings list, written
# from the settings table (Shared/Utils.LicManSettings.cpp); the settings_docs test fails until
# they match it.
settings-docs: configure
	@cmake --build $(BUILD_DIR) --target settings-docs

# The product sources in the project's .clang-format style: `make format` applies it,
# `make check-format` (run by CI) lists what differs and fails.
format:
	@scripts/check-format --fix

check-format:
	@scripts/check-format

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan), but for the
# browser console's flows (their waits are for a real browser against a service at full speed;
# the service code beneath them is covered by the other suites), then the
# tests of the areas that run threads (the data layer compresses on worker threads, the events
# are delivered on threads of their own) under ThreadSanitizer (build-tsan). Any report fails.
SANITIZE_CMAKE = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_BUILD_BENCH=OFF
TSAN_LABELS = web|rpc|logging|service|webmodule|data|events
TSAN_TARGETS = web_tests rpc_tests logging_tests service_tests webmodule_tests webmodule_service_tests data_tests \
	events_tests events_service_tests
sanitize: deps
	@cmake -S . -B build-asan $(SANITIZE_CMAKE) -DQUARN_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		scripts/run-tests build-asan --output-on-failure -j $(JOBS) --timeout 600 -LE console
	@cmake -S . -B build-tsan $(SANITIZE_CMAKE) -DQUARN_SANITIZE_THREAD=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		scripts/run-tests build-tsan --output-on-failure -j $(JOBS) --timeout 600 -L '$(TSAN_LABELS)'

bench: build
	@scripts/run-bench $(BUILD_DIR)

# The libFuzzer targets (fuzz/fuzz_*.cpp), built with clang into build-fuzz: `make fuzz` runs
# each for FUZZ_SECONDS, `make fuzz-ci` (run by CI) for FUZZ_CI_SECONDS; a crash fails either
# (scripts/run-fuzz). The corpus each grows stays in build-fuzz/fuzz-corpus for the next run.
FUZZ_TARGETS = $(basename $(notdir $(wildcard fuzz/fuzz_*.cpp)))
FUZZ_SECONDS ?= 300
FUZZ_CI_SECONDS ?= 30
fuzz-build: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQUARN_BUILD_FUZZ=ON -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: fuzz-build
	@scripts/run-fuzz build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-ci: fuzz-build
	@scripts/run-fuzz build-fuzz $(FUZZ_CI_SECONDS) $(FUZZ_TARGETS)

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

# Installable packages: `make deb` builds build/quarnhub-manager_<version>_amd64.deb (debian/,
# dh, lintian clean), `make msi` the Windows installer build-windows/QuarnhubManager-<version>.msi
# (wixl) from the cross-built programs. `make test-deb` and `make test-msi` install each as a user
# would: the .deb into a fresh minimal Debian 12 made with debootstrap, the MSI under Wine.
packages-deps: deps
	@scripts/install-deps-packages

deb: packages-deps
	@JOBS=$(JOBS) scripts/build-deb $(BUILD_DIR)

msi: packages-deps windows
	@scripts/build-msi $(WINDOWS_BUILD_DIR)

test-deb: deb
	@scripts/test-deb $(BUILD_DIR)

test-msi: msi
	@scripts/test-msi $(WINDOWS_BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
