// Device paths compared as file-system paths: element by element, with "\" and "/" both
// separators, so that one path written with either separator is one key.
#pragma once

#include <string>

struct DevicePathLess {
    bool operator()(const std::u16string &left, const std::u16string &right) const;
};
