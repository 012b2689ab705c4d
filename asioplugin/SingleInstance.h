// One plug-in in use per logon session: the named lock "vexlo.asioplugin", taken by the first
// driver object of this process that initialises and shared by all of them until the plug-in
// is unloaded.
#pragma once

// Whether this process holds the lock, taking it now if it does not yet. False when another
// process holds it or the lock cannot be made.
bool holdSingleInstanceLock();
