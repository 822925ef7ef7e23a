// Small pieces the hash-table tests share: a table handle that destroys its
// table, a one-shot table builder, a hash that takes a key's first four bytes as
// its value (so that a test chooses the bucket and stripe of each key), a
// temporary directory, and a capture of what a call prints.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "TARN_htable.h"

namespace htable_test {

struct TableDeleter {
    void operator()(TARN_htable_handle *t) const { TARN_htable_destroy(t, nullptr); }
};
using Table = std::unique_ptr<TARN_htable_handle, TableDeleter>;

// The key's first four bytes (fewer for a shorter key) as a number.
inline uint32_t IdHash(TARN_htable_handle *, const void *key, uint32_t len) {
    uint32_t v = 0;
    std::memcpy(&v, key, len < 4 ? len : 4);
    return v;
}

// The fields of a one-shot table's record; every field not named here is zero.
struct TableSettings {
    uint32_t thread_safe = 1;
    int32_t recursive = 1;
    uint32_t slots = 16;
    uint32_t max = 0;
    int32_t type = TARN_HTABLE_FIFO;
    uint32_t expire = 0;
    TARN_htable_key2index_fn key2index = nullptr;
    TARN_htable_data_free_fn data_free = nullptr;
    TARN_htable_expire_notify_fn expire_notify = nullptr;
};

inline TARN_htable_create_args ArgsOf(const TableSettings &s) {
    TARN_htable_create_args a;
    std::memset(&a, 0, sizeof(a));
    a.thread_safe = s.thread_safe;
    a.recursive = s.recursive;
    a.hash_slot_size = s.slots;
    a.max_elem_num = s.max;
    a.eliminate_type = s.type;
    a.expire_time = s.expire;
    a.key2index = s.key2index;
    a.data_free = s.data_free;
    a.expire_notify = s.expire_notify;
    return a;
}

// A table made by TARN_htable_create from s, with its screen printing off.
inline Table MakeTable(const TableSettings &s) {
    const TARN_htable_create_args a = ArgsOf(s);
    Table t(TARN_htable_create(&a, sizeof(a)));
    TARN_htable_print_crtl(t.get(), 0);
    return t;
}

// What one call printed on each channel.
struct Printed {
    std::string out, err;
};

// Runs call with standard output and standard error captured.
template <typename Call>
Printed Capture(Call call) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    call();
    Printed p;
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// A directory under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "htable_test_XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir() {
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    const std::string &path() const { return path_; }
    std::string file(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

} // namespace htable_test
