#include "stats/Notify.h"

#include "stats/CallbackSlot.h"

#include <cstring>

namespace {

// The registered function and its context, one pair.
CallbackSlot g_notifySlot;

void PostFrameEvent(uint32_t code, uint64_t frameNumber, uint32_t arg1, uint32_t arg2)
{
    NotifyRecord record;
    std::memset(&record, 0, sizeof(record));
    record.kind = kNotifyKindFrame;
    record.code = code;
    record.frameUnit = frameNumber & kNotifyUnitMask;
    record.arg1 = arg1;
    record.arg2 = arg2;
    DispatchNotify(&record);
}

} // namespace

void SetNotifyCallback(NotifyCallback callback, void* context)
{
    g_notifySlot.Set(reinterpret_cast<void*>(callback), context);
}

void DispatchNotify(const NotifyRecord* record)
{
    const CallbackSlot::Call call(g_notifySlot);
    const NotifyCallback callback = reinterpret_cast<NotifyCallback>(call.Target());
    if (callback != nullptr) {
        callback(call.Context(), record);
    }
}

void PostNotifyFrameStarted(uint32_t frameNumber)
{
    PostFrameEvent(kNotifyFrameStarted, frameNumber, 0, 0);
}

void PostNotifyFrameSkipped(uint64_t frameNumber)
{
    PostFrameEvent(kNotifyFrameSkipped, frameNumber, 0, 0);
}

void PostNotifyComposeFinished(uint64_t frameNumber, uint32_t composeMicroseconds)
{
    PostFrameEvent(kNotifyComposeFinished, frameNumber, composeMicroseconds, 0);
}

void PostNotifyEncodeFinished(uint64_t frameNumber, uint32_t encodeMicroseconds, uint32_t targetBitrate)
{
    PostFrameEvent(kNotifyEncodeFinished, frameNumber, encodeMicroseconds, targetBitrate);
}

void PostNotifyKeyFrameEncoded(uint64_t frameNumber, uint32_t encodeMicroseconds)
{
    PostFrameEvent(kNotifyKeyFrameEncoded, frameNumber, encodeMicroseconds, 0);
}

void PostNotifyCode80000000(uint64_t frameNumber, uint32_t value)
{
    PostFrameEvent(kNotifyCode80000000, frameNumber, value, 0);
}

void PostNotifyValue(uint32_t value)
{
    NotifyRecord record;
    std::memset(&record, 0, sizeof(record));
    record.kind = kNotifyKindValue;
    // The 64-bit unit at offset 8 holds the value in its low 40 bits.
    const uint64_t unit = uint64_t(value) & kNotifyUnitMask;
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + 8, &unit, sizeof(unit));
    DispatchNotify(&record);
}
