/*
 * Passes each log line to one replaceable sink, syslog by default.
 */
#include "platform/pc_log_sink.h"

#include <syslog.h>

#include <atomic>

namespace {

void syslog_sink(void *, const char *line)
{
    // The fixed format keeps percent signs in the line from being taken as conversions.
    syslog(LOG_ERR, "%s", line);
}


std::atomic<pc_log_sink_fn> g_fn{syslog_sink};
std::atomic<void *> g_arg{nullptr};

} // namespace

void pc_log_sink_set(pc_log_sink_fn fn, void *arg)
{
    g_arg.store(arg);
    g_fn.store(fn ? fn : syslog_sink);
}

void pc_log_sink_write(const char *line)
{
    pc_log_sink_fn fn = g_fn.load();
    fn(g_arg.load(), line);
}
