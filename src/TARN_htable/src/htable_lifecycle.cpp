// Hash table lifecycle: the handle and its stripes, one-shot creation, the
// staged path (born, the option table and its handlers, mature), destroy, and
// the runtime log with the screen-print switch.
//
// A one-shot table is built whole by TARN_htable_create from the caller's
// record. A staged table goes born -> set_opt... -> mature -> operations ->
// destroy. None of this takes a lock: create, born, set_opt and mature run
// before the handle is shared, destroy after it no longer is; get_opt and
// print_crtl may run at any time, since they touch only atomics or fields fixed
// at mature.

#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "htable_internal.h"
#include "htable_test_hooks.h"
#include "list_steps.h"

// ============================================================================
// Handles and stripes
// ============================================================================

int number_is_2N(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

TARN_htable_handle *__TARN_htable_handle_alloc(void) {
    void *mem = aligned_alloc(alignof(TARN_htable_handle), sizeof(TARN_htable_handle));
    if (!mem) return nullptr;
    return new (mem) TARN_htable_handle(); // value-initialised: every field and atomic 0
}

void __TARN_htable_handle_release(TARN_htable_handle *table) {
    htable_pool_release(&table->pool); // every item's memory, when items were made
    htable_reader_set_free(table->readers);
    table->~TARN_htable_handle();
    memset(static_cast<void *>(table), kHandlePoisonByte, sizeof(*table));
    free(table);
}

int __TARN_htable_stripes_alloc(TARN_htable_handle *table, uint32_t mutex_count, bool recursive) {
    uint32_t count = mutex_count ? mutex_count : 1;
    void *mem = aligned_alloc(alignof(htable_stripe), sizeof(htable_stripe) * count);
    if (!mem) return -1;
    auto *stripes = static_cast<htable_stripe *>(mem);
    for (uint32_t i = 0; i < count; ++i) {
        new (&stripes[i]) htable_stripe(); // zero counters and statistics
        TARN_list_count_init_head(&stripes[i].time_list);
    }
    for (uint32_t i = 0; i < mutex_count; ++i) stripes[i].lock.init(recursive);
    table->stripes = stripes;
    return 0;
}

void __TARN_htable_stripes_free(TARN_htable_handle *table) {
    if (!table->stripes) return;
    free(table->stripes);
    table->stripes = nullptr;
}

char *__TARN_htable_default_log_path(void) {
    char buf[kLogPathBufSize];
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    snprintf(buf, sizeof(buf), "./log/htable_runtime_%d_%u.%u.log", static_cast<int>(getpid()),
             static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec));
    return strdup(buf);
}

// ============================================================================
// Creation
// ============================================================================

