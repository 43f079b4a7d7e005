#pragma once
// Plays a process of a chosen trust to the product while a ScopedProcessTrust lives: its table
// replaces the system's in ProcessTrust (Wine runs every process elevated, as one user, on an
// interactive desktop, and cannot show a user's process, a service or a stranger's pipe). One at
// a time per process (an inner one restores the outer's when it ends); install it while the product is not asking (before a run, not during one).
#include "core/ProcessTrust.h"

namespace kvtest {

struct PlayedTrust {
    bool elevated;
    bool service;
    bool interactiveDesktop;
    PipeServerIdentity pipeServer;
};

// A user's own, not elevated process at the desktop: the user's hive names paths there.
inline constexpr PlayedTrust kUsersProcess = {false, false, true, PipeServerIdentity::SameUser};
// A service: session 0, no desktop.
inline constexpr PlayedTrust kServiceProcess = {false, true, false, PipeServerIdentity::LocalSystem};

namespace played {
inline PlayedTrust g_trust = kUsersProcess;
inline bool Elevated() { return g_trust.elevated; }
inline bool Service() { return g_trust.service; }
inline bool Interactive() { return g_trust.interactiveDesktop; }
inline PipeServerIdentity PipeServer(HANDLE) { return g_trust.pipeServer; }
inline const ProcessTrustApi kTable = {Elevated, Service, Interactive, PipeServer};
}  // namespace played

class ScopedProcessTrust {
public:
    explicit ScopedProcessTrust(const PlayedTrust& trust) : m_previousTrust(played::g_trust)
    {
        played::g_trust = trust;
        m_previous = InstallProcessTrustApi(&played::kTable);
    }
    ~ScopedProcessTrust()
    {
        InstallProcessTrustApi(m_previous);
        played::g_trust = m_previousTrust;
    }
    ScopedProcessTrust(const ScopedProcessTrust&) = delete;
    ScopedProcessTrust& operator=(const ScopedProcessTrust&) = delete;

private:
    PlayedTrust m_previousTrust;
    const ProcessTrustApi* m_previous;
};

}  // namespace kvtest
