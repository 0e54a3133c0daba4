// Figures shared by the whole-process peer benchmarks.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace peer_stats {

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// The machine may be shared: the 1, 5 and 15 minute load averages say how
// much the figures can be trusted.
inline std::string load_average()
{
    char buf[128] = "?";
    if (FILE *f = fopen("/proc/loadavg", "r")) {
        double a = 0, b = 0, c = 0;
        if (fscanf(f, "%lf %lf %lf", &a, &b, &c) == 3)
            snprintf(buf, sizeof buf, "%.1f %.1f %.1f", a, b, c);
        fclose(f);
    }
    return buf;
}

// This process's I/O counters, which include those of the children it has
// waited for: the peers' writes are counted as ours are.
struct Io {
    double wchar = 0, syscw = 0, write_bytes = 0;
};

inline Io self_io()
{
    Io io;
    FILE *f = std::fopen("/proc/self/io", "r");
    if (!f)
        return io;
    char key[64];
    unsigned long long v;
    while (std::fscanf(f, "%63[^:]: %llu\n", key, &v) == 2) {
        if (!std::strcmp(key, "wchar"))
            io.wchar = double(v);
        else if (!std::strcmp(key, "syscw"))
            io.syscw = double(v);
        else if (!std::strcmp(key, "write_bytes"))
            io.write_bytes = double(v);
    }
    std::fclose(f);
    return io;
}

} // namespace peer_stats
