// A kit image on the recording test device, with the run's message context
// set to an answer mode, for calling single checks and capturing their lines.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/fsck/lib/fsck_kit.h"
#include "tests/support/test_device.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_messages.h"

namespace fsck_kit {

// A fresh run whose message context answers in the given mode, for calling
// single checks; the run is reset again when it goes.
struct MsgScope {
    msg_ctx *msg = nullptr;
    explicit MsgScope(uint32_t answer)
    {
        fsck_run_reset();
        msg = msg_ctx_create(&fsck_msg_profile);
        msg_ctx_add_table(msg, fsck_msg_table);
        msg_set_output(msg, 1);
        msg_set_answer(msg, answer);
        fsck_run().msg = msg;
    }
    ~MsgScope()
    {
        fsck_run().msg = nullptr;
        msg_ctx_destroy(msg);
        fsck_run_reset();
    }
    MsgScope(const MsgScope &) = delete;
    MsgScope &operator=(const MsgScope &) = delete;
};

struct CheckRig {
    MsgScope scope;
    std::unique_ptr<zemt_test::TestDevice> dev;
    nx_superblock_t sb{};
    msg_ctx *msg = nullptr;

    // dev_block: the device's block size (0: the image's).
    CheckRig(Image &img, uint32_t answer, uint32_t dev_block = 0) : scope(answer), msg(scope.msg)
    {
        uint32_t dbs = dev_block ? dev_block : img.bs();
        dev = std::make_unique<zemt_test::TestDevice>(dbs, img.bytes().size() / dbs);
        dev->write_bytes(0, img.bytes().data(), img.bytes().size());
        std::memcpy(&sb, img.block(0), sizeof sb);
    }
    dev_handle_t *h() { return dev->handle(); }
    std::vector<uint8_t> block(uint64_t b, uint32_t bs = 4096)
    {
        std::vector<uint8_t> v(bs);
        dev->read_bytes(b * bs, v.data(), v.size());
        return v;
    }
};

// Runs f, returning what it printed (standard error, then standard output).
inline std::string captured(const std::function<void()> &f)
{
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    f();
    std::string out = testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr() + out;
}

// The first line starting with "error: ", without the prefix; "" if none.
inline std::string first_error(const std::string &text)
{
    size_t at = text.find("error: ");
    if (at == std::string::npos)
        return "";
    size_t end = text.find('\n', at);
    return text.substr(at + 7, end - at - 7);
}

} // namespace fsck_kit
