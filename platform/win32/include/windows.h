// The Win32 subset in use here, in one include as applications expect it. A resource script
// includes it too: with RC_INVOKED defined, every header gives its constants only.
#pragma once

#include <guiddef.h>
#include <windef.h>
#include <winnt.h>
#include <winerror.h>
#include <winbase.h>
#include <synchapi.h>
#include <libloaderapi.h>
#include <processthreadsapi.h>
#include <threadpoolapiset.h>
#include <winreg.h>
#include <winver.h>
#include <winuser.h>
#include <winnls.h>
#ifndef WIN32_LEAN_AND_MEAN
#include <mmsystem.h>
#include <shellapi.h>
#endif
