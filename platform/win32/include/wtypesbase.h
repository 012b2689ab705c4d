// The base types of COM's interface definitions: its wide characters and strings.
#pragma once

#include <basetsd.h>

typedef WCHAR OLECHAR;
typedef OLECHAR *LPOLESTR;
typedef const OLECHAR *LPCOLESTR;

// Wide strings are UTF-16 here, as on Windows.
#define OLESTR(str) u##str
