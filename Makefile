# Developer entry points. `make test` and `make demo` work on a fresh Debian 12
# machine: they install what is missing, configure, build and run.
JOBS ?= $(shell nproc)
PRESET ?= default
# Where `make install` puts the libraries.
PREFIX ?= /usr/local

.PHONY: all deps configure build test demo bench release install lint format asan tsan clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --test-dir build/$(PRESET) -j $(JOBS) --output-on-failure

# Builds the demo and what it needs (the two libraries, the reference gateway) and runs it;
# DEMO_ARGS passes options, e.g. make demo DEMO_ARGS="--records 300 --json". It also downloads
# the demo gateway's 4 MiB sample file, whose first transfer is cut half-way (DEMO_DOWNLOAD=
# leaves that out, as it must be with --log-gateway).
DEMO_DOWNLOAD ?= --download /files/sample.bin
demo: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target demo
	build/$(PRESET)/examples/demo/demo $(DEMO_DOWNLOAD) $(DEMO_ARGS)

# Benchmarks and installs use the optimised build (preset `release`: confinement checks off, no tests).
release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

bench: release
	scripts/run-benchmarks --build build/release

install: release
	cmake --install build/release --prefix $(PREFIX)

# Layout and naming checks (clang-format, clang-tidy) and the clang thread-safety build; `make format` rewrites the layout.
lint: deps
	scripts/lint

format: deps
	scripts/lint --fix

# Sanitizer builds of the whole tree, with every test.
asan tsan: deps
	cmake --preset $@
	cmake --build --preset $@ -j $(JOBS)
	ctest --preset $@ -j $(JOBS)

clean:
	rm -rf build
