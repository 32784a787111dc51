# make           set up the machine, then build the three deliverables into dist/
# make run       the same, then run each deliverable
# make check     the same setup and build, then the whole test suite through CTest
# make bench     the same setup, then what each deliverable costs beyond two floors:
#                an empty program and one that makes the same printf calls
# make verify DIST=<folder>
#                check a published dist/: its files and sums, then build its
#                record's commit from nothing beside the checkout's own
#                trees, and say whether the bytes are the same (scripts/verify)
# make clean     remove what the builds made, keeping the downloaded packages
# make distclean remove build/ and dist/ whole

# make runs twice. The make that the user starts hands its goals to
# scripts/build-env, which checks the checkout (its file system, its
# owner), takes the checkout's lock, installs the packages that setup finds
# missing, and runs this Makefile again in a namespace of the build's own:
# the checkout at /refbump, the system read-only, a /tmp and HOME in
# build/, a PID namespace that ends with make, and an environment of the
# build's own (nothing of the user's shell, CFLAGS, a toolchain file,
# WINEARCH, TMPDIR, ..., reaches the build, its tools or its tests). That
# second make runs the recipes below. build-env takes the recipe's shell's
# place (so that the SIGTERM that make passes on reaches it), and is killed
# when make is (setpriv's parent-death signal): the namespace ends with it.
ifneq ($(origin REFBUMP_IN_BUILD_ENV),command line)

