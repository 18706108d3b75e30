# make test: set up this machine, build, and run every test.  make demo: the example tour.
BUILD ?= build
JOBS ?= $(shell nproc)
# Most tests wait on the file system and on the git processes they start, so two more of them than
# there are cores keep the processors busy (on 2 cores: about a third less wall time than one per
# core); many more than that only makes the timing tests' waits longer on a large machine.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
CMAKE_FLAGS ?=

.PHONY: deps build test test-tsan demo bench fuzz wheel clean

deps:
	@scripts/bootstrap

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

# The concurrent parts of the runtime under ThreadSanitizer.
TSAN_TESTS ?= qov_operation_tests qov_native_tests qov_stash_tests qov_diff_tests qov_status_tests qov_commit_log_tests qov_merge_rollback_tests \
  qov_merge_finalization_tests qov_merge_preserve_tests qov_merge_preservation_tests
test-tsan: deps
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DQOV_SANITIZE=thread >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target $(TSAN_TESTS)
	@for t in $(TSAN_TESTS); do TSAN_OPTIONS=halt_on_error=1 $(BUILD)-tsan/tests/$$t || exit 1; done

# The tour needs only the module and the library under it, not the test binaries.
demo: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target qov_python_module
	@examples/tour

# The tests stay configured (not built): the catalog benchmark links their support library.
bench: deps
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOV_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS) --target qov_benchmarks
	@bench/run $(BUILD)-bench

# The installable package: one stable-ABI wheel in dist/, built in $(BUILD)-wheel (a sibling of
# $(BUILD), so that the compiler cache serves what $(BUILD) compiled).
wheel: deps
	@/usr/bin/python3 -m pip wheel --no-build-isolation --no-index --no-deps --quiet \
	  --config-settings=build-dir=$(BUILD)-wheel --wheel-dir dist .
	@ls dist/*.whl

# Each fuzz target for FUZZ_SECONDS over its corpus in $(BUILD)-fuzz, seeded from fuzz/seeds/<folder>.
# Line tables only and -O1: the sanitizers' reports need lines, and the instrumented library builds
# far faster than at -O2; assertions stay on.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= cbor_decode_fuzz:cbor request_decode_fuzz:requests yaml_read_fuzz:yaml strict_yaml_fuzz:yaml \
  record_read_fuzz:records settings_json_fuzz:settings family_files_fuzz:family
fuzz:
	@QOV_BOOTSTRAP_FUZZ=1 scripts/bootstrap
	@cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOV_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS) --target $(foreach pair,$(FUZZ_TARGETS),$(firstword $(subst :, ,$(pair))))
	@for pair in $(FUZZ_TARGETS); do \
	  target=$${pair%%:*}; seeds=$${pair#*:}; \
	  mkdir -p $(BUILD)-fuzz/corpus/$$target; \
	  $(BUILD)-fuzz/fuzz/$$target -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    $(BUILD)-fuzz/corpus/$$target fuzz/seeds/$$seeds || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-tsan $(BUILD)-wheel dist
