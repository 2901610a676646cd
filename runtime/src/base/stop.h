// stop.h — The process-wide stop request: a lock-free atomic flag that the
// SIGINT/SIGTERM handler sets, and the wake descriptors the handler writes
// so a shard blocked in its I/O plane sees the request at once.
//
// Threads: the flag and the descriptor table are atomics; the handler only
// stores, loads and write()s (async-signal-safe). A shard stores its wake
// descriptor here when it is created and -1 before it is closed. Worker
// threads block the handled signals, so the handler runs on the main thread.
#pragma once
#include <stdint.h>

// 1 once a stop was requested, else 0.
int ks_sys_stop_pending(void);
// Installs the handler for SIGINT and SIGTERM (no flags, empty mask); the
// first call does it, later calls nothing. env.stopping calls it.
void ks_stop_install(void);
// Sets the stop flag and writes every registered wake descriptor, as the
// handler does (tests; a shard that must stop the process).
void ks_stop_request(void);
// Registers shard i's wake descriptor for the handler (-1: none).
void ks_stop_set_wake_fd(uint32_t shard, int fd);
// Blocks SIGINT and SIGTERM in the calling thread (worker threads).
void ks_stop_block_signals(void);
// Clears the flag (tests only; no handler may be running).
void ks_stop_reset(void);
