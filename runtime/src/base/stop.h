// stop.h — The process-wide stop request: a lock-free atomic flag that the
// SIGINT/SIGTERM handler sets, and the wake descriptors the handler writes
// so a shard blocked in its I/O plane sees the request at once.
//
// A shard thread blocked in a system call that no descriptor can wake (the
// open of a FIFO nobody opens, a read or write on one) is interrupted by a
// thread-directed SIGURG, whose handler does nothing and is installed
// without SA_RESTART: the call fails with EINTR and the builtin looks at the
// flag. The stop handler sends it to every registered worker thread.
//
// Threads: the flag and the descriptor table are atomics; the handler only
// stores, loads, write()s and pthread_kill()s (async-signal-safe). A shard
// stores its wake descriptor here when it is created and -1 before it is
// closed. Worker threads block the handled signals, so the handler runs on
// the main thread; that thread also registers and unregisters the workers
// (before it joins them), so the handler never names a joined thread.
#pragma once
#include <pthread.h>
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
// Installs the SIGURG handler that interrupts a blocked shard thread; the
// first call does it. The engine calls it before it starts workers.
void ks_stop_install_kick(void);
// Registers worker shard i's thread (main thread only), or forgets it.
void ks_stop_set_thread(uint32_t shard, pthread_t t);
void ks_stop_clear_thread(uint32_t shard);
// Interrupts the system call that worker shard i's thread is blocked in,
// if any (a registered thread only; a thread running code ignores it).
void ks_stop_kick(uint32_t shard);
// Clears the flag (tests only; no handler may be running).
void ks_stop_reset(void);
