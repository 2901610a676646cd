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
