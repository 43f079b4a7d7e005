#pragma once
// Keeps the module that holds the encoder's code loaded until the process ends. Called once the
// module holds state that must outlive every filter (the cipher counter records) or has handed
// the encoding library callbacks that may be called after every filter is gone (a library session
// left open after a device reset): a later FreeLibrary would forget the one and unmap the other.
//
// Threads: any; the first call pins the module, later calls do nothing.
// Failure: none reported; a module that cannot be pinned is logged.

void KeepModuleForProcessLife();