namespace {

static_assert(offsetof(TARN_htable_create_args, complex_key_dup) == kCreateArgsMinSize,
              "the oldest record ends where the complex-key fields begin");

// Checks the caller's record size: 0 to go on (warning when it differs), -1 to
// refuse a newer record or one older than any this library knows.
int check_args_size(int args_size) {
    if (args_size > kCreateArgsSize) {
        puts("\e[41mError! Caller TARN_htable header version is newer, please update libTARN_htable.x!\e[0m");
        return -1;
    }
    if (args_size != kCreateArgsSize) {
        puts("\e[41mWarning!!\e[0m");
        puts("\e[41mTARN_htable  header version is different with library! Program action is unpredictable!\e[0m");
    }
    return args_size < kCreateArgsMinSize ? -1 : 0;
}

void copy_create_args(TARN_htable_handle *t, const TARN_htable_create_args *args) {
    t->key_comp = args->key_comp ? args->key_comp : __default_hash_key_comp;
    t->key2index = args->key2index ? args->key2index : BKDR_hash_algo;
    t->data_free = args->data_free;
    t->expire_notify = args->expire_notify;
    t->elem_num.store(0, std::memory_order_relaxed); // not shared yet
    t->thread_safe = args->thread_safe;
    t->mutex_num = static_cast<uint16_t>(args->thread_safe > kMaxStripes ? kMaxStripes : args->thread_safe);
    t->max_elem_num = args->max_elem_num;
    t->expire_time = args->expire_time;
    t->recursive = static_cast<uint32_t>(args->recursive);
    t->eliminate_type = static_cast<uint8_t>(args->eliminate_type);
    t->screen_print.store(1, std::memory_order_relaxed); // not shared yet
}

void check_lru_without_locks(TARN_htable_handle *t) {
    if (t->eliminate_type != TARN_HTABLE_LRU || t->thread_safe) return;
    if (t->max_elem_num == 0 && t->expire_time == 0) {
        puts(
            "\e[33mWarning!TARN_htable_create(): thread_safe is 0, max_elem_num is 0 and expire_time is 0, "
            "but eliminate_type is LRU! Reset eliminate_type to FIFO!\e[0m");
        t->eliminate_type = TARN_HTABLE_FIFO;
    } else {
        puts(
            "\e[33mWarning!TARN_htable_create(): thread_safe is 0, but eliminate_type is LRU!\n"
            "The action is inscrutable if running in multi-thread mode, be careful!\e[0m");
    }
}

// Copies the complex-key functions of a current-size record and checks that they come
// with what they need: 0 to go on, -1 to refuse. Looks at the caller's record, not the defaults.
int copy_complex_key_args(TARN_htable_handle *t, const TARN_htable_create_args *args, int args_size) {
    if (args_size <= kCreateArgsOldMax) return 0; // the older record ends before these fields
    t->complex_key_dup = args->complex_key_dup;
    t->complex_key_free = args->complex_key_free;
    if (!t->complex_key_dup) return 0;
    if (!t->complex_key_free) {
        fputs("Error! Set 'complex_key_dup' but no 'complex_key_free', maybe memory leak!\n ", stderr);
        return -1;
    }
    if (!args->key_comp) {
        fputs("Error! Set 'complex_key_dup' but no 'key_comp',  compare result maybe incorrect!\n ", stderr);
        return -1;
    }
    if (!args->key2index) {
        fputs("Error! Set 'complex_key_dup' but no 'key2index',  HASH index maybe incorrect!\n ", stderr);
        return -1;
    }
    return 0;
}

// The locks and time lists. 0, or -1 with nothing made.
int make_create_stripes(TARN_htable_handle *t) {
    if (t->thread_safe > kMaxStripes) {
        printf("\e[33mWarning!thread_safe max value is :%d, set to %d.\e[0m\n", kMaxStripes, kMaxStripes);
        t->thread_safe = kMaxStripes;
    }
    return __TARN_htable_stripes_alloc(t, t->mutex_num, t->recursive != 0);
}

// Undoes a creation refused after the handle was made.
TARN_htable_handle *abandon_create(TARN_htable_handle *t) {
    __TARN_htable_stripes_free(t);
    free(t->bucket_len);
    free(t->bucket);
    free(t->log_path);
    __TARN_htable_handle_release(t);
    return nullptr;
}

} // namespace

extern "C" TARN_htable_handle *TARN_htable_create(const TARN_htable_create_args *args, int args_size) noexcept {
    if (check_args_size(args_size) != 0 || !args) return nullptr;
    if (!number_is_2N(args->hash_slot_size)) {
        puts("\e[41mHtable error! hash_slot_size must be power 2!\e[0m");
        return nullptr;
    }
    TARN_htable_handle *t = __TARN_htable_handle_alloc();
    if (!t) return nullptr;
    t->bucket = static_cast<hash_item **>(htable_calloc_array(args->hash_slot_size, sizeof(hash_item *)));
    t->bucket_len = static_cast<uint8_t *>(htable_calloc_array(args->hash_slot_size, 1));
    if (!t->bucket || !t->bucket_len) return abandon_create(t);
    t->header_version = static_cast<uint8_t>(args_size);
    t->hash_slot_size = args->hash_slot_size;
    copy_create_args(t, args);
    check_lru_without_locks(t);
    if (copy_complex_key_args(t, args, args_size) != 0) return abandon_create(t);
    if (make_create_stripes(t) != 0) return abandon_create(t);
    htable_item_layout_init(t);
    t->create_state = kStateCreated;
    t->log_path = __TARN_htable_default_log_path();
    if (!t->log_path) return abandon_create(t);
    t->hash_seed = __find_a_random_big_prime_num();
    return t;
}

extern "C" int TARN_htable_get_elem_num(TARN_htable_handle *table) noexcept {
    if (!table) return kHtBadArgs;
    return __TARN_htable_get_elem_num(table);
}

// ============================================================================
// Log and printing
// ============================================================================
//
// The runtime log is a text file at log_path that is opened, appended to and
// closed for every line (a doubling writes one), so it may be moved or removed
// between lines. screen_print gates the table's diagnostics on standard error;
// it is one atomic byte that TARN_htable_print_crtl may change at any time.

