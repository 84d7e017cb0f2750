# The project's commands. `make run` and `make test` work on a fresh Debian machine:
# both install what is missing first (the deps step).

BUILD ?= build
GENERATOR ?= Ninja
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

DEBIAN_PACKAGES = g++ cmake ninja-build pkg-config python3 \
  libsqlite3-dev libplist-dev libicu-dev nlohmann-json3-dev libsodium-dev libtiff-dev \
  libpng-dev liburiparser-dev libsystemd-dev libgtest-dev libgmock-dev libbenchmark-dev

.PHONY: deps configure build test run bench clean

deps:
	@missing=""; for p in $(DEBIAN_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  $$SUDO apt-get install -y --no-install-recommends $$missing || \
	    { $$SUDO apt-get update && $$SUDO apt-get install -y --no-install-recommends $$missing; }; \
	fi

configure:
	@cmake -S . -B $(BUILD) -G $(GENERATOR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: deps build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: deps build
	@scripts/run-demo.sh $(BUILD)

bench: deps
	@cmake -S . -B $(BUILD)-bench -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DQX_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@scripts/run-bench.sh $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-asan $(BUILD)-tsan
