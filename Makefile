# filtrella: build, run and test. `make run` and `make test` do all the set-up.
BUILD   ?= build
RELEASE := $(BUILD)/release
ASAN    := $(BUILD)/asan
FUZZDIR := $(BUILD)/fuzz
PYTHON  := /usr/bin/python3
FUZZ_SECONDS ?= 20
# The CI's fuzzing budget, shared by every target.
FUZZ_CI_SECONDS ?= 60
TSAN    := $(BUILD)/tsan
RUNDIR  := run
DEBDIR  := $(BUILD)/deb

.PHONY: all deps bench-deps build run install deb test layers unit e2e fuzz fuzz-ci tsan bench format clean

all: build

deps:
	@scripts/install-deps

$(RELEASE)/build.ninja:
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFRELLA_TESTS=OFF

build: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE)

run: build
	@mkdir -p $(RUNDIR)/logs
	$(RELEASE)/filtrella -f -c etc/filtrella.xml -s etc/section.xml \
	    -l $(RUNDIR)/logs/filtrella.log -a $(RUNDIR)/logs/access.log \
	    -e $(RUNDIR)/logs/extended.log -r $(RUNDIR)/logs/performance.log

# PREFIX (default /usr/local), SYSCONFDIR, UNITDIR and DESTDIR place the files.
install: build
	scripts/install-files $(RELEASE)/filtrella

# The Debian package, built by debhelper in a copy of the tree under $(DEBDIR), where the .deb
# lands; lintian must find no error in it. Two build jobs, like every build here.
deb:
	@scripts/install-deps --package
	rm -rf $(DEBDIR) && mkdir -p $(DEBDIR)/filtrella
	tar --exclude=./build --exclude=./.git --exclude=./$(RUNDIR) -cf - . | tar -xf - -C $(DEBDIR)/filtrella
	cd $(DEBDIR)/filtrella && DEB_BUILD_OPTIONS="parallel=2 nocheck" dpkg-buildpackage -b -us -uc
	lintian --fail-on error $(DEBDIR)/filtrella_*.changes

$(ASAN)/build.ninja:
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFRELLA_SANITIZE=ON -DFRELLA_WERROR=ON \
	    -DCMAKE_CXX_FLAGS="-O1 -g" -DCMAKE_C_FLAGS="-O1 -g"

asan: deps $(ASAN)/build.ninja
	cmake --build $(ASAN)

# Hard limits, so that a hung test fails the run instead of stalling it.
unit: asan
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	    timeout --signal=ABRT 600 $(ASAN)/frella_unit --gtest_brief=1

e2e: asan
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 FRELLA_BIN=$(abspath $(ASAN))/filtrella FRELLA_ROOT=$(CURDIR) \
	    timeout --signal=INT 1200 $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e

# Includes must follow the layer order of docs/design.md.
layers:
	$(PYTHON) scripts/check-layers

test: layers unit e2e

$(FUZZDIR)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZDIR) -G Ninja -DFRELLA_FUZZ=ON \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo

fuzz: deps $(FUZZDIR)/build.ninja
	cmake --build $(FUZZDIR)
	scripts/fuzz-run $(FUZZDIR) $(FUZZ_SECONDS)

# Every target in turn from the kept corpus, FUZZ_CI_SECONDS in all; any crash fails the run.
fuzz-ci: deps $(FUZZDIR)/build.ninja
	cmake --build $(FUZZDIR)
	scripts/fuzz-run $(FUZZDIR) $$(( $(FUZZ_CI_SECONDS) / $$(ls tests/fuzz/*_fuzz.cpp | wc -l) ))

$(TSAN)/build.ninja:
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFRELLA_TSAN=ON -DFRELLA_WERROR=ON \
	    -DCMAKE_CXX_FLAGS="-O1 -g" -DCMAKE_C_FLAGS="-O1 -g"

# The unit tests and the end-to-end tests that drive many threads, under ThreadSanitizer; any
# report fails the run (the proxy fixture fails a test on a sanitizer report).
tsan: deps $(TSAN)/build.ninja
	cmake --build $(TSAN)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	    timeout --signal=ABRT 900 $(TSAN)/frella_unit --gtest_brief=1
	FRELLA_BIN=$(abspath $(TSAN))/filtrella FRELLA_ROOT=$(CURDIR) \
	    TSAN_OPTIONS="second_deadlock_stack=1" \
	    timeout --signal=INT 900 $(PYTHON) -m pytest -q -p no:cacheprovider \
	    tests/e2e/http tests/e2e/tunnel tests/e2e/runtime tests/e2e/upstream tests/e2e/clamav \
	    tests/e2e/cache

# BENCH_ARGS passes options through, e.g. `make bench BENCH_ARGS=--quick`.
bench-deps:
	@scripts/install-deps --bench

bench: bench-deps build
	bench/run $(BENCH_ARGS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)
