#pragma once
// DeviceResetSessions: the encoding library's sessions left open after a graphics-device reset.
// The library's Close would go into the device that was reset, and its contract offers no other
// way to end a session or its encoder, so they stay open for the life of the process. What can go
// without calling into the library goes when the encoder lets go of them (at its next start or
// when it is destroyed): the wrapper objects. What stays is kept here, so that nothing the
// library may still call is freed: the dispatcher handle (with the library loaded through it) and
// the session's frame-allocator link, detached so that a call through it reaches nothing of the
// encoder or the pin. The module stays loaded, since the link's callbacks are its code.
//
// Threads: any; one lock guards the list. Nothing is called into the library.
// Failure: none; every kept session is logged at level 4 with the number kept.

#include <cstdint>

class VRKVideoSession;
class VRKVideoENCODE;
class KVFrameAllocatorLink;

namespace DeviceResetSessions {

// Takes over what an encoder held when its device was reset: the session wrapper and the encoder
// wrapper are freed without closing what they hold; the session's handle and `link` (detached
// here) are kept. Any of them may be null.
void Keep(VRKVideoSession* session, VRKVideoENCODE* encoder, KVFrameAllocatorLink* link);


}  // namespace DeviceResetSessions
