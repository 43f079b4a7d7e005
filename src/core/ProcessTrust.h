#pragma once
// ProcessTrust: the one table through which the product asks how far the process it runs in is
// trusted (elevated, a service, with an interactive desktop) and who serves a named pipe it has
// opened. It holds the system's answers unless another table is installed: Wine runs every
// process elevated, as one user, in an interactive session, so a test installs a table that plays
// a user's process, a service or a pipe served by someone else.
//
// Who reads it: the logger (whether the agent's pipe may get the log), the filter (where the copy
// file's path comes from, whether a message box may open, where registration writes) and the
// dispatcher (which hives may name an encoding library).
//
// The installed table is one process-wide pointer, read by any thread. Install a table only while
// the product is not using it; the table must outlive its use. Nothing here fails: a process
// token that cannot be asked counts as elevated (the machine's hive is then the one that names
// paths), a session that cannot be asked as not a service, a window station as no desktop, and a
// pipe server it cannot identify is Unknown, which is not trusted.

#include <windows.h>

// Who runs the process at the server end of a named pipe, as far as this process is concerned.
enum class PipeServerIdentity {
    Unknown,        // the server process or its token could not be asked
    SameUser,       // the same user as this process
    LocalSystem,    // the system account
    Administrator,  // a token with the administrators' group enabled
    OtherUser,      // anyone else
};

struct ProcessTrustApi {
    // The process token is elevated (TokenElevation).
    bool (*isElevated)();
    // The process runs as a service: in session 0, where services run and no user logs on.
    bool (*isService)();
    // The process's window station is visible: a window it opens is seen by a user.
    bool (*hasInteractiveDesktop)();
    // GetNamedPipeServerProcessId, then that process's token compared with ours.
    PipeServerIdentity (*pipeServerIdentity)(HANDLE pipe);
};

// The table of the system's answers.
const ProcessTrustApi& SystemProcessTrustApi();
// The table the product asks now.
const ProcessTrustApi& CurrentProcessTrustApi();
// Installs `api` (null: the system's table again) and returns the table it replaces.
const ProcessTrustApi* InstallProcessTrustApi(const ProcessTrustApi* api);

// The one rule for registry values that name a library to load or a file to write: the user's
// hive (which any process of the user can change) may name them only in a process that is
// neither elevated nor a service. Elsewhere they come from the same key under HKEY_LOCAL_MACHINE.
bool UserHiveMayNamePaths();

// Whether a pipe served by `identity` may receive what this process writes: its own user, the
// system or an administrator.
bool IsTrustedPipeServer(PipeServerIdentity identity);
