# SPDX-License-Identifier: ISC
# Thin wrapper around CMake: `make`, `make check`, `make demo`, `make install`,
# `make deb`, `make dist`.
BUILD   ?= build
PREFIX  ?= /usr/local
DESTDIR ?=
MAKEFLAGS += --no-print-directory
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

# The compiler and flags are taken from the command line or the environment,
# and only these reach the compiler: no build type adds its own after them.
CXXFLAGS ?= -O3
CPPFLAGS ?= -DNDEBUG
LDFLAGS  ?=
CONFIG = CXX=$(CXX) CPPFLAGS=$(CPPFLAGS) CXXFLAGS=$(CXXFLAGS) LDFLAGS=$(LDFLAGS)

PROGRAM_NEEDS = cmake make g++ libgdbm-compat-dev
BUILD_NEEDS = $(PROGRAM_NEEDS) libgtest-dev
TEST_NEEDS  = perl mandoc python3-gdbm gdbmtool
DEB_NEEDS   = dpkg-dev debhelper lintian blhc devscripts
PROGRAMS    = tollern ravenet aliasmap

BENCH_NEEDS = mawk time perl util-linux python3-gdbm
FUZZ_NEEDS  = clang libclang-rt-14-dev
FUZZ_SECONDS ?= 60

.PHONY: all deps build check check-sanitize check-tsan fuzz programs demo bench install uninstall deb dist distcheck clean

all: build

deps:
	@sh scripts/need $(BUILD_NEEDS)

# configure DIR TESTING: (re)configures DIR with the flags above. A build
# folder made with other flags or another compiler is configured afresh, since
# CMake would keep its first compiler.
define configure
	@if [ -f $(1)/CMakeCache.txt ] && [ "$$(cat $(1)/config.flags 2>/dev/null)" != '$(CONFIG)' ]; then \
	    echo "Compiler or flags changed: configuring $(1) afresh"; \
	    rm -rf $(1)/CMakeCache.txt $(1)/CMakeFiles; \
	fi
	@cmake -S . -B $(1) -DBUILD_TESTING=$(2) -DCMAKE_BUILD_TYPE=None \
	    -DCMAKE_CXX_COMPILER='$(CXX)' -DCMAKE_CXX_FLAGS='$(CPPFLAGS) $(CXXFLAGS)' \
	    -DCMAKE_EXE_LINKER_FLAGS='$(LDFLAGS)' -DCMAKE_INSTALL_PREFIX='$(PREFIX)' >/dev/null
	@printf '%s\n' '$(CONFIG)' > $(1)/config.flags
endef

build: deps
	$(call configure,$(BUILD),ON)
	@cmake --build $(BUILD) -j $(JOBS)

check: build
	@sh scripts/need $(TEST_NEEDS)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)


check-sanitize: deps
	@sh scripts/need $(TEST_NEEDS)
	@cmake -S . -B $(BUILD)-sanitize -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(BUILD)-sanitize -j $(JOBS)
	@cd $(BUILD)-sanitize && ctest --output-on-failure -j $(JOBS)

# The tests of the threaded programs under ThreadSanitizer: tollern's (the
# runs on several threads, the table and the reader) and ravenet's (the rules
# and lookups shared over threads). The largest generated files are left to
# the other builds, to keep this one short; so is a run under a zero file-size
# limit, which the ThreadSanitizer runtime itself does not survive.
check-tsan: deps
	@sh scripts/need $(TEST_NEEDS)
	@cmake -S . -B $(BUILD)-tsan -DTSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target tollern_tests ravenet_tests
	@TSAN_OPTIONS=halt_on_error=1 $(BUILD)-tsan/tests/tollern_tests --gtest_brief=1 \
	    --gtest_filter='-TollernThreads.MixedFiles*'
	@TSAN_OPTIONS=halt_on_error=1 $(BUILD)-tsan/tests/ravenet_tests --gtest_brief=1 \
	    --gtest_filter='-RavenetCli.AMapThatCannotBeCreatedIsTheOpenFailure'

fuzz: deps
	@sh scripts/need $(FUZZ_NEEDS)
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -DFUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS)
	@sh fuzz/run $(BUILD)-fuzz $(FUZZ_SECONDS)

# The programs alone, in a folder of their own: no GoogleTest, no tests, no
# benchmark helpers. For the demo and the install.
INSTALL_BUILD = $(BUILD)/install-tree

programs:
	@sh scripts/need $(PROGRAM_NEEDS)
	$(call configure,$(INSTALL_BUILD),OFF)
	@cmake --build $(INSTALL_BUILD) -j $(JOBS)

# The commands run as they are shown, with the programs on the PATH.
DEMO = $(BUILD)/demo
DEMO_PATH = $(abspath $(INSTALL_BUILD))/tollern:$(abspath $(INSTALL_BUILD))/ravenet:$(abspath $(INSTALL_BUILD))/aliasmap

demo: programs
	@mkdir -p $(DEMO)
	@echo '$$ tollern -v /etc/group'
	@PATH="$(DEMO_PATH):$$PATH" tollern -v /etc/group
	@echo
	@echo '$$ aliasmap load examples/aliases $(DEMO)/aliases'
	@PATH="$(DEMO_PATH):$$PATH" aliasmap load examples/aliases $(DEMO)/aliases
	@echo '$$ ravenet -v $(DEMO)/aliases $(DEMO)/aliases.rev'
	@PATH="$(DEMO_PATH):$$PATH" ravenet -v $(DEMO)/aliases $(DEMO)/aliases.rev
	@echo '$$ aliasmap dump $(DEMO)/aliases.rev'
	@PATH="$(DEMO_PATH):$$PATH" aliasmap dump $(DEMO)/aliases.rev

bench: build
	@sh scripts/need $(BENCH_NEEDS)
	@perl bench/run $(BUILD)

# The folders that install makes are noted, so that uninstall removes them
# once empty, and never one that was there before.
INSTALLED_DIRS = $(INSTALL_BUILD)/installed-dirs

install: programs
	@sh scripts/installed-dirs note '$(DESTDIR)$(PREFIX)' $(INSTALLED_DIRS)
	@DESTDIR=$(DESTDIR) cmake --install $(INSTALL_BUILD) --prefix $(PREFIX)

uninstall:
	rm -f $(foreach p,$(PROGRAMS),$(DESTDIR)$(PREFIX)/sbin/$(p) $(DESTDIR)$(PREFIX)/share/man/man8/$(p).8)
	@sh scripts/installed-dirs remove '$(DESTDIR)$(PREFIX)' $(INSTALLED_DIRS)

# The Debian package, built from a copy of the tracked files so that nothing
# is left in the source tree; the .deb and the build log end in $(BUILD)/deb.
DEB = $(BUILD)/deb

deb:
	@sh scripts/need $(DEB_NEEDS)
	@bash scripts/build-deb $(DEB) $(JOBS)

# The release tarball of the tracked files, the same bytes on every run, and
# its SHA-256 beside it; distcheck unpacks it elsewhere and runs the tests.
DIST = $(BUILD)/dist

dist:
	@bash scripts/dist $(DIST)

distcheck: dist
	@bash scripts/distcheck $(DIST)/tollern-ravenet-$$(sh scripts/version).tar.gz $(JOBS)

clean:
	rm -rf $(BUILD)
