// The event channel between two processes: header, data exchange, the companion event, alive
// flags, failures, and the security of the named objects it creates.
#include "stats/EventChannel.h"
#include "stats/NamedObjectSecurity.h"

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr uint32_t kDataSize = 64;
constexpr size_t kPingAt = 0;
constexpr size_t kPongAt = 16;
constexpr size_t kGoAt = 32;

bool WaitForByte(volatile uint8_t* at, uint8_t value)
{
    for (int i = 0; i < 30000; ++i) {
        if (*at == value)
            return true;
        Sleep(1);
    }
    return false;
}

// Peer of ChannelTwoProcess.OpenerExchangesWithCreator.
int RunOpener(const wchar_t* name)
{
    EventChannel channel;
    if (channel.Open(name, 7) != kChannelOk) // the size argument is ignored
        return 10;
    if (channel.GetDataSize() != kDataSize || channel.GetVersion() != 1 || channel.GetHeaderSize() != 20)
        return 11;
    if (channel.IsPeerAlive() != 1)
        return 12;
    EventChannelHeader* header = nullptr;
    void* dataPtr = nullptr;
    channel.GetPointers(&header, &dataPtr);
    uint8_t* data = static_cast<uint8_t*>(dataPtr);
    if (header->openerAlive != 1 || std::memcmp(data + kPingAt, "ping", 5) != 0)
        return 13;
    std::memcpy(data + kPongAt, "pong", 5);
    if (channel.Signal() != kChannelOk)
        return 14;
    if (!WaitForByte(data + kGoAt, 1))
        return 15;
    return channel.Close() == 0 ? 0 : 16; // the close wakes the creator's Wait
}

// Peer of ChannelTwoProcess.CreatorClosingWakesOpener.
int RunCreator(const wchar_t* name)
{
    EventChannel channel;
    if (channel.Create(name, kDataSize) != kChannelOk)
        return 20;
    EventChannelHeader* header = nullptr;
    void* dataPtr = nullptr;
    channel.GetPointers(&header, &dataPtr);
    uint8_t* data = static_cast<uint8_t*>(dataPtr);
    std::memcpy(data + kPingAt, "ping", 5);
    if (!WaitForByte(data + kGoAt, 1))
        return 21;
    if (channel.IsPeerAlive() != 1 || std::memcmp(data + kPongAt, "pong", 5) != 0)
        return 22;
    return channel.Close() == 0 ? 0 : 23;
}

} // namespace

int RunChild(const wchar_t* mode, const wchar_t* argument)
{
    if (std::wcscmp(mode, L"opener") == 0)
        return RunOpener(argument);
    if (std::wcscmp(mode, L"creator") == 0)
        return RunCreator(argument);
    return 99;
}

TEST(ChannelTwoProcess, OpenerExchangesWithCreator)
{
    const std::wstring name = UniqueLocalName(L"KvChannel");
    EventChannel channel;
    ASSERT_EQ(kChannelOk, channel.Create(name.c_str(), kDataSize));
    EventChannelHeader* header = nullptr;
    void* dataPtr = nullptr;
    ASSERT_EQ(0u, channel.GetPointers(&header, &dataPtr));
    uint8_t* data = static_cast<uint8_t*>(dataPtr);
    std::memcpy(data + kPingAt, "ping", 5);
    EXPECT_EQ(0u, channel.IsPeerAlive());

    HANDLE child = StartChild(L"opener", name);
    ASSERT_NE(nullptr, child);
    ASSERT_EQ(kChannelOk, channel.Wait()); // the opener's signal
    EXPECT_STREQ("pong", reinterpret_cast<const char*>(data + kPongAt));
    EXPECT_EQ(1u, channel.IsPeerAlive());

    data[kGoAt] = 1;
    ASSERT_EQ(kChannelOk, channel.Wait()); // woken by the opener's close
    EXPECT_EQ(0u, channel.IsPeerAlive());
    EXPECT_EQ(0u, header->openerAlive);
    EXPECT_EQ(1u, header->creatorAlive);
    EXPECT_EQ(0u, FinishChild(child));
}

