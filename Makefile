# The two commands: `make run` and `make test`. Both install what is missing,
# configure and build; see README.md.

BUILD_DIR ?= build
JOBS ?= 2
# An empty variable counts as unset, as the server itself reads it.
DATA_DIR := $(or $(QUORBEL_DATA_DIR),$(HOME)/.quorbel)

.PHONY: run test build deps configure bench clean package check-sanitize fuzz fuzz-smoke fuzz-build format format-check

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
	  TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" QUORBEL_BIN=$(CURDIR)/build-tsan/quorbel ./build-tsan/$$t || exit 1; \
	done

# libFuzzer targets (fuzz/) built with clang, ASan and UBSan in build-fuzz/.
# `make fuzz` runs each for FUZZ_SECONDS, growing a working corpus in
# build-fuzz/work/ from the committed seeds; `make fuzz-smoke` runs each for a
# few seconds over its seeds. Both stop at the first crash, whose input is
# left in build-fuzz/artifacts/.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 5
FUZZ_TARGETS := json multipart url vars proxy host_override request_head jsonpath event_stream convert csv set_cookie sigv4 graphql
FUZZ_SYMBOLIZER := $(shell command -v llvm-symbolizer-16 || command -v llvm-symbolizer)

fuzz-build: deps
	@if [ ! -f $(FUZZ_DIR)/build.ninja ]; then \
	  cmake -S fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-16; \
	fi
	cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	$(call run-fuzzers,$(FUZZ_SECONDS),work)

fuzz-smoke: fuzz-build
	rm -rf $(FUZZ_DIR)/smoke
	$(call run-fuzzers,$(FUZZ_SMOKE_SECONDS),smoke)

# $(1): seconds per target; $(2): the directory under $(FUZZ_DIR) whose
# <target>/ takes the inputs a run finds (the committed seeds are only read).
define run-fuzzers
	@mkdir -p $(FUZZ_DIR)/artifacts
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/$(2)/$$t; \
	  echo "fuzz_$$t: $(1) s"; \
	  $(if $(FUZZ_SYMBOLIZER),ASAN_SYMBOLIZER_PATH=$(FUZZ_SYMBOLIZER)) $(FUZZ_DIR)/fuzz_$$t -max_total_time=$(1) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/artifacts/$$t- $(FUZZ_DIR)/$(2)/$$t fuzz/corpus/$$t 2>$(FUZZ_DIR)/fuzz_$$t.log \
	    || { tail -n 60 $(FUZZ_DIR)/fuzz_$$t.log; exit 1; }; \
	  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' $(FUZZ_DIR)/fuzz_$$t.log; \
	done
endef

# Every C++ source in the style of .clang-format: `make format` rewrites,
# `make format-check` (run by CI) fails on the first difference.
format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan $(FUZZ_DIR)
