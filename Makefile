# The commands a user types. Each installs what is missing first.
.PHONY: deps build test test-format test-dev test-tsan test-fuzz test-tidy fuzz soak run clean format bench package

JOBS ?= $(shell nproc)
NODES ?= 1

deps:
	@./scripts/install-deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# The Debian package of the release build, with the -dbgsym package of its
# debug information beside it, in build/release/package/.
package: build
	rm -f build/release/package/*.deb build/release/package/*.ddeb
	cpack -G DEB --config build/release/CPackConfig.cmake >build/release/cpack.log || \
	  { cat build/release/cpack.log; exit 1; }
	@ls -1 $(CURDIR)/build/release/package/*.deb $(CURDIR)/build/release/package/*.ddeb

FUZZ_SECONDS ?= 300
SOAK_SECONDS ?= 600

# The format check, the whole suite under ASan+UBSan, the concurrency tests
# under TSan, every fuzz target for a few seconds over its seed corpus (the
# clang build, which also checks the thread-safety annotations), then
# clang-tidy over what changed since it last passed.
test: deps test-format test-dev test-tsan test-fuzz test-tidy

test-format:
	./scripts/check-format.sh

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

test-tidy: test-fuzz
	JOBS=$(JOBS) ./scripts/tidy.sh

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
	git ls-files '*.h' '*.cpp' ':!:fuzz/compat/*' | xargs clang-format -i

clean:
	rm -rf build run-data
