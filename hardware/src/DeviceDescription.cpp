#include <hardware/DeviceDescription.h>

namespace hardware {

std::string InformationText(const std::vector<std::pair<std::string, std::string>> &lines)
{
    std::string text;
    for (const auto &[key, value] : lines) {
        text += key + value + '\r';
    }
    return text;
}

DeviceDescription DefaultDeviceDescription(const std::string &serialNumber)
{
    DeviceDescription description;
    description.informationText = InformationText({
        {"NAME:", "Vexlo TB Interface"},
        {"TYPE:", "Thunderbolt PCIe"},
        {"SN:", serialNumber},
        {"MOD:", "VX-256"},
        {"ID:", "4660"},
        {"DVER:", "3"},
        {"441:", "256"},
        {"48:", "256"},
        {"882:", "128"},
        {"96:", "128"},
        {"1764:", "64"},
        {"192:", "64"},
        {"3528:", "32"},
        {"384:", "32"},
    });
    description.inputLatency = 21;
    description.outputLatency = 23;
    description.pcieLoad = 12;
    return description;
}

} // namespace hardware
