# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CTEST_JOBS ?= $(shell nproc)

# Under sudo, the build runs as the account that called sudo, so the checkout and its build folder
# stay that account's (a later `make test` of its own can still write there); only the packages,
# the group and the daemon itself need root.
AS_CALLER := $(if $(and $(filter 0,$(shell id -u)),$(filter-out root,$(SUDO_USER))),runuser -u $(SUDO_USER) --)

.PHONY: all deps group configure build test run bench clean

all: build

deps:
	./scripts/install-deps

group:
	./scripts/plomar-group

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  $(AS_CALLER) cmake -S . -B $(BUILD_DIR) -G Ninja; \
	fi

build: configure
	$(AS_CALLER) cmake --build $(BUILD_DIR) -j $(JOBS)

# Every test runs once: one that fails under load has a fault to find, not a second try.
test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(CTEST_JOBS)

# Only what it runs: the daemon, the programs of its run-bundle and the README's stand-ins. The
# group comes first, so that an account can join it while the build goes on.
run: group configure
	$(AS_CALLER) cmake --build $(BUILD_DIR) -j $(JOBS) --target run-programs
	./scripts/run-daemon $(BUILD_DIR)

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD_DIR)
