#pragma once

// Windows: what the wrapper of libstdc++'s registration of thread_local
// objects' destructors (thread_locals_windows.cpp) and the run's ending
// (ending.cpp) share. A thread's thread_local objects are destroyed as it
// ends, under the thread library's lock on its keys, which exit() would
// wait for, as it deletes the key libstdc++ keeps them under: a check in
// one of their destructors must end the run at once.

namespace stack_trace_detail {

// Takes the storage where a thread is marked as ending, if it is not
// taken yet; false where the system has none to give.
bool take_ending_slot();

// Marks the calling thread as ending: what its thread_local objects'
// destructors run after this ends the run at once.
void mark_thread_ending(void* unused);

}  // namespace stack_trace_detail
