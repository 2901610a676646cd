// fds.h — The descriptors the VM holds for itself: the log and its lock,
// each shard's wake-up event and I/O plane. A program's descriptors are
// plain Ints, so the net built-ins ask here before they read, write, close
// or accept on one: a program never writes into its own log or closes the
// wake-up of a shard.
//
// Threads: a fixed table of atomic slots; any thread registers, forgets and
// asks. A slot holds fd + 1, 0 when free; `used` is a high-water mark that
// bounds the search. Registering past the table's size is refused (-1) and
// the caller treats it like a failed open.
//
// Descriptors 0, 1 and 2 are never left closed while the VM runs: a free
// number among them would be the next one any open takes (the log, a
// socket), which would then receive what the program prints.
#pragma once
#include <stdint.h>

// 0, or -1 when the table is full.
int ks_fd_hold(int fd);
// Forgets fd (before it is closed); a descriptor not held is ignored.
void ks_fd_release(int fd);
// 1 when fd is one of the VM's own descriptors.
int ks_fd_is_held(int fd);
// Makes standard descriptor fd (0, 1 or 2) /dev/null opened the other way
// round (write-only for 0, read-only for 1 and 2), replacing whatever it
// was: its reads and writes fail with EBADF as on a closed descriptor,
// while its number stays taken. 0, or -1 with errno.
int ks_fd_stand_in(int fd);

// The descriptors a program closes, as seen by the shards that wait on
// them. A fiber parks on a number; when a fiber of another shard closes it,
// the kernel forgets the waiting shard's registration without a word, and
// the number may soon name the next connection. So each number below
// KS_FD_TRACKED has a close generation, stepped before every close, and the
// set of shards that have parked a fiber on it since its last close: the
// closer tells those shards, and a parked fiber that wakes to a newer
// generation than it parked under fails instead of touching the number.
// Numbers at or past the bound are not tracked (generation 0, no shards).
// Any thread; sequentially consistent, so a shard that notes itself before
// reading the generation is either told of a close or reads its step.
enum { KS_FD_TRACKED = 1 << 20 };
// The current close generation of fd.
uint32_t ks_fd_close_gen(int fd);
// Notes that a fiber of shard `shard` (0..63) parks on fd, then gives the
// generation it parks under.
uint32_t ks_fd_note_waiter(int fd, uint32_t shard);
// Before fd is closed: steps its generation into *gen (never 0 for a
// tracked number, 0 for an untracked one) and gives the shards noted since
// the last close (bit s for shard s), forgetting them.
uint64_t ks_fd_closing(int fd, uint32_t* gen);
