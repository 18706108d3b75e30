# make test: set up this machine, build, and run every test.  make demo: the example tour.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build test test-tsan demo bench fuzz wheel clean

deps:
	@scripts/bootstrap

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The concurrent parts of the runtime under ThreadSanitizer.
TSAN_TESTS ?= qov_operation_tests qov_native_tests qov_diff_tests qov_status_tests qov_commit_log_tests
test-tsan: deps
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DQOV_SANITIZE=thread >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target $(TSAN_TESTS)
	@for t in $(TSAN_TESTS); do TSAN_OPTIONS=halt_on_error=1 $(BUILD)-tsan/tests/$$t || exit 1; done

demo: build
	@examples/tour

bench: deps
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOV_BENCH=ON -DQOV_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@bench/run $(BUILD)-bench

# The installable package: one stable-ABI wheel in dist/, built in $(BUILD)-wheel (a sibling of
# $(BUILD), so that the compiler cache serves what $(BUILD) compiled).
wheel: deps
	@/usr/bin/python3 -m pip wheel --no-build-isolation --no-index --no-deps --quiet \
	  --config-settings=build-dir=$(BUILD)-wheel --wheel-dir dist .
	@ls dist/*.whl

FUZZ_SECONDS ?= 60
fuzz:
	@QOV_BOOTSTRAP_FUZZ=1 scripts/bootstrap
	@cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOV_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS)
	@mkdir -p $(BUILD)-fuzz/corpus-cbor
	@$(BUILD)-fuzz/fuzz/cbor_decode_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $(BUILD)-fuzz/corpus-cbor fuzz/seeds/cbor
	@mkdir -p $(BUILD)-fuzz/corpus-yaml
	@$(BUILD)-fuzz/fuzz/yaml_read_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $(BUILD)-fuzz/corpus-yaml fuzz/seeds/yaml
	@mkdir -p $(BUILD)-fuzz/corpus-strict-yaml
	@$(BUILD)-fuzz/fuzz/strict_yaml_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $(BUILD)-fuzz/corpus-strict-yaml fuzz/seeds/yaml
	@mkdir -p $(BUILD)-fuzz/corpus-records
	@$(BUILD)-fuzz/fuzz/record_read_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $(BUILD)-fuzz/corpus-records fuzz/seeds/records

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-tsan $(BUILD)-wheel dist
