// Test-only hooks into the platform layer; nothing else sets them.
#pragma once

// Called while a named mutex is being initialised, after its initialisation
// lock is taken and before it is marked ready, so that a test can kill or stop
// the process there: a creator dying halfway must not wedge later openers.
// Null (the default) does nothing.
void setMutexInitFaultForTesting(void (*fault)());

// Called when a named object has been opened by name and before its opener
// locks it: the window in which the object's last holder may remove the name
// under the opener. A test widens it here. Null (the default) does nothing.
void setHolderOpenFaultForTesting(void (*fault)());

// Called when an opener has found itself alone with a named object and before
// it resets it: a creator dying there must not crash the openers waiting for
// it. Null (the default) does nothing.
void setAloneHolderFaultForTesting(void (*fault)());
