# make build (the default): set up the machine and build everything.
# make run: set up and build what Corvid runs (the two programs and the
# page), then start Corvid.
# make test: build everything, then run every test.
# make install-user: build the programs, then install them for this user
# (~/.local), in the layout that updates itself.
JOBS ?= $(shell nproc)
PROGRAMS := corvid corvid-sidecar

.PHONY: build run test setup setup-run page page-run programs clean bench install-user

# The built page in dist/, which the back end embeds.
define build_page
	@if [ -f frontend/package.json ]; then npm --prefix frontend run --silent build; fi
endef

build: setup page
	cmake --build build -j $(JOBS)

# What the tests and benchmarks need as well as the programs.
setup:
	@./scripts/setup.sh --test

# What building and running the programs needs.
setup-run:
	@./scripts/setup.sh

page: setup
	$(build_page)

page-run: setup-run
	$(build_page)

programs: page-run
	cmake --build build -j $(JOBS) --target $(PROGRAMS)

run: programs
	./build/bin/corvid

test: build
	@if [ -f frontend/package.json ]; then npm --prefix frontend test --silent; fi
	ctest --test-dir build --output-on-failure -j $(JOBS)

install-user: programs
	./app/packaging/install-user build/bin

# make bench: build, then the whole program's benchmark table (not part of
# make test): the window against MiniBrowser and Chromium, capture against direct.
bench: build
	dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
	  npm --prefix frontend run --silent bench -- bench/program.bench-test.ts

clean:
	rm -rf build dist
