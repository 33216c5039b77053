# Two commands do all set-up on a fresh Debian machine:
#   make run   - install what is missing, build, start the hub headless in demo mode on http://127.0.0.1:8787
#   make test  - install what is missing, build, run every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test deps build bench fuzz clean

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/src/main/pelorix-hub -headless -demo -listen 127.0.0.1:8787

test: deps
	bash scripts/run-tests

bench: build
	bash scripts/run-bench

# Not part of test: every libFuzzer target for FUZZ_TIME seconds (default 600), FUZZ_JOBS at once.
fuzz: deps
	bash scripts/run-fuzz

clean:
	rm -rf $(BUILD) build-tsan build-mingw build-fuzz
