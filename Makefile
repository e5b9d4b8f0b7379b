# Thin entry points; the scripts under scripts/ do the work.
.PHONY: deps build test demo fuzz bench clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja >/dev/null
	cmake --build build -j $$(nproc)

test: deps
	./scripts/test.sh

demo: build
	./scripts/demo.sh

fuzz: deps
	./scripts/fuzz.sh

bench: build
	./scripts/bench.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz

# package: the Debian package (build/packages/ostralink_<version>_amd64.deb).
.PHONY: package
package: build
	cd build && cpack -G DEB
