# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Extra settings for a first configure, e.g. CMAKE_ARGS=-DBRIDGE_WERROR=ON.
CMAKE_ARGS ?=
# How long each fuzz target runs under `make fuzz`.
SECONDS ?= 60

.PHONY: all deps configure build run test test-asan fuzz soak bench clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/nimo-bridge

# Each run leaves its statuses and counts in test-results/ for scripts/test-summary.py.
FRESH_RESULTS = rm -f test-results/*.json test-results/ctest.xml
CTEST = ctest --output-on-failure -j $(JOBS) --output-junit test-results/ctest.xml

test: build
	cd $(BUILD_DIR) && $(FRESH_RESULTS) && $(CTEST)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer. Any report fails
# the test that caused it (the end-to-end harnesses read the bridge's stderr); leaks inside other
# projects' libraries are listed in tests/sanitizer/lsan.supp. e2e.test_load is left out: its
# memory ceilings measure the bridge's resident size, which ASan's shadow memory and quarantine
# multiply.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:exitcode=86 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86
test-asan: deps
	@[ -f build-asan/build.ninja ] || cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIDGE_SANITIZE=ON $(CMAKE_ARGS)
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && $(FRESH_RESULTS) && $(ASAN_ENV) $(CTEST) -E '^e2e\.test_load$$'

# Every fuzz target for $(SECONDS) seconds.
fuzz: build
	./tests/fuzz/run.sh $(BUILD_DIR) $(SECONDS)

# The long load and fault runs.
soak: build
	./tests/soak/run.sh $(BUILD_DIR)

# The benchmark suite (installs its tools); writes bench/RESULTS.md.
bench: build
	@cmake --build $(BUILD_DIR) --target repo_map_bench http_probe -j $(JOBS)
	./bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) build-asan
