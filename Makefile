# orvanta-sp developer commands. `make test` is what CI runs.
BUILD ?= build
JOBS ?= $(shell nproc)
PACKAGES := build-essential cmake ninja-build pkg-config libboost1.81-dev libgnutls28-dev nettle-dev \
	libnghttp2-dev libnghttp3-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libfmt-dev libgtest-dev \
	libgmock-dev libbenchmark-dev gnutls-bin curl xxd openssl clang-14 libclang-rt-14-dev iproute2
DEV := .dev

.PHONY: deps configure build test bench run test-san clean

deps:
	@missing=""; for p in $(PACKAGES); do \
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
	cmake --build $(BUILD) -j $(JOBS)
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && { echo "== $$b"; "$$b" || true; }; done; true

# A sanitizer build (ASan, UBSan with float-cast-overflow) of everything, running all tests.
test-san: deps
	cmake -S . -B build-san -G Ninja -DORV_SANITIZE=ON -DORV_BENCH=OFF
	cmake --build build-san -j $(JOBS)
	cd build-san && ctest --output-on-failure -j $(JOBS) --timeout 900

# A self-signed Ed25519 certificate for local runs, unless one is configured.
$(DEV)/server.crt:
	@mkdir -p $(DEV)
	certtool --generate-privkey --key-type ed25519 --outfile $(DEV)/server.key
	printf 'cn=localhost\ndns_name=localhost\nip_address=127.0.0.1\nip_address=::1\nexpiration_days=365\ntls_www_server\nsigning_key\n' > $(DEV)/server.tmpl
	certtool --generate-self-signed --load-privkey $(DEV)/server.key --template $(DEV)/server.tmpl --outfile $(DEV)/server.crt

run: build
	@if [ -z "$$ORVANTA_SP_CERT_PATH" ]; then $(MAKE) --no-print-directory $(DEV)/server.crt; fi
	@mkdir -p $(DEV)
	@if [ -z "$$ORVANTA_SP_CERT_PATH" ]; then \
	  export ORVANTA_SP_CERT_PATH="$(CURDIR)/$(DEV)/server.crt"; \
	  export ORVANTA_SP_KEY_PATH="$${ORVANTA_SP_KEY_PATH:-$(CURDIR)/$(DEV)/server.key}"; \
	fi; \
	export ORVANTA_SP_PID_FILE="$${ORVANTA_SP_PID_FILE:-$(CURDIR)/$(DEV)/orvanta-sp.pid}"; \
	exec $(BUILD)/bin/orvanta-sp

clean:
	rm -rf $(BUILD) build-san
