# Set-up on a fresh Debian machine: `make demo` or `make test`. Each installs
# what is missing, configures and builds first.

PRESET ?= default
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
BUILD_DIR = $(if $(filter default,$(PRESET)),build,build-$(PRESET))

.PHONY: all deps build test demo bench fuzz test-asan test-tsan package test-system clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@rm -f $(BUILD_DIR)/sanitizer/*
	@ctest --preset $(PRESET) -j $(JOBS); status=$$?; \
	  scripts/sanitizer-reports.sh $(BUILD_DIR)/sanitizer || status=1; exit $$status

test-asan:
	@$(MAKE) --no-print-directory test PRESET=asan

test-tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

# The Debian package, from the default build: build/package/veltrona_*.deb.
package:
	@$(MAKE) --no-print-directory build PRESET=default
	@rm -f build/package/veltrona_*.deb
	@cd build && cpack --config CPackConfig.cmake

# The package installed and tested under a real systemd, in a container of
# this machine's own root that vanishes afterwards (root only).
test-system:
	@scripts/test-system.sh

demo: build
	@scripts/demo.sh

bench: build
	@scripts/bench.sh

fuzz:
	@scripts/install-deps.sh --fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target fuzz_targets
	@scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
