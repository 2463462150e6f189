// The process's free memory.
#pragma once

namespace kc {

// Hands the allocator's wholly free pages back to the system. glibc keeps
// freed small blocks resident until the top of its heap is free, so a large
// structure freed piece by piece does not lower the process's footprint
// without this. Does nothing where the allocator offers no such call.
void return_free_memory();

}  // namespace kc
