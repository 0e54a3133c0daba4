// "memfs": a small in-memory file-system type with regular files and
// directories for testing the simulated layer (rootfs has no files). Its
// knobs and counters are process-global, reset by memfs_reset.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "sim/sim_vfs.h"

constexpr uint64_t MEMFS_ROOT_INO = 2;

struct memfs_knobs {
    // Loading an ino the file system does not know makes a regular file for it
    // (vnode-pool tests work on thousands of inos without making them).
    bool load_any = false;
    // Write-back answers this (0: success).
    int write_back_error = 0;
    // A load of this ino waits until release_gate is set (0: none).
    uint64_t gate_ino = 0;
    bool gate_entered = false;
    bool release_gate = false;
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    // Counters.
    int loads = 0, write_backs = 0, reclaims = 0, unmounts = 0, syncs = 0, closes = 0, releases = 0;
};

extern memfs_knobs g_memfs;
extern const sim_ops memfs_ops;

void memfs_reset(void);
// Registers "memfs" (not permanent).
sim_fstype *memfs_register(void);
// Mount id of a mounted memfs instance (its private state).
uint64_t memfs_mount_id(void *fs);
