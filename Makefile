# Entry points: `make demo` and `make test` (see README.md).

SHELL := /bin/bash
JOBS  ?= $(shell nproc)
BUILD ?= build
ASAN  ?= build-asan
MIPS  ?= build-mips

.PHONY: all deps build build-asan build-mips test test-normal test-asan test-mips demo clean

all: build

# Installs the Debian packages listed in debian-packages that are missing.
deps:
	@missing=$$(grep -v '^#' debian-packages | while read -r p; do \
	    [ -n "$$p" ] || continue; \
	    dpkg-query -W -f='$${Status}' "$$p" 2>/dev/null | grep -q 'install ok installed' || echo "$$p"; \
	  done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" != 0 ]; then echo "missing packages (run as root to install): $$missing"; exit 1; fi; \
	  echo "installing: $$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq $$missing >/dev/null; \
	fi

$(BUILD)/build.ninja: | deps
	cmake -G Ninja -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_DEVELOPER=ON

$(ASAN)/build.ninja: | deps
	cmake -G Ninja -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DVELKOR_SANITIZE=ON \
	  -DVELKOR_DEVELOPER=ON

# The target machine: 32-bit big-endian MIPS, cross-compiled with
# optimisation and run under qemu-mips.
$(MIPS)/build.ninja: | deps
	cmake -G Ninja -S . -B $(MIPS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_DEVELOPER=ON \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mips-linux-gnu.cmake

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

build-mips: $(MIPS)/build.ninja
	cmake --build $(MIPS) -j $(JOBS)

# A skip that the flavour does not list in cmake/expected-skips/ fails the run.
test-normal: build
	cmake/ctest-flavour.sh $(BUILD) normal -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  cmake/ctest-flavour.sh $(ASAN) asan -j $(JOBS)

# Every target program goes through the emulator (see cmake/mips-emulated.sh).
test-mips: build-mips
	cd $(MIPS) && ./run-emulated $(CURDIR)/cmake/ctest-flavour.sh . mips -j $(JOBS)

test:
	$(MAKE) test-normal
	$(MAKE) test-asan
	$(MAKE) test-mips

demo: build
	@bash examples/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN) $(MIPS)
