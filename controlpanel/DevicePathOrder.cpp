#include "DevicePathOrder.h"

#include <string_view>

namespace {

bool IsSeparator(char16_t unit)
{
    return unit == u'\\' || unit == u'/';
}

// The element that starts at `position` (which moves past it and its separator); false at the end.
bool NextElement(std::u16string_view path, size_t &position, std::u16string_view &element)
{
    if (position > path.size()) {
        return false;
    }
    size_t end = position;
    while (end < path.size() && !IsSeparator(path[end])) {
        ++end;
    }
    element = path.substr(position, end - position);
    position = end + 1;
    return true;
}

} // namespace

bool DevicePathLess::operator()(const std::u16string &left, const std::u16string &right) const
{
    size_t leftPosition = 0;
    size_t rightPosition = 0;
    std::u16string_view leftElement;
    std::u16string_view rightElement;
    for (;;) {
        const bool leftMore = NextElement(left, leftPosition, leftElement);
        const bool rightMore = NextElement(right, rightPosition, rightElement);
        if (!leftMore || !rightMore) {
            return !leftMore && rightMore;
        }
        if (leftElement != rightElement) {
            return leftElement < rightElement;
        }
    }
}
