// Platform log for the parallel library: every failure line the library
// prints on standard error is mirrored here at error level. The sink is a
// hook so tests can capture the mirrored lines; by default they go to syslog.
#pragma once

using pc_log_sink_fn = void (*)(void *arg, const char *line);

// Replace the sink (null restores the syslog default). Not thread-safe with
// respect to concurrent logging: set it before starting work.
void pc_log_sink_set(pc_log_sink_fn fn, void *arg);

// Hand one line (without trailing newline) to the current sink.
void pc_log_sink_write(const char *line);
