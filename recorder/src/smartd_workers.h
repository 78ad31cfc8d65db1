// Workers that keep the SSD monitoring daemon out of the way of recording:
// started detached by the record start and stop handlers.
#pragma once

void smartd_stop();
void smartd_start();

// Starts `entry` on a detached thread: 0, or the error number when no
// thread could be made.
using detached_start_fn = int (*)(void (*entry)());
int start_detached(void (*entry)());
// Waits until every worker started so far has ended; false when
// `timeout_ms` passed first.
bool smartd_workers_wait(unsigned timeout_ms);
// Replaces the thread starter, for tests; null restores the real one.
void set_detached_starter(detached_start_fn starter);
