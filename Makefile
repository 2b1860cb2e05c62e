# The two commands of the project: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# The release and AddressSanitizer tests run two to a processor: most of them wait on peers,
# timers and child programs, so at one to a processor the processors stood half idle. The
# ThreadSanitizer tests are bound by the processor and run one to a processor.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
GEN := -G Ninja
FUZZ_RUNS ?= 20000
FUZZ_SECONDS ?= 30

.PHONY: run test deps configure build build-gateway build-asan build-tsan test-release test-asan test-tsan test-fuzz clean

deps:
	bash tools/install-deps.sh

configure: deps
	cmake -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build build -j $(JOBS)

# Only the gateway and what it loads at run time (the CMake target `gateway`).
build-gateway: configure
	cmake --build build -j $(JOBS) --target gateway

run: build-gateway
	rm -rf build/run && mkdir -p build/run && cp -r examples/demo/. build/run/
	./build/tamrel --dir build/run

test-release: build
	cd build && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600 2>&1 | tee ctest.log; exit $${PIPESTATUS[0]}

# One clang build serves the sanitizer tests and the fuzz targets: AddressSanitizer and
# UndefinedBehaviorSanitizer everywhere, libFuzzer's coverage instrumentation in the libraries.
# The sanitizer builds keep line tables only: reports still name file and line, and the
# compiler writes a tenth less.
build-asan: deps
	CC=clang CXX=clang++ cmake -S . -B build-asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
	  -DTAMREL_SANITIZE=ON -DTAMREL_FUZZ=ON -DTAMREL_BENCH=OFF
	cmake --build build-asan -j $(JOBS) --target all_tests all_fuzz

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(TEST_JOBS) --timeout 900 2>&1 | tee ctest.log; exit $${PIPESTATUS[0]}

# Only the tests labelled tsan (and what they need) are built with ThreadSanitizer.
build-tsan: deps
	cmake -S . -B build-tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DTAMREL_TSAN=ON -DTAMREL_BENCH=OFF
	cmake --build build-tsan -j $(JOBS) --target all_tests

test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -L tsan 2>&1 | tee ctest.log; exit $${PIPESTATUS[0]}

# Each fuzz target runs from a copy of its checked-in seed corpus, bounded in inputs and time.
test-fuzz: build-asan
	@set -e; for t in $$(cat build-asan/fuzz_targets.txt); do \
	  work=$$(mktemp -d); \
	  if [ -d fuzz/corpus/$$t ]; then cp -r fuzz/corpus/$$t/. $$work/; fi; \
	  echo "fuzz: $$t"; \
	  ASAN_OPTIONS=detect_leaks=1 ./build-asan/$$t -runs=$(FUZZ_RUNS) -max_total_time=$(FUZZ_SECONDS) \
	    -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1 $$work 2>&1 | tail -n 12; \
	  rc=$${PIPESTATUS[0]}; rm -rf $$work; \
	  if [ $$rc -ne 0 ]; then echo "fuzz: $$t failed"; exit $$rc; fi; \
	done

# The closing line sums the test counts of the three ctest stages.
test: test-release test-asan test-tsan test-fuzz
	@total=0; for f in build/ctest.log build-asan/ctest.log build-tsan/ctest.log; do \
	  n=$$(sed -n 's/.*tests passed, [0-9]* tests failed out of \([0-9]*\).*/\1/p' $$f | tail -n 1); \
	  total=$$((total + $${n:-0})); done; \
	echo "make test: all stages passed"; echo "tests: $$total passed, 0 failed"

clean:
	rm -rf build build-asan build-tsan