namespace {

// Opens the log at path as fopen(path, "a+") does, and no more: the descriptor
// is closed in programs that another thread executes meanwhile, and a path
// naming a terminal never becomes the process's controlling terminal.
FILE *open_log_file(const char *path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return nullptr;
    FILE *file = fdopen(fd, "a+");
    if (file == nullptr) close(fd);
    return file;
}

} // namespace

void __TARN_hash_log(TARN_htable_handle *table, const char *fmt, ...) {
    if (table->log_path == nullptr) return;
    FILE *file = open_log_file(table->log_path);
    if (file == nullptr) return; // no log, no report: the table goes on as usual
    char line[kLogLineBufSize];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    fputs(line, file);
    fclose(file);
}

int __THO_set_opt_screen_print(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    int value;
    if (!read_int_opt(opt_val, opt_len, &value)) return -1;
    // relaxed: a self-contained flag, read by htable_screen_print_on
    table->screen_print.store(static_cast<uint8_t>(value), std::memory_order_relaxed);
    return 0;
}

int __THO_set_opt_runtime_log(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    if (opt_val == nullptr || opt_len < 0) return -1;
    auto *path = static_cast<char *>(realloc(table->log_path, static_cast<size_t>(opt_len) + 1));
    if (path == nullptr) return -1; // the old path stays
    memcpy(path, opt_val, static_cast<size_t>(opt_len));
    path[opt_len] = '\0';
    table->log_path = path;
    return 0;
}

void __THO_free_opt_runtime_log(TARN_htable_handle *table) {
    free(table->log_path);
    table->log_path = nullptr;
}

extern "C" void TARN_htable_print_crtl(TARN_htable_handle *table, int flag) noexcept {
    if (table == nullptr) return;
    // relaxed: a self-contained flag; an operation under way may still print once with the old value
    table->screen_print.store(static_cast<uint8_t>(flag), std::memory_order_relaxed);
}

// ============================================================================
// Options and lifecycle
// ============================================================================
//
// A staged table goes born -> set_opt... -> mature -> operations -> destroy.
// Every option has one row in kOptTable, indexed by its THO_* identifier, naming
// its set, get, proc (mature) and free (destroy) handlers or none. set_opt and
// get_opt dispatch through the row; mature calls every proc in row order and
// destroy every free handler in row order, so neither knows which option owns
// which resource. None of this takes a lock: born, set_opt and mature run before
// the handle is shared, destroy after it no longer is; get_opt may run at any
// time, since its readers only read atomics or fields fixed at mature.

namespace {

// opt_len of a callback option.
constexpr int kFnOptLen = static_cast<int>(sizeof(void (*)(void)));
constexpr int kOptCount = THO_AUTO_EXPAND + 1;

// Reads a callback option: opt_val is the function's address itself.
template <typename Fn>
bool read_fn_opt(const void *opt_val, int opt_len, Fn *fn) {
    static_assert(sizeof(Fn) == sizeof(opt_val));
    if (opt_len != kFnOptLen) return false;
    memcpy(fn, &opt_val, sizeof(*fn));
    return true;
}

// Stores a callback option into field; 0, or -1 for a wrong opt_len.
template <typename Fn>
int set_fn_opt(Fn *field, const void *opt_val, int opt_len) {
    Fn fn;
    if (!read_fn_opt(opt_val, opt_len, &fn)) return -1;
    *field = fn;
    return 0;
}

// Stores an int option narrowed to its field; 0, or -1 for a wrong opt_len.
template <typename Field>
int set_int_opt(Field *field, const void *opt_val, int opt_len) {
    int value;
    if (!read_int_opt(opt_val, opt_len, &value)) return -1;
    *field = static_cast<Field>(value);
    return 0;
}

// A diagnostic of set_opt, get_opt or mature's LRU check: standard error, only
// while the table's screen printing is on.
void screen_message(const TARN_htable_handle *t, const char *text) {
    if (htable_screen_print_on(t)) fputs(text, stderr);
}

} // namespace

