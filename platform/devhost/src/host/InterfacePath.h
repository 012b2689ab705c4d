// Names of plugged devices in the form the system gives them: an instance id per device and a
// path per published device interface, e.g.
//   \\?\PCI#VEN_1E5A&DEV_0256#4&8F3A2B1C&0&0008#{18249c9d-f45e-48ba-a97a-a85707913ff8}\1
// Paths compare without regard to case, as the system's do.
#pragma once

#include <guiddef.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace devhost {

// The part of the instance id that tells devices apart: from the serial and the bus slot.
std::string InstanceSuffix(std::string_view serial, unsigned slot);
// "PCI\VEN_1E5A&DEV_0256\<suffix>"
std::string InstanceId(uint16_t vendor, uint16_t device, std::string_view suffix);
std::u16string InterfacePath(uint16_t vendor, uint16_t device, std::string_view suffix, const GUID &classGuid,
                             std::u16string_view reference);
// "{18249c9d-f45e-48ba-a97a-a85707913ff8}"
std::string GuidText(const GUID &guid);
bool SamePath(std::u16string_view a, std::u16string_view b);

// Conversions of the ASCII names above; other characters narrow to "?".
std::string Narrow(std::u16string_view text);
std::u16string Widen(std::string_view text);

} // namespace devhost
