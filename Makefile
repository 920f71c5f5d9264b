# The commands a user types. Each installs what is missing first.
.PHONY: deps build test test-dev test-tsan test-fuzz fuzz soak run clean format bench

JOBS ?= $(shell nproc)
NODES ?= 1

deps:
	@./scripts/install-deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

FUZZ_SECONDS ?= 300
SOAK_SECONDS ?= 600

# The whole suite under ASan+UBSan, then the concurrency tests under TSan,
# then every fuzz target for a few seconds over its seed corpus.
test: deps test-dev test-tsan test-fuzz

test-dev:
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(JOBS)

test-tsan:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS) --target bx_concurrency_tests
	ctest --preset tsan -j $(JOBS)

test-fuzz:
	JOBS=$(JOBS) ./scripts/fuzz.sh 5

# Longer fuzzing (clang, libFuzzer, ASan+UBSan): FUZZ_SECONDS per target.
fuzz: deps
	JOBS=$(JOBS) ./scripts/fuzz.sh $(FUZZ_SECONDS)

# Mixed load against a release-built node for SOAK_SECONDS (not part of test).
soak: build
	./scripts/soak.sh $(SOAK_SECONDS)

# METRICS=1 also starts Prometheus, scraping the nodes.
METRICS ?= 0

run: build
	METRICS=$(METRICS) ./scripts/run-local.sh $(NODES)

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	./bench/run.sh

format:
	find src tests tools bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build run-data
