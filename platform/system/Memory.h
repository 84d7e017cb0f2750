#pragma once
// How the process's heap holds memory it no longer uses.
//
// The C library's allocator gives threads that allocate at the same time heaps of their
// own and keeps what they free there for later use, so a burst of work on a pool of
// threads leaves one heap's worth of free memory per thread. A program that does such
// work bounds the number of heaps when it starts, before its threads allocate. The call
// changes nothing that an allocation returns; where the allocator has no such control it
// does nothing.
//
// Thread-safe.

namespace platform::system {

// At most `heaps` heaps (at least 1) for the threads of the process; heaps already made
// stay.
void limitAllocatorHeaps(int heaps);

}  // namespace platform::system
