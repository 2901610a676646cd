# make        build the release tree in build/
# make run    build ksc and ksvm only, then compile and run examples/hello.ks
# make test   build the release tree and an ASan+UBSan tree, run CTest in both
# make tsan   build the VM's tests in a ThreadSanitizer tree and run them
#             with the engine's golden cases
# Both trees build with warnings as errors (KS_WERROR), as CI does; configure
# a tree by hand with -DKS_WERROR=OFF to relax that while working. The
# release tree dispatches the interpreter by computed goto, the sanitizer tree
# by switch, so both forms are built and tested.
JOBS ?= $(shell nproc)

.PHONY: all run test asan tsan clean

# What the ThreadSanitizer tree builds and runs: the VM and its tests (ksc
# only to compile the engine's golden programs).
TSAN_TARGETS = ksc ksvm mkimage $(notdir $(basename $(wildcard tests/unit/runtime_*_test.cpp)))

all: build/build.ninja
	cmake --build build -j $(JOBS)

build/build.ninja: Makefile
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_WERROR=ON -DKS_COMPUTED_GOTO=ON

build-asan/build.ninja: Makefile
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKS_SANITIZE=ON -DKS_WERROR=ON \
	  -DKS_COMPUTED_GOTO=OFF

asan: build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)

build-tsan/build.ninja: Makefile
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_TSAN=ON -DKS_WERROR=ON \
	  -DKS_COMPUTED_GOTO=ON

tsan: build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) \
	  -R '^(unit_runtime_|golden_engine$$)'

run: build/build.ninja
	cmake --build build -j $(JOBS) --target ksc ksvm
	@sh tools/run_example.sh build/bin examples/hello.ks

test: all asan
	cd build && ctest --output-on-failure -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan
