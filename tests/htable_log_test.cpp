// The runtime log (its path option, the doubling line, a file opened per line)
// and the screen-print switch: which diagnostics it silences on standard error,
// and that standard-output messages ignore it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TARN_htable.h"
#include "htable_internal.h"
#include "htable_test_support.h"

namespace {

namespace fs = std::filesystem;
using htable_test::Capture;
using htable_test::Printed;

using htable_test::TempDir;

// A file that cannot be opened yields an empty string rather than an error, so a log that was not
// written shows up as a failed text comparison in the caller.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every key in bucket 0: inserts past the 30th trigger a doubling.
uint32_t same_bucket_hash(TARN_htable_handle *, const void *, uint32_t) { return 0; }

// The failed assertion leaves only this helper, not the test that called it. The 4 is the size of
// the int passed by address.
void set_int(TARN_htable_handle *t, int opt, int value) { ASSERT_EQ(TARN_htable_set_opt(t, opt, &value, 4), 0); }

// The length travels separately from the string and excludes the terminating null. The result is
// returned unchecked because some tests expect a refusal.
int set_log(TARN_htable_handle *t, const std::string &path, int len) {
    return TARN_htable_set_opt(t, THO_RUNTIME_LOG, path.c_str(), len);
}

// A quiet staged table that doubles from 1024 slots up to `factor` times that.
TARN_htable_handle *born_expanding(int factor) {
    // The table is returned before TARN_htable_mature, since options are refused after it. Callers
    // set the log path first, then mature the table, then add keys.
    TARN_htable_handle *t = TARN_htable_born();
    set_int(t, THO_SCREEN_PRINT, 0);
    set_int(t, THO_HASH_SLOT_SIZE, 1024);
    set_int(t, THO_AUTO_EXPAND, factor);
    // The function pointer itself is the option value, unlike the ints, which are passed by
    // address. EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(TARN_htable_set_opt(t, THO_KEY2INDEX, reinterpret_cast<const void *>(same_bucket_hash), 8), 0);
    return t;
}

// Adds keys first..last-1; the ones past the 30th each try a doubling.
void add_keys(TARN_htable_handle *t, uint32_t first, uint32_t last) {
    // With same_bucket_hash, keys 0 to 30 are 31 inserts into one chain, so add_keys(t, 0, 31)
    // gives exactly one trigger.
    for (uint32_t k = first; k < last; ++k) ASSERT_GT(TARN_htable_add(t, &k, sizeof k, nullptr), 0);
}

// Matches text against a pattern in which '#' stands for one or more digits.
bool matches(const std::string &text, const std::string &pattern) {
    // One pass with t as the read position in the text. For "cost 15 us" against "cost # us", the
    // literals advance t to the 1, '#' swallows "15", and the remaining literals must then fit.
    size_t t = 0;
    for (char c : pattern) {
        if (c != '#') {
            if (t >= text.size() || text[t] != c) return false;
            ++t;
            continue;
        }
        // The run is greedy and there is no backtracking, so a pattern must not put a digit
        // straight after '#'. The start is kept to detect an empty run.
        size_t digits = t;
        while (t < text.size() && isdigit(static_cast<unsigned char>(text[t]))) ++t;
        if (t == digits) return false;
    }
    // Leftover text is a mismatch. This is what lets a single call prove that a log holds one line
    // and nothing after it.
    return t == text.size();
}

// Only the elapsed time varies between runs, so it is the one '#'. The sizes fit a table from
// born_expanding at its first doubling.
const char kExpandLine[] = "Finish htable expand, THO_HASH_SLOT_SIZE from 1024 to 2048, time cost # us\n";

// ---- runtime log ------------------------------------------------------------------

TEST(RuntimeLog, ADoublingAppendsOneLineToTheConfiguredFile) {
    TempDir dir;
    const std::string path = dir.file("expand.log");
    TARN_htable_handle *t = born_expanding(2);
    ASSERT_EQ(set_log(t, path, static_cast<int>(path.size())), 0);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    add_keys(t, 0, 40); // ten triggers, one doubling allowed
    // The whole file is compared, so a line from any of the nine later triggers would fail here as
    // well as a missing one.
    EXPECT_TRUE(matches(read_file(path), kExpandLine)) << read_file(path);
    TARN_htable_destroy(t, nullptr);
}

TEST(RuntimeLog, OnlyTheFirstOptLenBytesOfThePathCount) {
    TempDir dir;
    const std::string path = dir.file("a.log");
    TARN_htable_handle *t = born_expanding(2);
    // Five bytes keep only the start of the directory name. The second call must replace this
    // value completely for the comparison below to hold.
    ASSERT_EQ(set_log(t, dir.file("ignored.log"), 5), 0); // replaced below
    // The string passed is three characters longer than the length given, so reading up to the
    // terminating null would store the name ending in XYZ.
    ASSERT_EQ(set_log(t, path + "XYZ", static_cast<int>(path.size())), 0);
    EXPECT_STREQ(t->log_path, path.c_str());
    ASSERT_EQ(TARN_htable_mature(t), 0);
    // The 31st insert causes the one doubling, and with it the write that creates the file.
    // Without that write the two existence checks would say nothing about the path used.
    add_keys(t, 0, 31);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + "XYZ"));
    TARN_htable_destroy(t, nullptr);
}

TEST(RuntimeLog, AnUnwritablePathLosesTheLineButNotTheDoubling) {
    TempDir dir;
    // The parent directory is left uncreated, so opening the log has to fail.
    const std::string path = dir.file("missing/expand.log");
    TARN_htable_handle *t = born_expanding(2);
    ASSERT_EQ(set_log(t, path, static_cast<int>(path.size())), 0);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    add_keys(t, 0, 31);
    EXPECT_EQ(t->hash_slot_size, 2048u);
    // Logging must not create the missing directory on its own.
    EXPECT_FALSE(fs::exists(dir.file("missing")));
    // Deleting all 31 keys by lookup shows that the entries are still reachable in the doubled
    // table after the failed log write.
    for (uint32_t k = 0; k < 31; ++k) EXPECT_EQ(TARN_htable_del(t, &k, sizeof k, nullptr), 0);
    TARN_htable_destroy(t, nullptr);
}

TEST(RuntimeLog, TheFileIsOpenedForEveryLine) {
    TempDir dir;
    const std::string path = dir.file("expand.log");
    // A factor of 4 leaves room for two doublings, 1024 to 2048 and 2048 to 4096, and so for two
    // log lines.
    TARN_htable_handle *t = born_expanding(4);
    ASSERT_EQ(set_log(t, path, static_cast<int>(path.size())), 0);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    add_keys(t, 0, 31);
    ASSERT_TRUE(fs::exists(path));
    fs::remove(path); // moved away between two lines: the next line starts a new file
    // One more key, the 32nd, is the second trigger. A descriptor kept from the first line would
    // write to the removed file, and read_file would then return an empty string.
    add_keys(t, 31, 32);
    const std::string text = read_file(path);
    // rfind with position 0 can only match at the start, so this is a prefix test. The elapsed
    // time after the prefix is left out.
    EXPECT_EQ(text.rfind("Finish htable expand, THO_HASH_SLOT_SIZE from 2048 to 4096", 0), 0u);
    // A single newline shows that the earlier line was not carried into the new file.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    TARN_htable_destroy(t, nullptr);
}

TEST(RuntimeLog, ALineLongerThan1023CharactersIsCut) {
    TempDir dir;
    const std::string path = dir.file("long.log");
    // The table is logged to without being matured; the path option alone is enough for
    // __TARN_hash_log.
    TARN_htable_handle *t = TARN_htable_born();
    ASSERT_EQ(set_log(t, path, static_cast<int>(path.size())), 0);
    const std::string text(2000, 'x');
    // The formatted line is 2001 characters including its newline. The cut keeps the first 1023,
    // so the newline is lost too.
    __TARN_hash_log(t, "%s\n", text.c_str());
    EXPECT_EQ(read_file(path), std::string(1023, 'x'));
    __TARN_hash_log(t, "%u\n", 7u);
    // Because the cut line had no newline, the 7 follows the last x directly. The earlier text
    // still being there shows that opening the file does not truncate it.
    EXPECT_EQ(read_file(path), std::string(1023, 'x') + "7\n"); // appended
    TARN_htable_destroy(t, nullptr);
}

TEST(RuntimeLog, EveryTableStartsWithItsOwnDefaultPath) {
    // The process id is matched literally, while the two '#' accept whatever numbers the library
    // puts after it.
    const std::string pattern = "./log/htable_runtime_" + std::to_string(getpid()) + "_#.#.log";
    TARN_htable_handle *born = TARN_htable_born();
    TARN_htable_create_args args{};
    args.hash_slot_size = 16;
    TARN_htable_handle *created = TARN_htable_create(&args, sizeof args);
    ASSERT_NE(created, nullptr);
    // Both ways of making a table go through the same check, and neither has had its path option
    // set.
    for (TARN_htable_handle *t : {born, created}) {
        ASSERT_NE(t->log_path, nullptr);
        EXPECT_TRUE(matches(t->log_path, pattern)) << t->log_path;
        TARN_htable_destroy(t, nullptr);
    }
}

TEST(RuntimeLog, ThePathOptionRefusesANegativeLengthAndKeepsTheOldPath) {
    TARN_htable_handle *t = TARN_htable_born();
    // The path is exactly 10 characters long, so the stored copy is the full string.
    ASSERT_EQ(set_log(t, "/tmp/x.log", 10), 0);
    EXPECT_EQ(set_log(t, "/tmp/y.log", -1), -1);
    EXPECT_STREQ(t->log_path, "/tmp/x.log");
    // A length of zero is accepted, unlike a negative one, and leaves an empty path rather than
    // the previous one.
    ASSERT_EQ(set_log(t, "", 0), 0);
    EXPECT_STREQ(t->log_path, "");
    TARN_htable_destroy(t, nullptr);
}

// The descriptor, other than skip1 and skip2, open on the same file as `of`; -1 when none is.
int other_descriptor_of(int of, int skip1, int skip2) {
    // Device and inode together identify a file whatever descriptor or name it was opened through,
    // so the log's descriptor can be recognised without help from the library.
    struct stat want;
    if (fstat(of, &want) != 0) return -1;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        // Entries in /proc/self/fd are named by descriptor number. The one the iterator itself
        // holds is listed as well, but it refers to a different file and does not match.
        const int fd = std::atoi(entry.path().filename().c_str());
        struct stat st;
        // A descriptor may be closed by another thread between the listing and fstat, so a failing
        // fstat means skip it, not give up.
        if (fd == skip1 || fd == skip2 || fstat(fd, &st) != 0) continue;
        if (st.st_dev == want.st_dev && st.st_ino == want.st_ino) return fd;
    }
    return -1;
}

