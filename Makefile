# The two commands: `make run` and `make test`. Both install what is missing,
# configure and build; see README.md.

BUILD_DIR ?= build
JOBS ?= 2
# An empty variable counts as unset, as the server itself reads it.
DATA_DIR := $(or $(QUORBEL_DATA_DIR),$(HOME)/.quorbel)

.PHONY: run test build deps configure bench clean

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

clean:
	rm -rf $(BUILD_DIR)
