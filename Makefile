# The two commands: `make run` and `make test`. Both install what is missing,
# configure and build; see README.md.

BUILD_DIR ?= build
JOBS ?= 2
# An empty variable counts as unset, as the server itself reads it.
DATA_DIR := $(or $(QUORBEL_DATA_DIR),$(HOME)/.quorbel)

.PHONY: run test build deps configure bench clean package check-sanitize

run: build
	QUORBEL_DATA_DIR="$(DATA_DIR)" ./$(BUILD_DIR)/quorbel

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout 600 -j $(JOBS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release; \
	fi

deps:
	@bash scripts/deps.sh

bench: build
	bash bench/run.sh

# A Debian package of the binary, with its file list and control data shown
# and checked.
package: build
	cd $(BUILD_DIR) && cpack -G DEB
	@deb=$$(ls $(BUILD_DIR)/quorbel_*.deb) && dpkg-deb --info "$$deb" && dpkg-deb --contents "$$deb" && \
	  dpkg-deb --contents "$$deb" | grep -q ' ./usr/bin/quorbel$$' && \
	  dpkg-deb --field "$$deb" Depends | grep -q libcurl

# Every test built with AddressSanitizer and UndefinedBehaviorSanitizer, then
# the concurrency-heavy ones with ThreadSanitizer, each in its own directory.
check-sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBEL_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure --timeout 900 -j $(JOBS)
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBEL_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target test_webapi test_wsx test_httpx test_grpcx
	for t in test_webapi test_wsx test_httpx test_grpcx; do \
	  TSAN_OPTIONS=halt_on_error=1 QUORBEL_BIN=$(CURDIR)/build-tsan/quorbel ./build-tsan/$$t || exit 1; \
	done

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