TEST(ChannelTwoProcess, CreatorClosingWakesOpener)
{
    const std::wstring name = UniqueLocalName(L"KvChannel");
    HANDLE child = StartChild(L"creator", name);
    ASSERT_NE(nullptr, child);

    EventChannel channel;
    uint32_t status = kChannelCannotOpenMapping;
    for (int i = 0; i < 30000 && status != kChannelOk; ++i) {
        status = channel.Open(name.c_str(), 0);
        if (status != kChannelOk)
            Sleep(1);
    }
    ASSERT_EQ(kChannelOk, status);
    EXPECT_EQ(kDataSize, channel.GetDataSize());
    EventChannelHeader* header = nullptr;
    void* dataPtr = nullptr;
    channel.GetPointers(&header, &dataPtr);
    uint8_t* data = static_cast<uint8_t*>(dataPtr);
    ASSERT_TRUE(WaitForByte(data + kPingAt, 'p'));
    EXPECT_EQ(1u, channel.IsPeerAlive());

    std::memcpy(data + kPongAt, "pong", 5);
    data[kGoAt] = 1;
    ASSERT_EQ(kChannelOk, channel.Wait()); // woken by the creator's close
    EXPECT_EQ(0u, channel.IsPeerAlive());
    EXPECT_EQ(1u, header->openerAlive);
    EXPECT_EQ(0u, FinishChild(child));
    EXPECT_EQ(0u, channel.Close());
    EXPECT_EQ(kChannelNotOpen, channel.CheckOpen());
}

TEST(Channel, CreateWritesHeaderAndNamesTheEvent)
{
    const std::wstring name = UniqueLocalName(L"KvChannel");
    EventChannel channel;
    ASSERT_EQ(kChannelOk, channel.Create(name.c_str(), 300));
    EXPECT_EQ(kChannelOk, channel.CheckOpen());
    EventChannelHeader* header = nullptr;
    void* data = nullptr;
    channel.GetPointers(&header, &data);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(header) + 20, data);
    EXPECT_EQ(1u, header->version);
    EXPECT_EQ(20u, header->headerSize);
    EXPECT_EQ(300u, header->dataSize);
    EXPECT_EQ(1u, header->creatorAlive);
    EXPECT_EQ(0u, header->openerAlive);
    EXPECT_EQ(1u, channel.GetVersion());
    EXPECT_EQ(20u, channel.GetHeaderSize());
    EXPECT_EQ(300u, channel.GetDataSize());

    const std::wstring eventName = name + L"!NewEventData";
    HANDLE event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, eventName.c_str());
    ASSERT_NE(nullptr, event);
    // Auto-reset, created non-signalled.
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    EXPECT_EQ(kChannelOk, channel.Signal());
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    CloseHandle(event);
}

TEST(Channel, PollConsumesOneSignalOfThePeer)
{
    const std::wstring name = UniqueLocalName(L"KvChannel");
    EventChannel creator;
    EventChannel opener;
    ASSERT_EQ(kChannelOk, creator.Create(name.c_str(), 8));
    ASSERT_EQ(kChannelOk, opener.Open(name.c_str(), 1000));
    EXPECT_EQ(8u, opener.GetDataSize());
    EXPECT_EQ(1u, creator.IsPeerAlive());
    EXPECT_EQ(1u, opener.IsPeerAlive());

    EXPECT_EQ(0u, opener.Poll());
    EXPECT_EQ(kChannelOk, creator.Signal());
    EXPECT_EQ(1u, opener.Poll());
    EXPECT_EQ(0u, opener.Poll());

    EXPECT_EQ(0u, opener.Close());
    EXPECT_EQ(0u, creator.IsPeerAlive());
    EXPECT_EQ(1u, creator.Poll()); // the closing signal
}

TEST(Channel, ClosedObjectAnswersWithoutTouchingAnything)
{
    EventChannel channel;
    EXPECT_EQ(0u, channel.Close());
    EXPECT_EQ(kChannelNotOpen, channel.CheckOpen());
    EXPECT_EQ(0u, channel.IsPeerAlive());
    EXPECT_EQ(kChannelSignalFailed, channel.Signal());
    EXPECT_EQ(0u, channel.Poll());
    EXPECT_EQ(kChannelWaitFailed, channel.Wait());
}

TEST(Channel, OpenOfUnknownNameFailsClosed)
{
    EventChannel channel;
    EXPECT_EQ(kChannelCannotOpenMapping, channel.Open(UniqueLocalName(L"KvNoSuchChannel").c_str(), 16));
    EXPECT_EQ(kChannelNotOpen, channel.CheckOpen());
    EXPECT_EQ(0u, channel.IsPeerAlive());
}

TEST(Channel, CreateOverExistingChannelAttachesAndRewritesHeader)
{
    const std::wstring name = UniqueLocalName(L"KvChannel");
    EventChannel first;
    EventChannel second;
    ASSERT_EQ(kChannelOk, first.Create(name.c_str(), 100));
    EventChannelHeader* header = nullptr;
    void* data = nullptr;
    first.GetPointers(&header, &data);
    static_cast<uint8_t*>(data)[5] = 0x5A;

    ASSERT_EQ(kChannelOk, second.Create(name.c_str(), 50));
    EventChannelHeader* header2 = nullptr;
    void* data2 = nullptr;
    second.GetPointers(&header2, &data2);
    EXPECT_EQ(0x5A, static_cast<uint8_t*>(data2)[5]);
    EXPECT_EQ(50u, header->dataSize);
    // Each side answers the size it checked against its own view.
    EXPECT_EQ(100u, first.GetDataSize());
    EXPECT_EQ(50u, second.GetDataSize());
}

