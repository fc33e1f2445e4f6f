# Front door: `make run` boots the simulated PC, `make test` checks the formatting, then builds (with
# warnings as errors) and runs every test. Both install what the build needs first (Debian packages,
# as root). `make test WARNINGS_AS_ERRORS=OFF` builds with warnings left as warnings.

JOBS ?= $(shell nproc)
WARNINGS_AS_ERRORS ?= ON
PACKAGES := cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev libfmt-dev clang-format tshark libmbim-utils file libwin-hivex-perl lldb clang-14 libclang-rt-14-dev

.PHONY: run test deps build format check-format clean

deps:
	@bash .ci/install-deps $(PACKAGES)

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

run: build
	build/default/bin/pcsim --scenario boot

test: deps check-format
	cmake --preset default -DPROJECT_WARNINGS_AS_ERRORS=$(WARNINGS_AS_ERRORS) >/dev/null
	cmake --build --preset default -j $(JOBS)
	ctest --preset default
	cmake --preset asan -DPROJECT_WARNINGS_AS_ERRORS=$(WARNINGS_AS_ERRORS) >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan
	cmake --preset tsan -DPROJECT_WARNINGS_AS_ERRORS=$(WARNINGS_AS_ERRORS) >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

check-format: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
