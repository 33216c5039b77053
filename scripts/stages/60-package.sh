# The Debian package: built, checked with lintian, installed, upgraded, removed and purged in a
# throwaway root, with one demo job through the installed executable.
stage package bash packaging/test-deb "$BUILD/src/main/pelorix-hub"
