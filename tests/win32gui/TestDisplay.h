// The X display of the GUI tests: the one CTest's fixture started (scripts/gui-display.sh), or
// the caller's own DISPLAY when a test is run by hand. A test that needs it skips, saying why,
// when there is none.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace gui_test {

// Why there is no display to test on; null when DISPLAY now names one. Call it before
// anything opens the process's display connection.
std::optional<std::string> MissingDisplay();

} // namespace gui_test

#define REQUIRE_TEST_DISPLAY()                                        \
    do {                                                              \
        if (auto missing = gui_test::MissingDisplay()) {              \
            GTEST_SKIP() << "no display for GUI tests: " << *missing; \
        }                                                             \
    } while (false)
