#pragma once
// Security attributes for the named kernel objects that the system shares with other processes
// (event-channel mappings and events, statistics mappings and events, the pin's debug events).
//
// Each creator builds one `NamedObjectSecurity` on its own stack where it creates the object and
// passes `Get()` to CreateFileMappingW / CreateEventW. The descriptor holds a discretionary list
// only (no owner, group or system list), every entry inherited by objects and containers:
// built-in guests are denied everything; local service, local system and built-in administrators
// get full access; interactive users get read and synchronise, and Everyone read and execute,
// which lets any process map a published block for reading and wait on an event, but not write
// the block or signal, reset or re-secure the objects. The handles are not inheritable.
//
// Threads and locks: none; an instance belongs to the thread that built it.
//
// Failure: when the descriptor cannot be built, `Get()` answers null and the caller's object is
// created with the default security of its process (what a null attributes pointer means).

#include <windows.h>

// The descriptor in its string form (revision 1).
extern const wchar_t kNamedObjectSddl[];

class NamedObjectSecurity {
public:
    NamedObjectSecurity();
    ~NamedObjectSecurity();
    NamedObjectSecurity(const NamedObjectSecurity&) = delete;
    NamedObjectSecurity& operator=(const NamedObjectSecurity&) = delete;

    // The attributes to pass to a Create... call, or null when the descriptor could not be built.
    SECURITY_ATTRIBUTES* Get();

private:
    SECURITY_ATTRIBUTES m_attributes;
    PSECURITY_DESCRIPTOR m_descriptor;
};
