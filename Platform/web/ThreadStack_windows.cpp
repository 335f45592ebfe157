#include "ThreadStack.h"

namespace Web {

// Windows threads get their stacks from the system, which reserves and commits them itself:
// nothing is kept here.
TStackPool::~TStackPool() = default;
TStack TStackPool::Take(std::size_t) noexcept { return {}; }
void TStackPool::Give(TStack) noexcept {}
void TStackPool::Release() noexcept {}
std::size_t TStackPool::Kept() const noexcept { return 0; }

} // namespace Web
