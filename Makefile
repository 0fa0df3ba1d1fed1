# Thin front end over CMake and Ninja.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: all build test run clean

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Starts the storage agent in a scratch working directory (run/).
run: build
	mkdir -p run
	cd run && ../$(BUILD)/zozuzar

clean:
	rm -rf $(BUILD)