TEST(RuntimeLogFile, TheOpenLogIsClosedInProgramsThatOtherThreadsExecute) {
    // The log is a FIFO whose buffer is full, so that the line's write waits
    // with the log open while this thread looks at the descriptor.
    TempDir dir;
    const std::string path = dir.file("full.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The read end has to be opened first: a non-blocking open for writing fails on a FIFO that
    // has no reader.
    const int rd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    const int wr = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    ASSERT_GE(wr, 0);
    // Writing single bytes fills the buffer to the last one, so there is no room left for the log
    // line. The non-blocking descriptor makes the final write fail instead of hanging the test.
    while (write(wr, "x", 1) == 1) {}
    ASSERT_EQ(errno, EAGAIN);
    TARN_htable_handle *t = TARN_htable_born();
    ASSERT_EQ(set_log(t, path, static_cast<int>(path.size())), 0);
    std::atomic<bool> written{false};
    std::thread logger([&] {
        __TARN_hash_log(t, "Finish htable expand\n");
        written.store(true);
    });
    // The poll ends when the descriptor is seen, when the logger has finished, or after ten
    // seconds, so a log that does not block or does not open cannot stall the test.
    int log_fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log_fd < 0 && !written.load() && std::chrono::steady_clock::now() < deadline)
        log_fd = other_descriptor_of(rd, rd, wr);
    // The flags must be read before the FIFO is drained. Once there is room, the logger may finish
    // its write and close the descriptor.
    const int fd_flags = log_fd >= 0 ? fcntl(log_fd, F_GETFD) : -1;
    char drain[4096];
    // Draining makes room so that the logger can complete; joining first would wait forever on its
    // blocked write. An empty FIFO makes the non-blocking read fail, hence the short sleep.
    while (!written.load())
        if (read(rd, drain, sizeof drain) <= 0) usleep(1000);
    logger.join();
    // This assertion waits until after the join, because returning from the test with a joinable
    // std::thread would terminate the program.
    ASSERT_GE(log_fd, 0) << "the log was never seen open";
    EXPECT_NE(fd_flags & FD_CLOEXEC, 0);
    close(rd);
    close(wr);
    TARN_htable_destroy(t, nullptr);
}

