# Two commands do all set-up on a fresh Debian machine:
#   make run   - install what is missing, build, start the hub headless in demo mode on http://127.0.0.1:8787
#   make test  - install what is missing, build, run every test
#   make windows - cross-build build-windows/pelorix-hub.exe and the portable release file
BUILD ?= build
JOBS ?= $(shell nproc)
# make msi VERSION=x.y.z / make deb VERSION=x.y.z: the hub itself is built as that version, in a
# build folder of its own (so no other build keeps a release's number).
VERSION ?=
ifneq ($(VERSION),)
WINDOWS_OUT := build-windows-$(VERSION)
DEB_BUILD := build-$(VERSION)
else
WINDOWS_OUT := build-windows
DEB_BUILD := $(BUILD)
endif

.PHONY: run test deps build bench fuzz clean windows fresh-check deb msi deb-chroot-check deb-boot-check

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIX_VERSION=
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/src/main/pelorix-hub -headless -demo -listen 127.0.0.1:8787

test: deps
	bash scripts/run-tests

# The Windows executables build-windows/pelorix-hub.exe and pelorix-hub-portable-v<version>.exe.
windows: deps
	bash scripts/windows-build

# Not CI: the README's first shell block on a new Debian 12 root, on two cores (about 40 minutes).
fresh-check:
	bash scripts/fresh-check

# The Debian package dist/pelorix-hub_<version>_<arch>.deb from the main build (VERSION=x.y.z:
# from a hub built as that version).
deb: deps
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIX_VERSION=$(VERSION)
	cmake --build $(DEB_BUILD) -j $(JOBS) --target pelorix-hub
	bash packaging/make-deb $(DEB_BUILD)/src/main/pelorix-hub dist

# The Windows installer dist/PelorixHub-<version>-x64.msi from the Windows build of the hub
# (VERSION=x.y.z: of a hub built as that version).
msi: deps
	WINDOWS_BUILD=$(WINDOWS_OUT) PELORIX_VERSION=$(VERSION) JOBS=$(JOBS) bash scripts/windows-build
	bash packaging/make-msi $(WINDOWS_OUT)/pelorix-hub.exe dist

# Not CI: the package installed with apt into a new debootstrap root (a few minutes).
deb-chroot-check: build
	bash packaging/test-deb-chroot $(BUILD)/src/main/pelorix-hub

# Not CI: the package under a real systemd in a booted systemd-nspawn container (a few minutes).
deb-boot-check: build
	bash packaging/test-deb-boot $(BUILD)/src/main/pelorix-hub

bench: build
	bash scripts/run-bench

# Not part of test: every libFuzzer target for FUZZ_TIME seconds (default 600), FUZZ_JOBS at once.
fuzz: deps
	bash scripts/run-fuzz

clean:
	rm -rf $(BUILD) build-tsan build-asan build-windows build-windows-* build-fuzz dist
