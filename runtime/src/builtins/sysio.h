// sysio.h — The standard library's system built-ins: files (fs.*), time
// (time.*), the environment (env.*), network sockets (net.*) and child
// processes (proc.run), ids 40-56, 84 and 91-95; and the process-wide stop
// flag that env.stopping arms and the I/O plane reads. builtin_sys.cpp
// holds them (ks_builtin_sys of builtin_family.h).
//
// They call the operating system directly on the thread of the shard that
// runs the fiber. Every descriptor they make is close-on-exec: files are
// opened and closed within one builtin, so a child started by another shard
// at that moment cannot inherit them, and sockets (plain Int descriptors
// that only net.close closes) never reach a child of proc.run.
// proc.run blocks its shard's thread until the child has ended, draining
// both of the child's output streams at once so neither can fill up.
//
// Text arguments that name something (paths, names, arguments) must not
// hold a NUL byte: the system would see a shorter name than the program
// wrote, so such a text traps instead of being cut at the zero.
#pragma once
#include <stdint.h>

// ks_sys_stop_pending: 1 once SIGINT or SIGTERM arrived after env.stopping
// installed its handler (stop.h), else 0. Any thread may ask.
#include "stop.h"
