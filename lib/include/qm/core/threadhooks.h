#pragma once
// For tests: the system call through which thread_create starts a thread, so that a test can make
// the system refuse it. Process-wide and not synchronised: replace it only while no other thread
// creates threads. Production code never changes it.

#include <pthread.h>

namespace qm {

using thread_start_fn = int (*)(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*),
                                void* arg);

// Installs the function that starts threads; null restores pthread_create.
void thread_set_start_hook(thread_start_fn start);

} // namespace qm
