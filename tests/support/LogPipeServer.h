#pragma once
// LogPipeServer: the agent's end of the product's log pipe ("\\.\pipe\Tolb_Kavu_IP1"), played by a
// test process so that it can read the records the product code in this same process writes.
//
// Made once per process with new and never destroyed: each client connection is read to its end
// by a detached thread of its own, which keeps using the object. Logging connects at its first
// record, so the server must exist before the first product call that logs. Making it removes the
// HKLM "LogOutputDebugString" value first, so that records go to the pipe, not the debugger.
//
// Other test processes may log at the same time; every connection gets its own pipe instance, and
// by default only the records of this process's connections are kept. The kept text is guarded by
// one mutex; every public member may be called from any thread.
//
// Failure shows as Ok() == false (the pipe could not be made: another server holds the name) and
// as npos from WaitFor when a record does not arrive within the wait limit.
#include <windows.h>

#include <mutex>
#include <string>

namespace kvtest {

class LogPipeServer {
public:
    // Whose records are kept.
    enum class Clients {
        OwnProcess,  // only connections made by this process
        Any,         // every connection
    };

    static constexpr DWORD kDefaultWaitMs = 5000;

    // Starts serving. waitMs bounds each WaitFor.
    explicit LogPipeServer(DWORD waitMs = kDefaultWaitMs, Clients clients = Clients::OwnProcess);
    LogPipeServer(const LogPipeServer&) = delete;
    LogPipeServer& operator=(const LogPipeServer&) = delete;

    bool Ok() const { return m_first != INVALID_HANDLE_VALUE; }

    // An offset to search from for what a following call logs. Everything this process logged
    // before the call lies behind it: a record can still be in the pipe when its write returned,
    // so Size first writes a marker record and waits for it (see Flush).
    size_t Size();

    // Waits until `text` has arrived at or after offset `from` (records are written synchronously,
    // so this is only the pipe's hand-over); returns the offset just past it, or npos.
    size_t WaitFor(const std::string& text, size_t from);

    // Whether `text` arrives at or after `from` within the wait limit.
    bool Contains(const std::string& text, size_t from) { return WaitFor(text, from) != std::string::npos; }

    // Everything kept from offset `from` on.
    std::string Since(size_t from);

    // Writes one record with `marker` through the product's logger and waits for it: everything
    // this process logged before it has then arrived too.
    void Flush(const char* marker);

    // An agent that stops reading: after PauseReading no connection is read beyond the read each
    // may have under way (at most one buffer of 4096 bytes), so the pipe fills; ResumeReading
    // reads on.
    void PauseReading() { ResetEvent(m_reading); }
    void ResumeReading() { SetEvent(m_reading); }

private:
    ~LogPipeServer() = default;  // never destroyed: see above

    static HANDLE CreateInstance();
    // Bytes kept so far, without waiting for records still in the pipe.
    size_t KeptSize();
    // Waits for a client on `pipe`, offers the next instance, then reads this client to its end.
    void Accept(HANDLE pipe);

    const DWORD m_waitMs;
    const Clients m_clients;
    HANDLE m_first;
    HANDLE m_reading;  // manual-reset event, set while the connections are read
    std::mutex m_lock;
    std::string m_text;  // guarded by m_lock
};

} // namespace kvtest
