# The commands a user types. Each installs what is missing first.
.PHONY: deps build test test-dev test-tsan run clean format bench

JOBS ?= $(shell nproc)
NODES ?= 1

deps:
	@./scripts/install-deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# The whole suite under ASan+UBSan, then the concurrency tests under TSan.
test: deps test-dev test-tsan

test-dev:
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(JOBS)

test-tsan:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS) --target bx_concurrency_tests
	ctest --preset tsan -j $(JOBS)

run: build
	./scripts/run-local.sh $(NODES)

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	./bench/run.sh

format:
	find src tests tools bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build run-data
