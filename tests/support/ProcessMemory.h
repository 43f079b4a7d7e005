#pragma once
// The memory this process has committed, for tests that show that rounds of an operation give
// back what they took (a leak shows as growth over many rounds). Any thread.
#include <cstdint>

namespace kvtest {

// Bytes committed by this process now (its page-file usage).
int64_t CommittedBytes();

} // namespace kvtest