void __TARN_htable_set_default_opt(TARN_htable_handle *table) {
    table->hash_slot_size = kDefaultSlotSize;
    table->init_slot_size = kDefaultSlotSize;
    table->thread_safe = 1;
    table->mutex_num = 1;
    table->recursive = 1;
    table->elem_num.store(0, std::memory_order_relaxed); // not shared yet
    table->key_comp = __default_hash_key_comp;
    table->key2index = BKDR_hash_algo;
    table->expire_notify = nullptr;
    table->data_free = nullptr;
    table->complex_key_dup = nullptr;
    table->complex_key_free = nullptr;
    table->max_elem_num = 0;
    table->eliminate_type = TARN_HTABLE_FIFO;
    table->expire_time = 0;
    table->screen_print.store(1, std::memory_order_relaxed); // not shared yet
    table->header_version = static_cast<uint8_t>(kCreateArgsSize);
    table->collide_threshold = kDefaultCollideThreshold;
    table->log_path = __TARN_htable_default_log_path();
    table->auto_expand = 0;
    table->hash_seed = __find_a_random_big_prime_num();
    table->create_state = kStateBorn;
    table->opt_locked = 0;
}

int __THO_set_opt_thread_safe(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    int value;
    if (!read_int_opt(opt_val, opt_len, &value)) return -1;
    table->thread_safe = static_cast<uint32_t>(value);
    if (value == 0) table->mutex_num = 0;
    return 0;
}

int __THO_set_opt_mutex_num(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    int value;
    if (!read_int_opt(opt_val, opt_len, &value)) return -1;
    if (value <= 0) {
        puts("Error!Hash mutex number must bigger than zero!");
        return -1;
    }
    if (static_cast<uint32_t>(value) > kMaxStripes) {
        printf("Warning! Max hash mutex num is:%d\n", static_cast<int>(kMaxStripes));
        value = static_cast<int>(kMaxStripes);
    }
    table->mutex_num = static_cast<uint16_t>(value);
    return 0;
}

int __THO_set_opt_slot_size(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    int value;
    if (!read_int_opt(opt_val, opt_len, &value)) return -1;
    const auto slots = static_cast<uint32_t>(value);
    if (slots <= kSmallSlotSize) printf("Warning! Hash slot size is:%u, maybe more colliding!\n", slots);
    table->hash_slot_size = slots;
    return 0;
}

int __THO_set_opt_max_ele_num(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    return set_int_opt(&table->max_elem_num, opt_val, opt_len);
}

int __THO_set_opt_expire_time(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    return set_int_opt(&table->expire_time, opt_val, opt_len);
}

int __THO_set_opt_expire_type(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    // The byte is stored before it is checked, and stays stored when refused:
    // any value but LRU eliminates in FIFO order.
    if (set_int_opt(&table->eliminate_type, opt_val, opt_len) != 0) return -1;
    if (table->eliminate_type == TARN_HTABLE_FIFO || table->eliminate_type == TARN_HTABLE_LRU) return 0;
    printf("Error! Hash eliminate type invalid: %d\n", static_cast<int>(static_cast<int8_t>(table->eliminate_type)));
    return -1;
}

int __THO_set_opt_key_compare(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    return set_fn_opt(&table->key_comp, opt_val, opt_len);
}

int __THO_set_opt_key2index(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    return set_fn_opt(&table->key2index, opt_val, opt_len);
}

int __THO_set_opt_data_free(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    return set_fn_opt(&table->data_free, opt_val, opt_len);
}

int __THO_set_opt_expire_notify(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    return set_fn_opt(&table->expire_notify, opt_val, opt_len);
}

int __THO_set_opt_key_dup(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    return set_fn_opt(&table->complex_key_dup, opt_val, opt_len);
}

int __THO_set_opt_key_free(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    return set_fn_opt(&table->complex_key_free, opt_val, opt_len);
}

int __THO_set_opt_collide_threshold(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    int value;
    if (!read_int_opt(opt_val, opt_len, &value)) return -1;
    if (value > kMaxCollideThreshold) return -1; // compared signed: a negative value keeps its low byte
    table->collide_threshold = static_cast<uint8_t>(value);
    return 0;
}

int __THO_proc_opt_mutex_num(TARN_htable_handle *table) {
    // A thread-safe table takes a lock on every operation: it gets at least one.
    if (table->thread_safe && table->mutex_num == 0) table->mutex_num = 1;
    // The locks are built whenever mutex_num is set, even with thread_safe 0
    // (they are then never taken); always recursive, so callbacks may call back in.
    return __TARN_htable_stripes_alloc(table, table->mutex_num, true);
}

int __THO_proc_opt_slot_size(TARN_htable_handle *table) {
    if (table->hash_slot_size == 0) return -1; // a table needs at least one bucket
    table->bucket = static_cast<hash_item **>(htable_calloc_array(table->hash_slot_size, sizeof(hash_item *)));
    return table->bucket ? 0 : -1;
}

