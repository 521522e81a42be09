# vorn's front door. `make check` is what CI runs: it installs what is
# missing, builds everything and runs every test suite in bounded form.

BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_WERROR=ON $(CMAKE_FLAGS)

.PHONY: all deps configure build octave test test-octave test-docs check clang bench bench-studies validity demo faults sanitize fuzz \
        windows windows-check macos-manifest slurm-check lint format format-python format-check clean

.PHONY: python test-python report-check

all: build

deps:
	./scripts/install-deps

$(BUILD)/build.ninja:
	$(CONFIGURE)

configure:
	$(CONFIGURE)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The Octave modules only (build/octave/*.mex), the study ones included.
octave: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target vornmap_octave vornstack_octave vornfit_octave \
	    vornperm_octave vornperm_merge_octave

# Quick tests: unit tests of the engine and the stand-in host tests.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L quick

# Every module behaviour through the real host.
test-octave: build
	./scripts/test-octave $(BUILD)

# The Python package, built into $(BUILD)/python/vorn (see README, "Python").
python: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target vorn_python vorn_python_files

# The Python package's tests (pytest), with their own summary line.
test-python: build
	./scripts/test-python $(BUILD)

# report.html of two small studies loaded in headless Chromium: no console
# error, no request, every image decoded; screenshots in $(BUILD)/report-check/.
report-check: build
	./scripts/check-report $(BUILD)

# The commands README.md and the help texts show, run as a user types them.
test-docs: build
	./scripts/test-docs $(BUILD)

# Each suite lives in a script of its own under scripts/; in `make check`
# they run in bounded form (CHECK=1).
check: deps
	$(MAKE) build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	./scripts/test-octave $(BUILD)
	./scripts/test-python $(BUILD)
	./scripts/check-report $(BUILD)
	CHECK=1 ./scripts/validity $(BUILD)
	CHECK=1 ./scripts/demo $(BUILD)
	./scripts/test-docs $(BUILD)
	CHECK=1 ./scripts/faults
	CHECK=1 ./scripts/sanitize
	CHECK=1 ./scripts/fuzz
	CHECK=1 ./scripts/windows-check
	CHECK=1 ./scripts/macos-manifest
	./scripts/slurm-check $(BUILD)
	./scripts/lint-python
	$(MAKE) clang
	$(MAKE) format-check

# The code must also build warning-free with clang (macOS builds use it).
clang:
	CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DVORN_WERROR=ON -DVORN_BENCH=OFF >/dev/null
	cmake --build build-clang -j $(JOBS)

bench: build
	./scripts/bench $(BUILD)

# Whole studies at the size of real ones, end to end (bench/studies.py):
# BASE=<builddir> runs the same rows on a second build (the code before) in
# the same run; ROWS=1,3 a few of them. Not part of `make bench`: its data
# take a few GiB and its 1 mm row some minutes.
bench-studies: build
	/usr/bin/python3 bench/studies.py $(BUILD) $(if $(BASE),--base $(BASE)) $(if $(ROWS),--rows $(ROWS))

# Null simulations of every design the inference serves: the family-wise
# error of TFCE and of the statistic against its binomial interval
# (bench/validity.py). BASE=<builddir> of the code before the contrast's own
# partition runs the old partition's row; otherwise it is emulated.
validity: build
	VALIDITY_BASE=$(BASE) ./scripts/validity $(BUILD)

demo: deps build
	./scripts/demo $(BUILD)

faults:
	./scripts/faults

sanitize:
	./scripts/sanitize

fuzz:
	./scripts/fuzz

windows:
	./scripts/windows-build

windows-check:
	./scripts/windows-check

macos-manifest:
	./scripts/macos-manifest

# vorn slurm on a three-node SLURM cluster started on this machine for the check.
slurm-check: build
	./scripts/slurm-check $(BUILD)

# flake8 of the Python package and its tests, mypy of the package (setup.cfg).
lint:
	./scripts/lint-python

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# Python by black (Debian's), at the line length flake8 checks. Not yet part
# of `format`: the tree is not in black's form, and a first run rewrites
# most Python files.
format-python:
	black -q -l 100 $$(git ls-files '*.py')

format-check:
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-*
