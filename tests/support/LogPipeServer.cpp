#include "support/LogPipeServer.h"

#include "core/Log.h"

#include <thread>

namespace kvtest {

namespace {

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\Tolb_Kavu_IP1";
constexpr wchar_t kLoggingKey[] = L"Software\\Veloq Corporation\\Veloq Kavu";
constexpr DWORD kPollMs = 10;

} // namespace

LogPipeServer::LogPipeServer(DWORD waitMs, Clients clients)
    : m_waitMs(waitMs), m_clients(clients), m_first(INVALID_HANDLE_VALUE),
      m_reading(CreateEventW(nullptr, TRUE, TRUE, nullptr))
{
    // The pipe, not the debugger: no HKLM logging configuration.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kLoggingKey, L"LogOutputDebugString");
    m_first = CreateInstance();
    if (m_first != INVALID_HANDLE_VALUE) {
        std::thread([this] { Accept(m_first); }).detach();
    }
}

size_t LogPipeServer::Size()
{
    Flush("kvtest-log-mark");
    return KeptSize();
}

size_t LogPipeServer::KeptSize()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_text.size();
}

size_t LogPipeServer::WaitFor(const std::string& text, size_t from)
{
    for (DWORD waited = 0;; waited += kPollMs) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            const size_t at = m_text.find(text, from);
            if (at != std::string::npos) {
                return at + text.size();
            }
        }
        if (waited >= m_waitMs) {
            return std::string::npos;
        }
        Sleep(kPollMs);
    }
}

std::string LogPipeServer::Since(size_t from)
{
    std::lock_guard<std::mutex> g(m_lock);
    return from < m_text.size() ? m_text.substr(from) : std::string();
}

void LogPipeServer::Flush(const char* marker)
{
    const size_t from = KeptSize();
    KV_LOG(6, "%s", marker);
    WaitFor(marker, from);
}

HANDLE LogPipeServer::CreateInstance()
{
    return CreateNamedPipeW(kPipeName, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 0,
                            1 << 16, 0, nullptr);
}

void LogPipeServer::Accept(HANDLE pipe)
{
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        CloseHandle(pipe);
        return;
    }
    const HANDLE next = CreateInstance();
    if (next != INVALID_HANDLE_VALUE) {
        std::thread([this, next] { Accept(next); }).detach();
    }
    ULONG client = 0;
    const bool keep = m_clients == Clients::Any ||
                      (GetNamedPipeClientProcessId(pipe, &client) && client == GetCurrentProcessId());
    char buffer[4096];
    DWORD got = 0;
    while (WaitForSingleObject(m_reading, INFINITE) == WAIT_OBJECT_0 &&
           ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        if (keep) {
            std::lock_guard<std::mutex> g(m_lock);
            m_text.append(buffer, got);
        }
    }
    CloseHandle(pipe);
}

} // namespace kvtest
