# Thin entry points; the scripts under scripts/ do the work.
.PHONY: deps build test demo fuzz bench clean windows test-windows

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

# windows: the Windows executables (build-windows/), cross-built with mingw-w64;
# test-windows: their unit tests under Wine.
windows: deps
	./scripts/windows/build.sh

test-windows: windows
	./scripts/windows/test-wine.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build-windows

# package: the Debian package (build/packages/ostralink_<version>_amd64.deb).
.PHONY: package
package: build
	cd build && cpack -G DEB
