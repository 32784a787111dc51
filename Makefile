# make        set up the machine, then build the three deliverables into dist/
# make run    the same, then run each deliverable
# make check  the same setup and build, then the whole test suite through CTest
# make bench  the same setup, then what each deliverable costs beyond two floors:
#             an empty program and one that makes the same printf calls

# The deliverables, one CMake preset each (CMakePresets.json). make check
# builds and tests every tree that CMakePresets.json defines: the
# deliverables, each target built by Clang 19, and the routine tests under
# the sanitizers. The list is read from there, once cmake is set up, so that
# no tree can be defined and left untested.
DELIVERABLES := linux64 linux32 win32
PRESETS = $$($(CMAKE) --list-presets=configure | sed -n 's/^  "\([^"]*\)".*/\1/p')
# The tools, by name (the tests of this Makefile give stand-ins).
CMAKE = cmake
CTEST = ctest

.PHONY: all setup build dist run check bench clean

# The goals run one after another (make -j run check included): each
# configures and builds the same trees, and the builds inside are parallel.
.NOTPARALLEL:

# CMake cannot take every path: a ';' splits its lists, and a '$' in the
# options that name the sysroot reaches the linker as '$$', which names no
# directory (the link would quietly take the build system's C library).
# Such a checkout is refused before anything is installed or built.
ifneq ($(findstring ;,$(CURDIR)),)
$(error refbump: the checkout's path has a ';', which CMake takes as a list separator: $(CURDIR); move or clone it to a path without ';' or '$$')
endif
ifneq ($(findstring $$,$(CURDIR)),)
$(error refbump: the checkout's path has a '$$', which CMake cannot pass to the compiler and linker: $(CURDIR); move or clone it to a path without '$$' or ';')
endif

# Configures and builds each preset named in $(1).
define build_presets
	@set -e; for preset in $(1); do \
	  $(CMAKE) --preset $$preset; \
	  $(CMAKE) --build --preset $$preset -j $$(nproc); \
	done
endef

all: dist

setup:
	scripts/setup

build: setup
	$(call build_presets,$(DELIVERABLES))

# dist/ is flat: each tree installs into a staging prefix (bin/ inside), and
# the three programs and the Linux programs' debug files are taken from
# there, with their checksums and the record of the toolchain that made
# them. It is put together beside dist/ and takes its place only when whole.
PROGRAMS := refbump-linux64 refbump-linux32 refbump-win32.exe
DEBUG_FILES := refbump-linux64.debug refbump-linux32.debug

dist: build
	rm -rf build/stage build/dist
	@set -e; for preset in $(DELIVERABLES); do \
	  $(CMAKE) --install build/$$preset --prefix build/stage; \
	done
	mkdir build/dist
	cp $(addprefix build/stage/bin/,$(PROGRAMS) $(DEBUG_FILES)) build/dist/
	cd build/dist && sha256sum $(PROGRAMS) $(DEBUG_FILES) > SHA256SUMS
	scripts/buildinfo > build/dist/refbump.buildinfo
	rm -rf dist && mv build/dist dist

run: dist
	scripts/run

# One CTest run over every build tree, so that one summary closes it: a test
# file in build/ that takes in each tree's own.
check: setup
	$(call build_presets,$(PRESETS))
	printf 'subdirs(%s)\n' $(PRESETS) > build/CTestTestfile.cmake
	$(CTEST) --test-dir build --output-on-failure --no-tests=error -j $$(nproc)

bench: setup
	bench/bench.py

clean:
	rm -rf build dist
