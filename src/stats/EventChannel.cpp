#include "stats/EventChannel.h"

#include "stats/NamedObjectSecurity.h"
#include "stats/ViewSize.h"

#include <cwchar>

EventChannel::EventChannel()
{
    Clear();
}

EventChannel::~EventChannel()
{
    Close();
}

void EventChannel::Clear()
{
    m_open = 0;
    m_creator = 0;
    m_event = nullptr;
    m_mapping = nullptr;
    m_header = nullptr;
    m_data = nullptr;
    m_dataSize = 0;
}

uint32_t EventChannel::Create(const wchar_t* name, uint32_t dataSize)
{
    Close();
    NamedObjectSecurity security;

    // The mapping size is a 32-bit sum; a size that would wrap makes no channel at all instead of
    // a mapping smaller than the data area it announces.
    if (dataSize > 0xFFFFFFFFu - kEventChannelHeaderSize)
        return kChannelCannotCreateMapping;
    const uint32_t mappingSize = dataSize + kEventChannelHeaderSize;

    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, security.Get(), PAGE_READWRITE, 0,
                                        mappingSize, name);
    if (mapping == nullptr)
        return kChannelCannotCreateMapping;

    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    // A mapping of that name that already existed keeps its own size; it must hold ours.
    if (view != nullptr && MappedViewSize(view) < mappingSize) {
        UnmapViewOfFile(view);
        view = nullptr;
    }
    if (view == nullptr) {
        CloseHandle(mapping);
        return kChannelCannotMapView;
    }

    BOOL existed = FALSE;
    m_event = CreateNamedEvent(name, kEventChannelEventSuffix, FALSE, &existed);

    m_header = static_cast<EventChannelHeader*>(view);
    m_data = static_cast<uint8_t*>(view) + kEventChannelHeaderSize;
    m_dataSize = dataSize;
    // The version goes in last: an opener that finds it finds the sizes written.
    volatile EventChannelHeader* header = m_header;
    header->headerSize = kEventChannelHeaderSize;
    header->dataSize = dataSize;
    MemoryBarrier();
    header->version = kEventChannelVersion;

    m_mapping = mapping;
    m_open = 1;
    m_creator = 1;
    m_header->creatorAlive = 1;
    return kChannelOk;
}

uint32_t EventChannel::Open(const wchar_t* name, uint32_t /*dataSize: the header's counts*/)
{
    Close();
    HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (mapping == nullptr)
        return kChannelCannotOpenMapping;

    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    uint32_t dataSize = 0;
    if (view != nullptr) {
        // The data size is the creator's word, which it may change at any time: it is read once,
        // and the copy that was checked against the mapping is the one kept.
        // A header without its version is one the creator has not finished writing.
        const std::size_t viewSize = MappedViewSize(view);
        bool written = false;
        if (viewSize >= kEventChannelHeaderSize) {
            const volatile EventChannelHeader* header = static_cast<const volatile EventChannelHeader*>(view);
            written = header->version == kEventChannelVersion;
            MemoryBarrier();
            dataSize = header->dataSize;
        }
        if (!written || dataSize > viewSize - kEventChannelHeaderSize) {
            UnmapViewOfFile(view);
            view = nullptr;
        }
    }
    if (view == nullptr) {
        CloseHandle(mapping);
        return kChannelCannotMapView;
    }

    BOOL existed = FALSE;
    m_event = CreateNamedEvent(name, kEventChannelEventSuffix, FALSE, &existed);

    m_header = static_cast<EventChannelHeader*>(view);
    m_data = static_cast<uint8_t*>(view) + kEventChannelHeaderSize;
    m_dataSize = dataSize;

    m_mapping = mapping;
    m_open = 1;
    m_creator = 0;
    m_header->openerAlive = 1;
    return kChannelOk;
}

uint32_t EventChannel::Signal()
{
    return SetEvent(m_event) ? kChannelOk : kChannelSignalFailed;
}

uint32_t EventChannel::Poll()
{
    return WaitForSingleObject(m_event, 0) == WAIT_OBJECT_0 ? 1 : 0;
}

uint32_t EventChannel::Wait()
{
    return WaitForSingleObject(m_event, INFINITE) == WAIT_OBJECT_0 ? kChannelOk : kChannelWaitFailed;
}

uint32_t EventChannel::GetPointers(EventChannelHeader** header, void** data)
{
    *header = m_header;
    *data = m_data;
    return 0;
}

uint32_t EventChannel::Close()
{
    if (!m_open)
        return 0;
    if (m_creator)
        m_header->creatorAlive = 0;
    else
        m_header->openerAlive = 0;
    UnmapViewOfFile(m_header);
    CloseHandle(m_mapping);
    if (m_event != nullptr) {
        // Wake a peer blocked in Wait so that it sees the cleared flag.
        SetEvent(m_event);
        CloseHandle(m_event);
    }
    Clear();
    return 0;
}

uint32_t EventChannel::IsPeerAlive()
{
    if (!m_open)
        return 0;
    return m_creator ? m_header->openerAlive : m_header->creatorAlive;
}

uint32_t EventChannel::GetVersion()
{
    return m_header->version;
}

uint32_t EventChannel::GetHeaderSize()
{
    return m_header->headerSize;
}

uint32_t EventChannel::GetDataSize()
{
    return m_dataSize;
}

uint32_t EventChannel::CheckOpen()
{
    return m_open ? kChannelOk : kChannelNotOpen;
}

HANDLE EventChannel::CreateNamedEvent(const wchar_t* name, const wchar_t* suffix, BOOL manualReset,
                                      BOOL* alreadyExisted)
{
    NamedObjectSecurity security;
    *alreadyExisted = FALSE;

    const std::size_t nameLength = std::wcslen(name);
    const std::size_t suffixLength = std::wcslen(suffix);
    const std::size_t chars = nameLength + suffixLength + 2; // "!" and the terminator
    wchar_t* buffer = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, chars * sizeof(wchar_t)));
    if (buffer == nullptr)
        return nullptr;
    std::wmemcpy(buffer, name, nameLength);
    buffer[nameLength] = L'!';
    std::wmemcpy(buffer + nameLength + 1, suffix, suffixLength);
    buffer[chars - 1] = L'\0';

    HANDLE event = CreateEventW(security.Get(), manualReset, FALSE, buffer);
    const DWORD error = GetLastError();
    HeapFree(GetProcessHeap(), 0, buffer);
    if (event == nullptr)
        return nullptr;
    if (error == ERROR_ALREADY_EXISTS)
        *alreadyExisted = TRUE;
    return event;
}
