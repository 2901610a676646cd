# make        build the release tree in build/
# make run    build, then run examples/hello.ks along the longest road that exists
# make test   build the release tree and an ASan+UBSan tree, run CTest in both
JOBS ?= $(shell nproc)

.PHONY: all run test asan clean

all: build/build.ninja
	cmake --build build -j $(JOBS)

build/build.ninja:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release

build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKS_SANITIZE=ON

asan: build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)

run: all
	@sh tools/run_example.sh build/bin examples/hello.ks

test: all asan
	cd build && ctest --output-on-failure -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-asan
