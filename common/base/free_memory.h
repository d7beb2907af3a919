#pragma once
// Keeps a long-running process from holding the memory of a large value it has dropped. The C
// heap keeps what a large request or answer took: glibc raises its threshold for handing large
// blocks straight to the system each time one is freed, and never trims the top of a thread's
// own arena, so a process that once read a large body in a few threads would hold that much in
// each of them for good.

namespace zelk {

// Blocks of 256 KiB and more are taken from and given back to the system directly, and a heap
// top past 1 MiB is trimmed. Called once, early, by a process that reads outside input.
void returnLargeBlocksWhenFreed();

}  // namespace zelk