void __THO_free_opt_mutex_num(TARN_htable_handle *table) { __TARN_htable_stripes_free(table); }

void __THO_free_opt_slot_size(TARN_htable_handle *table) {
    free(table->bucket);
    table->bucket = nullptr;
}

// ---- the option table and the staged path ---------------------------------

namespace {

struct htable_opt_row {
    int id;
    htable_set_opt_fn set;
    htable_get_opt_fn get;
    htable_proc_opt_fn proc;
    htable_free_opt_fn free;
};

constexpr htable_opt_row kOptTable[kOptCount] = {
    {THO_THREAD_SAFE, __THO_set_opt_thread_safe, nullptr, nullptr, nullptr},
    {THO_MUTEX_NUM, __THO_set_opt_mutex_num, nullptr, __THO_proc_opt_mutex_num, __THO_free_opt_mutex_num},
    {THO_HASH_SLOT_SIZE, __THO_set_opt_slot_size, nullptr, __THO_proc_opt_slot_size, __THO_free_opt_slot_size},
    {THO_MAX_ELE_NUM, __THO_set_opt_max_ele_num, nullptr, nullptr, nullptr},
    {THO_EXPIRE_TIME, __THO_set_opt_expire_time, nullptr, nullptr, nullptr},
    {THO_EXPIRE_TYPE, __THO_set_opt_expire_type, nullptr, nullptr, nullptr},
    {THO_KEY_COMPARE, __THO_set_opt_key_compare, nullptr, nullptr, nullptr},
    {THO_KEY2INDEX, __THO_set_opt_key2index, nullptr, nullptr, nullptr},
    {THO_DATA_FREE, __THO_set_opt_data_free, nullptr, nullptr, nullptr},
    {THO_EXPIRE_NOTIFY, __THO_set_opt_expire_notify, nullptr, nullptr, nullptr},
    {THO_KEY_DUP, __THO_set_opt_key_dup, nullptr, nullptr, nullptr},
    {THO_KEY_FREE, __THO_set_opt_key_free, nullptr, nullptr, nullptr},
    {THO_AUTO_UPDATE_TIME, __THO_set_opt_auto_update_time, nullptr, __THO_proc_opt_auto_update_time,
     __THO_free_opt_auto_update_time},
    {THO_SCREEN_PRINT, __THO_set_opt_screen_print, nullptr, nullptr, nullptr},
    {THO_COLLIDE_THRESHOLD, __THO_set_opt_collide_threshold, nullptr, nullptr, nullptr},
    {THO_RUNTIME_LOG, __THO_set_opt_runtime_log, nullptr, nullptr, __THO_free_opt_runtime_log},
    {THO_MAX_SEARCH_TIMES, nullptr, __THO_get_opt_max_search_times, nullptr, nullptr},
    {THO_AVG_SEARCH_TIMES, nullptr, __THO_get_opt_avg_search_times, nullptr, nullptr},
    {THO_AUTO_EXPAND, __THO_set_opt_auto_expand, __THO_get_opt_auto_expand, __THO_proc_opt_auto_expand, nullptr},
};

constexpr bool opt_rows_in_identifier_order() {
    for (int i = 0; i < kOptCount; ++i)
        if (kOptTable[i].id != i) return false;
    return true;
}
static_assert(opt_rows_in_identifier_order(), "kOptTable must be indexed by option identifier");

// The row of opt_type, or null when no such option exists.
const htable_opt_row *opt_row(int opt_type) {
    if (opt_type < 0 || opt_type >= kOptCount) return nullptr;
    return &kOptTable[opt_type];
}
// Mature's LRU check: LRU reorders chains on every hit, which is unsafe to
// share between threads without locks, and pointless with nothing to eliminate.
void mature_check_lru(TARN_htable_handle *t) {
    if (t->eliminate_type != TARN_HTABLE_LRU || t->thread_safe) return;
    if (t->max_elem_num == 0 && t->expire_time == 0) {
        screen_message(t,
                       "\e[33mWarning!TARN_htable_mature(): thread_safe is 0, max_elem_num is 0 and "
                       "expire_time is 0, but eliminate_type is LRU! Reset eliminate_type to FIFO!\e[0m\n");
        t->eliminate_type = TARN_HTABLE_FIFO;
    } else {
        screen_message(t,
                       "\e[33mWarning!TARN_htable_mature(): thread_safe is 0, but eliminate_type is LRU!\n"
                       "The action is inscrutable if running in multi-thread mode, be careful!\e[0m\n");
    }
}

// Calls the proc handlers in row order; 0, or -1 at the first that fails.
int mature_run_procs(TARN_htable_handle *t) {
    for (const htable_opt_row &row : kOptTable)
        if (row.proc && row.proc(t) < 0) return -1;
    return 0;
}

// Releases what the option handlers of a staged table built, in row order.
void destroy_run_frees(TARN_htable_handle *t) {
    for (const htable_opt_row &row : kOptTable)
        if (row.free) row.free(t);
}

// Releases the locks, time lists, buckets and log path of a one-shot table.
void destroy_created_resources(TARN_htable_handle *t) {
    __TARN_htable_stripes_free(t);
    free(t->bucket);
    t->bucket = nullptr;
    free(t->log_path);
    t->log_path = nullptr;
}

} // namespace

