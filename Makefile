# Thin front end over CMake and Ninja.
BUILD ?= build
JOBS  ?= $(shell nproc)
# Extra arguments of the first cmake run of a build folder.
CMAKE_ARGS ?=

# The sanitized builds live in folders of their own.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# Run-time settings of the sanitized runs. A test that provokes a fault or a
# huge allocation on purpose sets what it needs itself.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0 \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1:history_size=4

.PHONY: all build test run clean test-asan test-tsan test-tz

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

# A folder that `make run` configured without the tests gets them back.
build: $(BUILD)/build.ninja
	@if grep -q '^ZOZ_TESTS:BOOL=OFF' $(BUILD)/CMakeCache.txt; then cmake -S . -B $(BUILD) -DZOZ_TESTS=ON; fi
	cmake --build $(BUILD) -j $(JOBS)

# What the tests need is installed first where it is missing (tools/deps.sh).
test:
	sh tools/deps.sh test
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The test programs whose cases read the date or the time of day, again in
# the time zones furthest behind and ahead of UTC, so that a case that
# depends on the hour, the day or the zone fails on any day.
TZ_TESTS = ^(command|identity|inventory|kernel|policy|schedule|session|sql|startup)_tests$$
test-tz: build
	cd $(BUILD) && TZ=Etc/GMT+12 ctest --output-on-failure -j $(JOBS) -L '$(TZ_TESTS)'
	cd $(BUILD) && TZ=Etc/GMT-14 ctest --output-on-failure -j $(JOBS) -L '$(TZ_TESTS)'

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	$(MAKE) build BUILD=$(ASAN_BUILD) CMAKE_ARGS=-DZOZ_SANITIZE=address,undefined
	cd $(ASAN_BUILD) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS)

# The kernel and session tests, and the storage services' transfer tests
# (two threads per session), built with ThreadSanitizer. The transfer tests
# run over a local database whose checkpoint thread ends unjoined at the end
# of each test, so thread leaks are not reported for them. One test is left
# out: its child ends while a thread that died on purpose holds the lock of
# standard output, and the ThreadSanitizer run time's _exit flushes standard
# output (the system's _exit does not), so that child can never end.
TSAN_SKIP = KvoservExit.EndsWithTheCodeWhenAStoppedThreadHeldStandardOutput
test-tsan:
	$(MAKE) $(TSAN_BUILD)/build.ninja BUILD=$(TSAN_BUILD) CMAKE_ARGS=-DZOZ_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target kernel_tests session_tests storage_tests
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -L '^(kernel|session)_tests$$' -E '^$(TSAN_SKIP)$$'
	cd $(TSAN_BUILD) && $(TSAN_ENV):report_thread_leaks=0 ctest --output-on-failure -j $(JOBS) -L '^storage_tests$$' -R '^Ss(Transfer|WaitEvents|ExcludeVols)\.'

# The storage agent on the console with its database server (the program in
# the server role), in the scratch directory run/, prepared on first use
# (tools/make_run.sh). HALT at the agent ends both. Only the program, the
# files it reads at run time and the README's two test clients (zozadmin,
# zozclient) are built (a folder that `make run` configures first has no
# tests), after tools/deps.sh has installed what building them needs.
run:
	sh tools/deps.sh run
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja -DZOZ_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target zoz_run
	sh tools/make_run.sh $(BUILD)/zozuzar run

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