TEST(RuntimeLogFile, ALogPathNamingATerminalDoesNotMakeItTheControllingTerminal) {
    // A child in a session of its own (no controlling terminal) logs to a pseudo-terminal.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through _exit codes and does not return into the test runner. Codes 10 to
    // 13 mean that a preparation step failed, 1 means the terminal was acquired, and 0 is success.
    if (child == 0) {
        // A session leader without a controlling terminal is the one kind of process that can
        // acquire one merely by opening a terminal, so the child has to be in that state.
        if (setsid() < 0) _exit(10);
        // O_NOCTTY here and on /dev/tty keeps the test's own opens from changing what is being
        // measured. The other end can be opened only after grantpt and unlockpt.
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(11);
        const std::string terminal = ptsname(master);
        TARN_htable_handle *t = TARN_htable_born();
        if (set_log(t, terminal, static_cast<int>(terminal.size())) != 0) _exit(12);
        __TARN_hash_log(t, "Finish htable expand\n");
        char line[64];
        // Without this read, a log that failed to open would also leave the child with no
        // controlling terminal, and the test would pass for the wrong reason.
        if (read(master, line, sizeof line) <= 0) _exit(13); // the line reached the terminal
        const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        _exit(tty < 0 ? 0 : 1); // /dev/tty opens only with a controlling terminal
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- screen printing ----------------------------------------------------------------

int returns_12(const void *, uint32_t, void *, void *) { return 12; }
// IterateIllegalType pairs this with iterate type 3, so that the complaint concerns the type and
// not the callback's result, which is what returns_12 is for.
int returns_8(const void *, uint32_t, void *, void *) { return 8; }

TARN_htable_handle *born() { return TARN_htable_born(); }

// The one stored item matters: the iteration cases need something to visit before a callback can
// return an illegal value. With 4 mutexes the walk reports an inexact result.
TARN_htable_handle *matured(int mutex_num) {
    TARN_htable_handle *t = TARN_htable_born();
    set_int(t, THO_MUTEX_NUM, mutex_num);
    set_int(t, THO_HASH_SLOT_SIZE, 1024);
    EXPECT_EQ(TARN_htable_mature(t), 0);
    int value = 1;
    EXPECT_GT(TARN_htable_add(t, "k", 1, &value), 0);
    return t;
}

// Tables from TARN_htable_create refuse options that a staged table accepts, which the
// SetOptOnCreated case relies on.
TARN_htable_handle *created() {
    TARN_htable_create_args args{};
    args.thread_safe = 1;
    args.hash_slot_size = 16;
    return TARN_htable_create(&args, sizeof args);
}

// The table is left staged because the warnings of interest come from TARN_htable_mature. A limit
// of 0 leads to the reset to FIFO, while a limit of 5 keeps LRU and gives the other warning.
TARN_htable_handle *born_lru(int max_elem_num) {
    TARN_htable_handle *t = TARN_htable_born();
    set_int(t, THO_THREAD_SAFE, 0);
    set_int(t, THO_EXPIRE_TYPE, TARN_HTABLE_LRU);
    set_int(t, THO_MAX_ELE_NUM, max_elem_num);
    set_int(t, THO_HASH_SLOT_SIZE, 1024);
    return t;
}

void set_bad(TARN_htable_handle *t, int opt, int value) { EXPECT_EQ(TARN_htable_set_opt(t, opt, &value, 4), -1); }
void get_bad(TARN_htable_handle *t, int opt) {
    int value, len = 4;
    EXPECT_EQ(TARN_htable_get_opt(t, opt, &value, &len), -1);
}

// Making the table is kept apart from the action so that run_case can set the switch between them
// and capture the action alone. The name becomes part of a test name, so it must be unique and
// free of punctuation.
struct Diagnostic {
    const char *name;
    std::function<TARN_htable_handle *()> make;
    std::function<void(TARN_htable_handle *)> act;
    bool gated; // on standard error and silenced by the switch; else on standard output, always
    std::string text;
};

// The list is built on the first call, so it exists whenever the suite below is registered,
// whatever the order of static initialisation.
const std::vector<Diagnostic> &diagnostics() {
    static const std::vector<Diagnostic> cases = {
        {"SearchWarning", [] { return matured(1); }, [](TARN_htable_handle *t) { TARN_htable_search(t, "k", 1); }, true,
         "Warning! Use 'TARN_htable_search' in thread safe mode!\n\tIf you know this risk and determine to "
         "running\n\tYou should call 'TARN_htable_print_crtl' or 'TARN_htable_set_opt' to close the screen print. "
         "\n\tBut, be careful, good luck!!!\n "},
        {"SearchNullKey", [] { return matured(1); }, [](TARN_htable_handle *t) { TARN_htable_search(t, nullptr, 1); },
         true, "TARN_htable_search() error, Invalid args!\n"},
        {"SearchEmptyKey", [] { return matured(1); }, [](TARN_htable_handle *t) { TARN_htable_search(t, "k", 0); },
         true, "TARN_htable_search() error, Invalid key size!\n"},
        {"SearchCbBadArgs", [] { return matured(1); },
         [](TARN_htable_handle *t) { TARN_htable_search_cb(t, "k", 0, nullptr, nullptr, nullptr); }, true,
         "TARN_htable_search_cb() error, Invalid args!\n"},
        {"SearchCbNoCallback", [] { return matured(1); },
         [](TARN_htable_handle *t) { TARN_htable_search_cb(t, "k", 1, nullptr, nullptr, nullptr); }, true,
         "TARN_htable_search_cb() warning, thread_safe is 1 and 'cb' is NULL!\n"},
        {"IterateNotExact", [] { return matured(4); },
         [](TARN_htable_handle *t) { TARN_htable_iterate_bytime(t, 2, returns_12, nullptr); }, true,
         "thread_safe is:4, in TARN_htable_iterate_bytime(), the result is not exact!\n"},
        {"IterateIllegalValue", [] { return matured(1); },
         [](TARN_htable_handle *t) { TARN_htable_iterate_bytime(t, 2, returns_12, nullptr); }, true,
         "cb_fun return value illegal!\n"},
        {"IterateIllegalType", [] { return matured(1); },
         [](TARN_htable_handle *t) { TARN_htable_iterate_bytime(t, 3, returns_8, nullptr); }, true,
         "iterate_type value illegal!\n"},
        {"SetOptUnknown", born, [](TARN_htable_handle *t) { set_bad(t, 19, 0); }, true, "opt_type invalid!\n"},
        {"SetOptReadOnly", born, [](TARN_htable_handle *t) { set_bad(t, THO_MAX_SEARCH_TIMES, 0); }, true,
         "opt_type invalid or not support!\n"},
        {"SetOptAfterMature", [] { return matured(1); }, [](TARN_htable_handle *t) { set_bad(t, THO_MAX_ELE_NUM, 1); },
         true, "Can't call TARN_htable_set_opt() again after TARN_htable_mature!\n"},
        {"SetOptOnCreated", created, [](TARN_htable_handle *t) { set_bad(t, THO_MAX_ELE_NUM, 1); }, true,
         "TARN_htable_handle is create by TARN_htable_create(), not support TARN_htable_set_opt, \n"
         "please use TARN_htable_born() API to create TARN_htable_handle!\n"},
        {"GetOptUnknown", born, [](TARN_htable_handle *t) { get_bad(t, -1); }, true, "opt_type invalid!\n"},
        {"GetOptNoReader", created, [](TARN_htable_handle *t) { get_bad(t, THO_THREAD_SAFE); }, true,
         "opt_type invalid or not support!\n"},
        {"MatureLruReset", [] { return born_lru(0); }, [](TARN_htable_handle *t) { TARN_htable_mature(t); }, true,
         "\e[33mWarning!TARN_htable_mature(): thread_safe is 0, max_elem_num is 0 and expire_time is 0, but "
         "eliminate_type is LRU! Reset eliminate_type to FIFO!\e[0m\n"},
        {"MatureLruKept", [] { return born_lru(5); }, [](TARN_htable_handle *t) { TARN_htable_mature(t); }, true,
         "\e[33mWarning!TARN_htable_mature(): thread_safe is 0, but eliminate_type is LRU!\nThe action is "
         "inscrutable if running in multi-thread mode, be careful!\e[0m\n"},
        {"MutexNumHandler", born, [](TARN_htable_handle *t) { set_bad(t, THO_MUTEX_NUM, 0); }, false,
         "Error!Hash mutex number must bigger than zero!\n"},
        {"SlotSizeHandler", born,
         [](TARN_htable_handle *t) {
             // Unlike the other option cases here, this call succeeds: a slot count of 1000 draws
             // a warning but is still accepted.
             int slots = 1000;
             EXPECT_EQ(TARN_htable_set_opt(t, THO_HASH_SLOT_SIZE, &slots, 4), 0);
         },
         false, "Warning! Hash slot size is:1000, maybe more colliding!\n"},
        {"ExpireTypeHandler", born, [](TARN_htable_handle *t) { set_bad(t, THO_EXPIRE_TYPE, 2); }, false,
         "Error! Hash eliminate type invalid: 2\n"},
        {"SecondMature", [] { return matured(1); }, [](TARN_htable_handle *t) { TARN_htable_mature(t); }, false,
         "Error! This handle is already enabled!\n"},
    };
    return cases;
}

// Makes the case's table, sets the switch to `flag`, and captures what the action prints.
Printed run_case(const Diagnostic &d, int flag) {
    // A fresh table per run is needed because some actions change it; a table matured by one run
    // could not show the same warning in the next.
    TARN_htable_handle *t = d.make();
    EXPECT_NE(t, nullptr);
    // Set after make, so anything printed while the table was being prepared is neither captured
    // nor affected by the flag.
    TARN_htable_print_crtl(t, flag);
    const Printed p = Capture([&] { d.act(t); });
    TARN_htable_print_crtl(t, 0);
    TARN_htable_destroy(t, nullptr);
    return p;
}

class ScreenPrint : public testing::TestWithParam<Diagnostic> {};

TEST_P(ScreenPrint, TheSwitchSilencesExactlyTheStandardErrorDiagnostics) {
    const Diagnostic &d = GetParam();
    Printed on = run_case(d, 1);
    // The text is searched for, not compared, so other output from the same call does not fail the
    // case.
    EXPECT_NE((d.gated ? on.err : on.out).find(d.text), std::string::npos)
        << "stdout: " << on.out << "\nstderr: " << on.err;
    // 256 is 0x100, whose low byte is 0, so it has to act like 0 even though the int is not zero.
    for (int off : {0, 256}) { // 256: only the low byte counts
        Printed p = run_case(d, off);
        if (d.gated) {
            // The whole of standard error must be empty, which is stricter than the text being
            // absent. The next check makes sure the message did not move to standard output
            // instead.
            EXPECT_EQ(p.err, "") << "flag " << off;
            EXPECT_EQ(p.out.find(d.text), std::string::npos);
        } else {
            EXPECT_NE(p.out.find(d.text), std::string::npos) << "flag " << off;
        }
    }
}

// The generator puts the case name in the test name, so a failure points to its diagnostic and one
// case can be run by filter.
INSTANTIATE_TEST_SUITE_P(Diagnostics, ScreenPrint, testing::ValuesIn(diagnostics()),
                         [](const testing::TestParamInfo<Diagnostic> &info) { return info.param.name; });

TEST(ScreenPrintOption, ZeroBeforeMatureSilencesMaturesWarningsButNotTheSecondMature) {
    // This table would draw the LRU reset warning on maturing, so the empty standard error below
    // is a real effect of the switch.
    TARN_htable_handle *t = born_lru(0);
    int len8 = 0;
    // The option takes exactly 4 bytes; a length of 8 is refused even though the value would be
    // valid.
    EXPECT_EQ(TARN_htable_set_opt(t, THO_SCREEN_PRINT, &len8, 8), -1);
    set_int(t, THO_SCREEN_PRINT, 0);
    const Printed p = Capture([&] {
        EXPECT_EQ(TARN_htable_mature(t), 0);
        EXPECT_EQ(TARN_htable_mature(t), -1);
    });
    EXPECT_EQ(p.err, "");
    // Exact equality also shows that the first, successful call printed nothing on standard
    // output.
    EXPECT_EQ(p.out, "Error! This handle is already enabled!\n");
    TARN_htable_print_crtl(t, 1); // on again, on a matured table
    // The table was made with thread_safe 0, so the thread-safety warning does not join in and the
    // output can be compared whole.
    EXPECT_EQ(Capture([&] { TARN_htable_search(t, nullptr, 1); }).err, "TARN_htable_search() error, Invalid args!\n");
    TARN_htable_destroy(t, nullptr);
}

TEST(ScreenPrintSwitch, ANullHandleIsIgnored) { TARN_htable_print_crtl(nullptr, 0); }

// The switch may be flipped while other threads search (and print); the
// sanitizer build checks that every access to it is atomic.
TEST(ScreenPrintSwitch, FlippingItWhileOtherThreadsSearchIsSafe) {
    TARN_htable_handle *t = matured(4);
    // The capture surrounds the threads' whole life, joins included, so their warnings stay out of
    // the test output and no searcher prints after it ends.
    Capture([&] {
        std::vector<std::thread> searchers;
        for (int i = 0; i < 2; ++i)
            searchers.emplace_back([t] {
                for (int n = 0; n < 200; ++n) TARN_htable_search(t, "k", 1);
            });
        // The flag alternates 0, 1, 0, 1 and ends on 1 at n = 199, so it is switched off again
        // before the table is destroyed.
        for (int n = 0; n < 200; ++n) TARN_htable_print_crtl(t, n & 1);
        for (auto &s : searchers) s.join();
    });
    TARN_htable_print_crtl(t, 0);
    TARN_htable_destroy(t, nullptr);
}

} // namespace
