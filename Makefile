# Entry points: `make demo`, `make test` and `make build` (see README.md);
# installing is plain CMake in a build directory of its own (README.md,
# Installing).

SHELL := /bin/bash
JOBS  ?= $(shell nproc)
BUILD ?= build
ASAN  ?= build-asan
MIPS  ?= build-mips
DEMO  ?= build-demo

.PHONY: all deps deps-test deps-mips build build-asan build-mips test test-normal test-asan test-mips demo clean

all: build

# Installs the Debian packages of the given lists that are missing.
define install-packages
	@missing=$$(sed 's/#.*//' $(1) | while read -r p; do \
	    [ -n "$$p" ] || continue; \
	    dpkg-query -W -f='$${Status}' "$$p" 2>/dev/null | grep -q 'install ok installed' || echo "$$p"; \
	  done | sort -u); \
	missing=$$(echo $$missing); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" != 0 ]; then echo "missing packages (run as root to install): $$missing"; exit 1; fi; \
	  echo "installing: $$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq $$missing >/dev/null; \
	fi
endef

# What the build and the demo need (debian-packages); what the test suites
# add (debian-packages-test); what the MIPS flavour adds: cross compilers and
# the emulator (debian-packages-mips), which only `make test` installs.
deps:
	$(call install-packages,debian-packages)

deps-test:
	$(call install-packages,debian-packages debian-packages-test)

deps-mips:
	$(call install-packages,debian-packages debian-packages-mips)

$(BUILD)/build.ninja: | deps
	cmake -G Ninja -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_DEVELOPER=ON

$(ASAN)/build.ninja: | deps
	cmake -G Ninja -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DVELKOR_SANITIZE=ON \
	  -DVELKOR_DEVELOPER=ON

# The target machine: 32-bit big-endian MIPS, cross-compiled with
# optimisation and run under qemu-mips.
$(MIPS)/build.ninja: | deps-mips
	cmake -G Ninja -S . -B $(MIPS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_DEVELOPER=ON \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mips-linux-gnu.cmake

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

build-mips: $(MIPS)/build.ninja
	cmake --build $(MIPS) -j $(JOBS)

# A skip that the flavour does not list in cmake/expected-skips/ fails the run.
test-normal: build deps-test
	cmake/ctest-flavour.sh $(BUILD) normal -j $(JOBS)

test-asan: build-asan deps-test
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  cmake/ctest-flavour.sh $(ASAN) asan -j $(JOBS)

# Every target program goes through the emulator (see cmake/mips-emulated.sh).
test-mips: build-mips deps-test deps-mips
	cd $(MIPS) && ./run-emulated $(CURDIR)/cmake/ctest-flavour.sh . mips -j $(JOBS)

# All three flavours, also when one fails, then one line for each and the
# total (cmake/test-summary.sh); fails when any flavour failed.
FLAVOURS := normal asan mips
test:
	@summary=$$(mktemp "$${TMPDIR:-/tmp}/velkor-summary.XXXXXX") || exit 1; \
	trap 'rm -f "$$summary"' EXIT; \
	status=0; \
	for f in $(FLAVOURS); do \
	  VELKOR_SUMMARY=$$summary $(MAKE) --no-print-directory test-$$f || status=1; \
	done; \
	cmake/test-summary.sh "$$summary" $(FLAVOURS) || status=1; \
	exit $$status

# Builds only the programs the demo runs (the target demo-programs), in a
# build directory of its own configured as a user's build would be: its
# warnings are shown, never errors.
$(DEMO)/build.ninja: | deps
	cmake -G Ninja -S . -B $(DEMO) -DCMAKE_BUILD_TYPE=RelWithDebInfo

demo: $(DEMO)/build.ninja
	cmake --build $(DEMO) -j $(JOBS) --target demo-programs
	@bash examples/demo.sh $(DEMO)

clean:
	rm -rf $(BUILD) $(ASAN) $(MIPS) $(DEMO)
