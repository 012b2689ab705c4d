// The versions the panel shows: a file's version from its version resource, and the plug-in's
// beside the panel's own, with the notice when the two differ.
#pragma once

#include <string>

// "major.minor.build" of the file's fixed file version (the fourth part is not shown), or
// "Error" when the file has no readable version resource.
std::u16string GetFileVersionText(const std::u16string &path);

// The version of "Vexlo ASIO Plugin.dll" in the folder of `programPath`, followed by
// " (MISMATCH! Panel: x.y.z)" when it is not the version of the program itself.
std::u16string PluginVersionText(const std::u16string &programPath);

// PluginVersionText of the running program.
std::u16string GetPluginVersionText();