extern "C" TARN_htable_handle *TARN_htable_born(void) noexcept {
    TARN_htable_handle *table = __TARN_htable_handle_alloc();
    if (!table) return nullptr;
    __TARN_htable_set_default_opt(table);
    if (!table->log_path) {
        __TARN_htable_handle_release(table);
        return nullptr;
    }
    return table;
}

extern "C" int TARN_htable_set_opt(TARN_htable_handle *table, int opt_type, const void *opt_val, int opt_len) noexcept {
    if (!table || !opt_val) return -1;
    if (table->create_state == kStateCreated) {
        screen_message(table,
                       "TARN_htable_handle is create by TARN_htable_create(), not support "
                       "TARN_htable_set_opt, \n");
        screen_message(table, "please use TARN_htable_born() API to create TARN_htable_handle!\n");
        return -1;
    }
    if (table->opt_locked) {
        screen_message(table, "Can't call TARN_htable_set_opt() again after TARN_htable_mature!\n");
        return -1;
    }
    const htable_opt_row *row = opt_row(opt_type);
    if (!row) {
        screen_message(table, "opt_type invalid!\n");
        return -1;
    }
    if (!row->set) {
        screen_message(table, "opt_type invalid or not support!\n");
        return -1;
    }
    return row->set(table, opt_type, opt_val, opt_len);
}

extern "C" int TARN_htable_get_opt(TARN_htable_handle *table, int opt_type, void *opt_val, int *opt_len) noexcept {
    if (!table || !opt_val) return -1;
    const htable_opt_row *row = opt_row(opt_type);
    if (!row) {
        screen_message(table, "opt_type invalid!\n");
        return -1;
    }
    if (!row->get) {
        screen_message(table, "opt_type invalid or not support!\n");
        return -1;
    }
    return row->get(table, opt_type, opt_val, opt_len);
}

extern "C" int TARN_htable_mature(TARN_htable_handle *table) noexcept {
    if (!table) return kHtBadArgs;
    if (table->create_state != kStateBorn) {
        puts("Error! This handle is already enabled!");
        return -1;
    }
    if (mature_run_procs(table) != 0) {
        TARN_htable_destroy(table, nullptr);
        return -1;
    }
    mature_check_lru(table);
    table->bucket_len = static_cast<uint8_t *>(htable_calloc_array(table->hash_slot_size, 1));
    if (!table->bucket_len) { // out of memory: as a failing proc, the handle goes
        TARN_htable_destroy(table, nullptr);
        return -1;
    }
    table->create_state = kStateMatured;
    table->opt_locked = 1;
    htable_item_layout_init(table);
    return 0;
}

extern "C" int TARN_htable_destroy(TARN_htable_handle *table, TARN_htable_data_free_fn data_free_fn) noexcept {
    if (!table) return kHtBadArgs;
    __TARN_hash_free_all_items(table, data_free_fn); // no bucket array yet: nothing to do
    if (table->create_state == kStateCreated) destroy_created_resources(table);
    else destroy_run_frees(table);
    free(table->bucket_len); // the busy counters live in the stripes, gone with them
    table->bucket_len = nullptr;
    __TARN_htable_handle_release(table);
    return 0;
}

void __TARN_htable_test_set_max_elem_num(TARN_htable_handle *table, uint32_t max_elem_num) {
    table->max_elem_num = max_elem_num;
}

void __TARN_htable_test_set_hash_seed(TARN_htable_handle *table, uint32_t seed) { table->hash_seed = seed; }
