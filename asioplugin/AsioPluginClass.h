// The plug-in's class: hosts create it under this id and ask for its driver interface under the
// same id.
#pragma once

#include <guiddef.h>

// {7B54EB27-CF67-4B94-8115-D2A1AC89CCA2}
DEFINE_GUID(CLSID_AsioPlugin, 0x7B54EB27, 0xCF67, 0x4B94, 0x81, 0x15, 0xD2, 0xA1, 0xAC, 0x89, 0xCC, 0xA2);

// The name hosts find the driver under and that getDriverName reports.
inline constexpr char kDriverName[] = "Vexlo Thunderbolt ASIO";
// The plug-in's own file and the control panel beside it.
inline constexpr char16_t kPluginFileName[] = u"Vexlo ASIO Plugin.dll";
inline constexpr char16_t kControlPanelFileName[] = u"Vexlo ASIO Control Panel.exe";
