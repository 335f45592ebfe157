// Heap on Windows: the process heap tunes itself (low-fragmentation heap); nothing to do.
#include "Heap.h"

namespace System {

void TuneHeap() noexcept {}
void ReleaseFreeMemory() noexcept {}

} // namespace System
