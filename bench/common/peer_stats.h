// Figures shared by the whole-process peer benchmarks.
#pragma once

#include <algorithm>
#include <cstdio>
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

} // namespace peer_stats
