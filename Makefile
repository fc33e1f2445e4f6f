# Front door: `make run` boots the simulated PC, `make test` builds and runs every test.
# Both install what the build needs first (Debian packages, as root).

JOBS ?= $(shell nproc)
PACKAGES := cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev libfmt-dev clang-format tshark

.PHONY: run test deps build format check-format clean

deps:
	@bash .ci/install-deps $(PACKAGES)

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

run: build
	@if [ -x build/default/bin/pcsim ]; then \
		build/default/bin/pcsim --scenario boot; \
	else \
		echo "The simulated PC runner (pcsim) is not built yet: the platform and its tests are all there is so far."; \
	fi

test: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)
	ctest --preset default
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

check-format:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
