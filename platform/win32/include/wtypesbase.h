// The base types of COM's interface definitions: its wide characters and strings.
#pragma once

#include <basetsd.h>

// A resource script sees the constants only.
#ifndef RC_INVOKED
typedef WCHAR OLECHAR;
typedef OLECHAR *LPOLESTR;
typedef const OLECHAR *LPCOLESTR;
#endif // RC_INVOKED

// Wide strings are UTF-16 here, as on Windows.
#define OLESTR(str) u##str
