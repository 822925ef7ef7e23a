// What the fuzz targets share: a check that aborts (so libFuzzer keeps the
// input as a crash) with the mismatch it found, and the small helpers that
// decode an input.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, what)                                                                \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "model mismatch: %s (%s:%d)\n", (what), __FILE__, __LINE__); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

// Sends standard error to /dev/null while it lives: the library prints one line
// for each refused argument, which would flood the fuzzer's log and slow it.
class QuietStderr {
  public:
    QuietStderr() : saved_(dup(2)) {
        static const int null_fd = open("/dev/null", O_WRONLY); // opened once, kept for the process
        std::fflush(stderr);
        if (null_fd >= 0) dup2(null_fd, 2);
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
    }
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

  private:
    int saved_;
};
