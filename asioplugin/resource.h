// The plug-in's resource ids, shared by its resource script and its code.
#pragma once

// The registrar script that registers the class and the ASIO driver entry.
#define IDR_ASIOPLUGIN 106
