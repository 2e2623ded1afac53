# make build (the default): set up the machine and build everything.
# make run: build, then start Corvid.
# make test: build, then run every test.
# make install-user: build, then install for this user (~/.local), in the
# layout that updates itself.
JOBS ?= $(shell nproc)

.PHONY: build run test setup page clean bench install-user

build: setup page
	cmake --build build -j $(JOBS)

setup:
	@./scripts/setup.sh

# The built page in dist/, which the back end embeds.
page: setup
	@if [ -f frontend/package.json ]; then npm --prefix frontend run --silent build; fi

run: build
	./build/bin/corvid

test: build
	@if [ -f frontend/package.json ]; then npm --prefix frontend test --silent; fi
	ctest --test-dir build --output-on-failure -j $(JOBS)

install-user: build
	./app/packaging/install-user build/bin

# make bench: build, then the whole program's benchmark table (not part of
# make test): the window against MiniBrowser and Chromium, capture against direct.
bench: build
	dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
	  npm --prefix frontend run --silent bench -- bench/program.bench-test.ts

clean:
	rm -rf build dist