// Sizes that cannot be honoured: a 32-bit size sum that would wrap, an existing mapping of the
// name that is smaller than the requested channel, and a header (written by the peer) that
// claims more data than its mapping holds.
TEST(Channel, SizesBeyondTheMappingAreRefused)
{
    EventChannel channel;
    EXPECT_EQ(kChannelCannotCreateMapping, channel.Create(UniqueLocalName(L"KvChannel").c_str(), 0xFFFFFFF0u));
    EXPECT_EQ(kChannelNotOpen, channel.CheckOpen());

    const std::wstring name = UniqueLocalName(L"KvChannel");
    HANDLE raw = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
    ASSERT_NE(nullptr, raw);
    EXPECT_EQ(kChannelCannotMapView, channel.Create(name.c_str(), 8000));
    EXPECT_EQ(kChannelNotOpen, channel.CheckOpen());

    auto* header = static_cast<EventChannelHeader*>(MapViewOfFile(raw, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(nullptr, header);
    header->version = 1;
    header->headerSize = 20;
    header->dataSize = 100000;
    EXPECT_EQ(kChannelCannotMapView, channel.Open(name.c_str(), 0));
    EXPECT_EQ(kChannelNotOpen, channel.CheckOpen());
    header->dataSize = 4096 - 20;
    EXPECT_EQ(kChannelOk, channel.Open(name.c_str(), 0));
    EXPECT_EQ(4076u, channel.GetDataSize());
    // The peer rewrites the word after the check: the opener keeps the size it checked.
    header->dataSize = 0xFFFFFFFFu;
    EXPECT_EQ(4076u, channel.GetDataSize());
    channel.Close();
    EXPECT_EQ(0u, channel.GetDataSize());

    // A peer that flips the word between a size that fits and one that does not while the
    // channel is opened: every open either fails or keeps a size that fits.
    std::atomic<bool> stop(false);
    volatile uint32_t* word = &header->dataSize;
    std::thread peer([&] {
        for (uint32_t i = 0; !stop; ++i)
            *word = (i & 1) != 0 ? 0xFFFFFFF0u : 16u;
    });
    int opened = 0;
    for (int i = 0; i < 2000; ++i) {
        if (channel.Open(name.c_str(), 0) == kChannelOk) {
            ++opened;
            EXPECT_EQ(16u, channel.GetDataSize());
        }
        channel.Close();
    }
    stop = true;
    peer.join();
    EXPECT_GT(opened, 0);
    UnmapViewOfFile(header);
    CloseHandle(raw);
}

TEST(Channel, CreateNamedEventReportsExistenceAndResetMode)
{
    const std::wstring name = UniqueLocalName(L"KvEvent");
    BOOL existed = TRUE;
    HANDLE manual = EventChannel::CreateNamedEvent(name.c_str(), L"Manual", TRUE, &existed);
    ASSERT_NE(nullptr, manual);
    EXPECT_FALSE(existed);
    HANDLE again = EventChannel::CreateNamedEvent(name.c_str(), L"Manual", TRUE, &existed);
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(existed);
    SetEvent(again);
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(manual, 0)); // stays set
    HANDLE byName = OpenEventW(SYNCHRONIZE, FALSE, (name + L"!Manual").c_str());
    EXPECT_NE(nullptr, byName);
    CloseHandle(byName);
    CloseHandle(again);
    CloseHandle(manual);
}

// --- named-object security ---

namespace {

struct ExpectedAce {
    BYTE type;
    WELL_KNOWN_SID_TYPE sid;
    bool full;  // full access (or, denied, nothing at all); otherwise a limited grant the tests check
};

const ExpectedAce kExpectedAces[] = {
    {ACCESS_DENIED_ACE_TYPE, WinBuiltinGuestsSid, true},
    {ACCESS_ALLOWED_ACE_TYPE, WinWorldSid, false},
    {ACCESS_ALLOWED_ACE_TYPE, WinLocalServiceSid, true},
    {ACCESS_ALLOWED_ACE_TYPE, WinLocalSystemSid, true},
    {ACCESS_ALLOWED_ACE_TYPE, WinBuiltinAdministratorsSid, true},
    {ACCESS_ALLOWED_ACE_TYPE, WinInteractiveSid, false},
};
constexpr DWORD kWorldEntry = 1;
constexpr DWORD kInteractiveEntry = 5;

bool IsSid(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(buffer);
    if (!CreateWellKnownSid(type, nullptr, buffer, &size))
        return false;
    return EqualSid(sid, buffer) != FALSE;
}

// The access masks of the six entries, in their order.
struct AclMasks {
    ACCESS_MASK entry[6] = {};
};

// Checks the six entries' types, principals and full grants; returns every entry's mask.
AclMasks CheckAcl(PACL acl, bool inheritFlagsKept)
{
    AclMasks masks;
    EXPECT_NE(nullptr, acl);
    if (acl == nullptr)
        return masks;
    EXPECT_EQ(6u, acl->AceCount);
    for (DWORD i = 0; i < acl->AceCount && i < 6; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(acl, i, reinterpret_cast<void**>(&ace))) {
            ADD_FAILURE() << "no entry " << i;
            return masks;
        }
        EXPECT_EQ(kExpectedAces[i].type, ace->AceType) << "entry " << i;
        if (inheritFlagsKept) {
            EXPECT_EQ(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                      ace->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) << "entry " << i;
        }
        // Allowed and denied entries share one layout.
        auto* entry = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_TRUE(IsSid(&entry->SidStart, kExpectedAces[i].sid)) << "entry " << i;
        masks.entry[i] = entry->Mask;
        if (kExpectedAces[i].full) {
            EXPECT_TRUE(entry->Mask == GENERIC_ALL || (entry->Mask & 0x000F0000u) == 0x000F0000u)
                << "entry " << i << " mask " << std::hex << entry->Mask;
        }
    }
    return masks;
}

} // namespace

