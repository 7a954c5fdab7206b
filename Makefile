# orvanta-sp developer commands. CI runs `make test`, then `make fuzz-build` (.ci/run).
BUILD ?= build
JOBS ?= $(shell nproc)
PACKAGES := build-essential cmake ninja-build pkg-config libboost1.81-dev libgnutls28-dev nettle-dev \
	libnghttp2-dev libnghttp3-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libfmt-dev libgtest-dev \
	libgmock-dev libbenchmark-dev gnutls-bin curl xxd openssl iproute2
# Only the libFuzzer build needs clang; `make test` replays the seed corpora with g++.
FUZZ_PACKAGES := clang-16 libclang-rt-16-dev
DEV := .dev

.PHONY: deps deps-fuzz configure build test bench bench-instructions run test-san test-tsan fuzz fuzz-build clean

deps:
	@missing=""; for p in $(PACKAGES) $(EXTRA_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -q && apt-get install -y -q $$missing; \
	fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target all benchmarks
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && { echo "== $$b"; "$$b" || true; }; done; true
	@echo "== bench/relay_compare.sh"; bench/relay_compare.sh $(BUILD) || true

# Server instructions per MB and per handshake, velk against ngtcp2, under valgrind's callgrind
# (when valgrind is installed; `make deps` does not install it).
bench-instructions: configure
	cmake --build $(BUILD) -j $(JOBS) --target velk-loopback
	@bench/instructions.sh $(BUILD) || true

# A sanitizer build (ASan, UBSan with float-cast-overflow) of everything, running all tests.
test-san: deps
	cmake -S . -B build-san -G Ninja -DORV_SANITIZE=ON -DORV_BENCH=OFF
	cmake --build build-san -j $(JOBS)
	cd build-san && ctest --output-on-failure -j $(JOBS) --timeout 900

# A ThreadSanitizer build of the tests that start threads (CTest label "threads").
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DORV_TSAN=ON -DORV_BENCH=OFF
	cmake --build build-tsan -j $(JOBS) --target thread_tests
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -L threads

# libFuzzer targets (clang 16, ASan and UBSan), each run for FUZZ_SECONDS from its seed corpus;
# fails on any crash, leak, time-out or sanitizer report. `make test` replays the seeds only.
FUZZ_SECONDS ?= 300
deps-fuzz:
	@$(MAKE) --no-print-directory deps EXTRA_PACKAGES="$(FUZZ_PACKAGES)"

# Their build alone, nothing run: CI builds it after `make test`, so that code clang rejects fails
# there too.
fuzz-build: deps-fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DORV_FUZZ=ON -DORV_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# A self-signed Ed25519 certificate for local runs, unless one is configured.
$(DEV)/server.crt:
	@mkdir -p $(DEV)
	certtool --generate-privkey --key-type ed25519 --outfile $(DEV)/server.key
	printf 'cn=localhost\ndns_name=localhost\nip_address=127.0.0.1\nip_address=::1\nexpiration_days=365\ntls_www_server\nsigning_key\n' > $(DEV)/server.tmpl
	certtool --generate-self-signed --load-privkey $(DEV)/server.key --template $(DEV)/server.tmpl --outfile $(DEV)/server.crt

# The program alone (about a quarter of what `make build` compiles: no tests, tools or fuzz
# targets). Development defaults are supplied only for what neither the environment nor the
# `.env` file the program applies (the first from here upwards) sets.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target orvanta-sp
	@dotenv=; d='$(CURDIR)'; \
	while :; do \
	  if [ -f "$$d/.env" ]; then dotenv="$$d/.env"; break; fi; \
	  [ "$$d" = / ] && break; d=$$(dirname "$$d"); \
	done; \
	given() { printenv "$$1" | grep -q '[^[:space:]]' || { [ -n "$$dotenv" ] && \
	  grep -Eq "^[[:space:]]*(export[[:space:]]+)?$$1[[:space:]]*=[[:space:]]*([^[:space:]\"']|\"[^\"]|'[^'])" "$$dotenv"; }; }; \
	if ! given ORVANTA_SP_CERT_PATH; then \
	  $(MAKE) --no-print-directory -f $(firstword $(MAKEFILE_LIST)) $(DEV)/server.crt || exit 1; \
	  export ORVANTA_SP_CERT_PATH="$(CURDIR)/$(DEV)/server.crt"; \
	  given ORVANTA_SP_KEY_PATH || export ORVANTA_SP_KEY_PATH="$(CURDIR)/$(DEV)/server.key"; \
	fi; \
	mkdir -p $(DEV); \
	given ORVANTA_SP_PID_FILE || export ORVANTA_SP_PID_FILE="$(CURDIR)/$(DEV)/orvanta-sp.pid"; \
	given ORVANTA_SP_PROXY_PUBLIC_ADDRESSES || export ORVANTA_SP_PROXY_PUBLIC_ADDRESSES="127.0.0.1,::1"; \
	exec $(BUILD)/bin/orvanta-sp

clean:
	rm -rf $(BUILD) build-san build-tsan build-fuzz
