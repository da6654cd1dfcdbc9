# Thin wrapper around CMake: `make`, `make check`, `make demo`, `make install`.
BUILD   ?= build
PREFIX  ?= /usr/local
DESTDIR ?=
MAKEFLAGS += --no-print-directory
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

BUILD_NEEDS = cmake make g++ libgtest-dev libgdbm-compat-dev
TEST_NEEDS  = perl mandoc

BENCH_NEEDS = mawk time perl
FUZZ_NEEDS  = clang libclang-rt-14-dev
FUZZ_SECONDS ?= 60

.PHONY: all deps build check check-sanitize fuzz demo bench install clean

all: build

deps:
	@sh scripts/need $(BUILD_NEEDS)

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

check: build
	@sh scripts/need $(TEST_NEEDS)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

DEMO = $(BUILD)/demo

check-sanitize: deps
	@sh scripts/need $(TEST_NEEDS)
	@cmake -S . -B $(BUILD)-sanitize -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(BUILD)-sanitize -j $(JOBS)
	@cd $(BUILD)-sanitize && ctest --output-on-failure -j $(JOBS)

fuzz: deps
	@sh scripts/need $(FUZZ_NEEDS)
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -DFUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS)
	@sh fuzz/run $(BUILD)-fuzz $(FUZZ_SECONDS)

# The commands run as they are shown, with the build's programs on the PATH.
DEMO_PATH = $(abspath $(BUILD))/tollern:$(abspath $(BUILD))/ravenet:$(abspath $(BUILD))/aliasmap

demo: build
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

install: build
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