ifneq ($(strip $(MAKEFILES)),)
$(error refbump: MAKEFILES is set in the environment ($(MAKEFILES)); make would read those makefiles too: unset it)
endif
# The checkout is this Makefile's folder, wherever make was started (make -C,
# make -f). Its path goes to the recipe in the environment, never written
# into one, so that no character of it needs quoting.
export REFBUMP_MAKEFILE := $(MAKEFILE_LIST)
# Where the build finds its tools: Debian's, never one that the user's PATH
# puts first (a pip-installed cmake, a toolchain of their own). The tests of
# this Makefile put stand-ins in front.
TOOLS_PATH = /usr/sbin:/usr/bin:/sbin:/bin
export REFBUMP_TOOLS_PATH = $(TOOLS_PATH)
export REFBUMP_MAKE = $(MAKE)
# setup, which build-env runs to install the packages (the tests of this
# Makefile give a stand-in).
SETUP = scripts/setup
export REFBUMP_SETUP = $(SETUP)
# The dist/ that make verify checks, as given on make's command line and
# never from the environment, each character as written (a '$' too):
# scripts/build-env resolves a relative one from make's own folder.
export REFBUMP_VERIFY_DIST = $(if $(filter command line,$(origin DIST)),$(value DIST))
ifneq ($(filter verify,$(MAKECMDGOALS)),)
ifeq ($(strip $(REFBUMP_VERIFY_DIST)),)
ifneq ($(filter environment%,$(origin DIST)),)
$(error refbump: make verify needs DIST=<folder> on make's command line: DIST is set in the environment, which make verify never reads (make verify DIST=<folder>))
else
$(error refbump: make verify needs DIST=<folder>, the published dist/ to check)
endif
endif
endif

goals := $(or $(MAKECMDGOALS),all)
.PHONY: $(goals) build-env
$(goals): build-env ; @:
build-env:
	+@exec /usr/bin/setpriv --pdeathsig KILL -- bash "$$(dirname -- "$$REFBUMP_MAKEFILE")/scripts/build-env" "$$REFBUMP_TOOLS_PATH" "$$REFBUMP_MAKE" $(MAKECMDGOALS)

else

# Variables given on make's command line are make's own settings (CMAKE,
# CTEST, SETUP, the second make's mark): none of them reaches the tools, so
# that make CFLAGS=-O0 changes nothing either, and a make that a test starts
# is a first make again.
$(foreach v,$(.VARIABLES),$(if $(filter command line,$(origin $(v))),$(eval unexport $(v))))
MAKEOVERRIDES :=

# The deliverables, one CMake preset each (CMakePresets.json). make check
# builds and tests every tree that CMakePresets.json defines: the
# deliverables, each target built by Clang 19, and the routine tests under
# the sanitizers. The list is read from there, once cmake is set up, so that
# no tree can be defined and left untested.
DELIVERABLES := linux64 linux32 win32
PRESETS = $$("$$REFBUMP_CMAKE" --list-presets=configure | sed -n 's/^  "\([^"]*\)".*/\1/p')
# The tools, by name (the tests of this Makefile give stand-ins). The recipes
# read them from the environment, so that no character of a path needs quoting.
CMAKE = cmake
CTEST = ctest
SETUP = scripts/setup
export REFBUMP_CMAKE = $(CMAKE)
export REFBUMP_CTEST = $(CTEST)
export REFBUMP_SETUP = $(SETUP)

.PHONY: all setup build dist run check bench verify clean distclean

# The goals run one after another (make -j run check included): each
# configures and builds the same trees, and the builds inside are parallel.
.NOTPARALLEL:

# Configures each preset named in $(1) from its preset alone
# (scripts/configure), then builds it: the targets that $(2) names, or all
# of them. First the source files whose bytes
# changed since the last build are dated anew (scripts/source-dates), so that
# one extracted from a tarball or copied with its old date is built too.
define build_presets
	@scripts/source-dates
	@set -e; for preset in $(1); do \
	  scripts/configure "$$preset"; \
	  "$$REFBUMP_CMAKE" --build --preset "$$preset" -j "$$(nproc)"$(if $(2), --target $(2)); \
	done
endef

all: dist

setup:
	@"$$REFBUMP_SETUP"

# The deliverables' trees build the program and its debug file alone (what
# their install takes); their tests are built by make check.
build: setup
	$(call build_presets,$(DELIVERABLES),refbump-delivered)

# dist/ is flat: each tree installs into a staging prefix (bin/ inside), and
# the three programs and the Linux programs' debug files are taken from
# there, with their checksums and the record of the toolchain that made
# them. It is put together beside dist/, checked, and takes its place only
# when whole.
PROGRAMS := refbump-linux64 refbump-linux32 refbump-win32.exe
DEBUG_FILES := refbump-linux64.debug refbump-linux32.debug

dist: build
	rm -rf build/stage build/dist
	@set -e; for preset in $(DELIVERABLES); do \
	  "$$REFBUMP_CMAKE" --install "build/$$preset" --prefix build/stage; \
	done
	mkdir build/dist
	cp $(addprefix build/stage/bin/,$(PROGRAMS) $(DEBUG_FILES)) build/dist/
	cd build/dist && sha256sum $(PROGRAMS) $(DEBUG_FILES) > SHA256SUMS
	scripts/buildinfo > build/dist/refbump.buildinfo
	scripts/check-dist build/dist
	rm -rf dist && mv build/dist dist

run: dist
	scripts/run

# One CTest run over every build tree, so that one summary closes it: a test
# file in build/ that takes in each tree's own. CTest is given eight slots
# per core, of which a test takes eight, or fewer if it waits (its
# PROCESSORS, tests/CMakeLists.txt): tests that wait run beside those that
# work. (Not CTest's --test-load: on a machine whose load comes from others'
# work, CTest starts no test at all until it falls.)
# make check TESTS=<regex> runs the tests whose names match alone (CTest's
# -R), in the build's namespace, as make check runs them all. Where the
# last run's time went: tests/suite-costs (the CPU that each test notes is
# cleared first).
export REFBUMP_TESTS = $(value TESTS)
check: setup
	$(call build_presets,$(PRESETS))
	printf 'subdirs(%s)\n' $(PRESETS) > build/CTestTestfile.cmake
	rm -rf build/*/test-costs
	"$$REFBUMP_CTEST" --test-dir build --output-on-failure --no-tests=error -j "$$((8 * $$(nproc)))" \
	  $${REFBUMP_TESTS:+-R "$$REFBUMP_TESTS"}

bench: setup
	bench/bench.py

verify: setup
	scripts/verify "$$REFBUMP_VERIFY_DIST"

# The checked Debian 11 packages stay (build/debian11-debs), so that the
# sysroot can be made again with no network; and so does the lock that this
# make holds.
clean:
	find build -mindepth 1 -maxdepth 1 ! -name debian11-debs ! -name .lock -exec rm -rf {} +
	rm -rf dist

distclean:
	rm -rf build dist

endif
