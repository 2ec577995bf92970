# make run          build and run the daemon locally
# make test         build and run every test against private Redis and MariaDB servers (the daemon
#                   tests of tests/ start while the rest still builds); a test
#                   that fails is tried once more, and "retried: <names>" lists those that passed so
# make test SANITIZE=1   the same under AddressSanitizer and UndefinedBehaviorSanitizer
# make bench        build and run the benchmarks
# make fuzz         run each fuzz target (or those of FUZZ_TARGETS) for FUZZ_SECONDS and print
#                   the coverage each reached (clang-16, libFuzzer)

SANITIZE ?= 0
# ccache (the compiler launcher CMake picks up when it is installed) hashes paths relative to the
# checkout and ignores the build directory's path, so another clone or worktree reuses the cache;
# the sloppiness lets it cache the units that use the precompiled headers.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime
JOBS ?= $(shell nproc)
# A test spends three quarters of its time waiting (daemon tests for their processes and servers):
# four tests per core keep the cores busy (on two cores 43 daemon tests took 181 s at four jobs,
# 151 s at six and 124 s at eight). At most twelve at once, for the memory of their daemons.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 4 < 12 ? $(JOBS) * 4 : 12 )))
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_PROGRAMS = $(patsubst fuzz/%.cpp,fuzz_%,$(filter-out fuzz/replay_main.cpp,$(wildcard fuzz/*.cpp)))
# Every tree is clang's, the compiler of make fuzz and of CI: what the tests passed is what make run
# and make bench build (gcc 12 miscompiles coroutines that the tests of a clang tree never see), and
# clang compiles in three fifths of gcc's time. A tree configured with another compiler before is
# configured afresh.
CMAKE_FLAGS += -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-sanitize
# The fuzz harnesses compiled in the sanitizer tree (into one program that replays their corpora)
# prove that make fuzz builds.
# Benchmarks measure release builds (make bench); instrumented copies would only cost link time.
CMAKE_FLAGS += -DVOZARERID_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVOZARERID_BENCH=OFF
else
BUILD_DIR ?= build
endif

.PHONY: deps configure build test run bench fuzz clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: configure
	scripts/build-and-test $(BUILD_DIR) $(JOBS) $(TEST_JOBS) $(CTEST_FLAGS)

run: build
	scripts/run-local $(BUILD_DIR)

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b; done

fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DVOZARERID_FUZZ=ON -DVOZARERID_SANITIZE=ON -DVOZARERID_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_PROGRAMS)
	scripts/run-fuzz build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-sanitize build-fuzz build-cost
