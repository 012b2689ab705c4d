#include "TestDisplay.h"

#include <cstdlib>
#include <fstream>

namespace gui_test {
namespace {

std::optional<std::string> FirstLine(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) {
        return line;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> MissingDisplay()
{
    static const std::optional<std::string> missing = []() -> std::optional<std::string> {
        const char *state = std::getenv("VEXLO_GUI_STATE");
        if (state == nullptr) {
            const char *own = std::getenv("DISPLAY");
            if (own != nullptr && *own != '\0') {
                return std::nullopt;
            }
            return "DISPLAY is not set; run the tests through ctest, which starts Xvfb, or under "
                   "scripts/gui-display.sh run -- <test program>";
        }
        if (auto display = FirstLine(std::string(state) + "/display")) {
            setenv("DISPLAY", display->c_str(), 1);
            return std::nullopt;
        }
        if (auto reason = FirstLine(std::string(state) + "/unavailable")) {
            return *reason;
        }
        return "the test display was not started (no " + std::string(state) + "/display)";
    }();
    return missing;
}

} // namespace gui_test
