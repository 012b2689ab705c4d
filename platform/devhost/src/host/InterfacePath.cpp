#include "InterfacePath.h"

#include <registry/Names.h>

#include <cstdio>

namespace devhost {

std::string InstanceSuffix(std::string_view serial, unsigned slot)
{
    // FNV-1a: stable across runs, so a device keeps its path when the host restarts.
    uint32_t hash = 2166136261u;
    for (char c : serial) {
        hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "4&%08X&0&%04X", hash, slot * 8);
    return text;
}

std::string InstanceId(uint16_t vendor, uint16_t device, std::string_view suffix)
{
    char text[64];
    std::snprintf(text, sizeof(text), "PCI\\VEN_%04X&DEV_%04X\\", vendor, device);
    return text + std::string(suffix);
}

std::string GuidText(const GUID &guid)
{
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

std::u16string InterfacePath(uint16_t vendor, uint16_t device, std::string_view suffix, const GUID &classGuid,
                             std::u16string_view reference)
{
    char text[64];
    std::snprintf(text, sizeof(text), "\\\\?\\PCI#VEN_%04X&DEV_%04X#", vendor, device);
    std::u16string path = Widen(text + std::string(suffix) + "#" + GuidText(classGuid));
    if (!reference.empty()) {
        path += u'\\';
        path += reference;
    }
    return path;
}

bool SamePath(std::u16string_view a, std::u16string_view b)
{
    return registry::FoldName(a) == registry::FoldName(b);
}

std::string Narrow(std::u16string_view text)
{
    std::string narrow;
    for (char16_t unit : text) {
        narrow.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return narrow;
}

std::u16string Widen(std::string_view text)
{
    return std::u16string(text.begin(), text.end());
}

} // namespace devhost
