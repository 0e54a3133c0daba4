// The checker's fuzz targets run fsck code that prints to the standard
// streams: silenced around each input, while the sanitizers' findings still
// reach the real standard error.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define FSCK_FUZZ_REPORT_FD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define FSCK_FUZZ_REPORT_FD 1
#endif
#endif

struct FuzzQuiet {
    int null_fd = -1, saved_out = -1, saved_err = -1;

    void open_once()
    {
        null_fd = open("/dev/null", O_WRONLY);
        saved_out = dup(1);
        saved_err = dup(2);
#ifdef FSCK_FUZZ_REPORT_FD
        __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(saved_err)));
#endif
    }
    void silence() const
    {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
    }
    void restore() const
    {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
    }
};
