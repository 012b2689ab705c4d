#include <registry/Path.h>

#include <registry/Names.h>

namespace registry {

std::optional<std::vector<std::u16string_view>> SplitKeyPath(std::u16string_view path)
{
    std::vector<std::u16string_view> names;
    if (path.empty()) {
        return names;
    }
    for (;;) {
        const std::size_t end = path.find(kKeyPathSeparator);
        const std::u16string_view name = path.substr(0, end);
        if (!IsValidKeyName(name)) {
            return std::nullopt;
        }
        names.push_back(name);
        if (end == std::u16string_view::npos) {
            return names;
        }
        path.remove_prefix(end + 1);
    }
}

std::u16string JoinKeyPath(std::u16string_view parent, std::u16string_view child)
{
    std::u16string joined(parent);
    if (!parent.empty() && !child.empty()) {
        joined += kKeyPathSeparator;
    }
    joined += child;
    return joined;
}

} // namespace registry