TEST(NamedObjectSecurity, DescriptorHasOnlyTheSixEntryDacl)
{
    NamedObjectSecurity security;
    SECURITY_ATTRIBUTES* attributes = security.Get();
    ASSERT_NE(nullptr, attributes);
    EXPECT_FALSE(attributes->bInheritHandle);
    PSECURITY_DESCRIPTOR sd = attributes->lpSecurityDescriptor;

    PSID owner = nullptr;
    PSID group = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    PACL acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
    ASSERT_TRUE(GetSecurityDescriptorGroup(sd, &group, &defaulted));
    EXPECT_EQ(nullptr, owner);
    EXPECT_EQ(nullptr, group);
    ASSERT_TRUE(GetSecurityDescriptorSacl(sd, &present, &acl, &defaulted));
    EXPECT_FALSE(present);
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted));
    ASSERT_TRUE(present);
    const AclMasks masks = CheckAcl(acl, true);
    // Everyone may read and wait, nothing more; interactive users may read and synchronise.
    EXPECT_EQ((ACCESS_MASK)(GENERIC_READ | GENERIC_EXECUTE), masks.entry[kWorldEntry]) << std::hex
                                                                                       << masks.entry[kWorldEntry];
    EXPECT_EQ((ACCESS_MASK)(GENERIC_READ | SYNCHRONIZE), masks.entry[kInteractiveEntry])
        << std::hex << masks.entry[kInteractiveEntry];
}

// The objects as other processes find them: neither Everyone nor the interactive users can write
// the block, signal the event or re-secure either; both can map a channel for reading and wait on
// its event.
TEST(NamedObjectSecurity, ChannelObjectsGrantEveryoneReadOnly)
{
    const std::wstring name = UniqueLocalName(L"KvChannel");
    EventChannel channel;
    ASSERT_EQ(kChannelOk, channel.Create(name.c_str(), 16));

    struct Case {
        std::wstring name;
        bool isEvent;
    } cases[] = {{name, false}, {name + L"!NewEventData", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        HANDLE object = c.isEvent ? OpenEventW(READ_CONTROL, FALSE, c.name.c_str())
                                  : OpenFileMappingW(READ_CONTROL, FALSE, c.name.c_str());
        ASSERT_NE(nullptr, object);
        PACL acl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_EQ((DWORD)ERROR_SUCCESS, GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                                        nullptr, nullptr, &acl, nullptr, &sd));
        const AclMasks masks = CheckAcl(acl, false);
        const ACCESS_MASK writes = GENERIC_ALL | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | DELETE |
                                   (c.isEvent ? EVENT_MODIFY_STATE : SECTION_MAP_WRITE);
        const ACCESS_MASK needed = c.isEvent ? (ACCESS_MASK)SYNCHRONIZE : (ACCESS_MASK)SECTION_MAP_READ;
        const ACCESS_MASK generic = c.isEvent ? (ACCESS_MASK)GENERIC_EXECUTE : (ACCESS_MASK)GENERIC_READ;
        for (DWORD limited : {kWorldEntry, kInteractiveEntry}) {
            const ACCESS_MASK mask = masks.entry[limited];
            EXPECT_EQ(0u, mask & writes) << "entry " << limited << " mask " << std::hex << mask;
            EXPECT_TRUE((mask & needed) != 0 || (mask & generic) != 0)
                << "entry " << limited << " mask " << std::hex << mask;
        }
        LocalFree(sd);
        CloseHandle(object);
    }
}
