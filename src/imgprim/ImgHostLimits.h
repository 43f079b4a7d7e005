// What the host tells the thread count: the processors this process may run on and the
// OMP_NUM_THREADS text. Kept apart from ImgInit so that its decisions build on any host.
#pragma once

#include <cstddef>

// The processors in this process's affinity mask (the system's count when it cannot be read).
int ImgHostProcessorCount();

// Copies OMP_NUM_THREADS into text (nul-terminated); false when it is unset or does not fit.
bool ImgHostOmpNumThreads(char* text, size_t size);
