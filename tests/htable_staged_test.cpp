// Staged tables: the defaults of born, set_opt and get_opt through the option
// table (what each option stores, its messages and their channels, the order of
// the refusals), mature (its resources, the LRU check, its failures, a second
// mature) and a table used before it matured.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "TARN_htable.h"
#include "htable_internal.h"
#include "htable_test_support.h"

namespace {

using htable_test::Capture;
using htable_test::Printed;

// These five callbacks serve as addresses to store and compare. The option cases that pass them
// never mature the table, so their return values play no part in any check.
int key_comp_cb(const void *, uint32_t, const void *, uint32_t) { return 1; }
void data_free_cb(void *) {}
int expire_notify_cb(void *, int) { return 1; }
void *key_dup_cb(const void *, uint32_t) { return nullptr; }
void key_free_cb(void *, uint32_t) {}

// A callback option takes the function's address itself as opt_val, not a pointer to a variable
// that holds it. The auto parameter accepts callbacks of different signatures, and the cast gives
// them the one type set_opt takes.
const void *fn_arg(auto fn) { return reinterpret_cast<const void *>(fn); }

// Gives each test a fresh staged table, not yet matured. The fixture owns the handle: a test whose
// handle has been released elsewhere must set t to null, or TearDown would destroy it a second
// time.
struct BornTable : testing::Test {
    void SetUp() override {
        t = TARN_htable_born();
        ASSERT_NE(t, nullptr);
    }
    // Destroy has to return 0 both for a table that never matured and for a matured one, so each
    // test using this fixture also checks that.
    void TearDown() override {
        if (t) {
            EXPECT_EQ(TARN_htable_destroy(t, nullptr), 0);
        }
    }
    // Sends a 4-byte option by the address of the parameter, which lives only until the call
    // returns. Values are passed as int even where the field is unsigned or narrower.
    int set_int(int opt, int value) { return TARN_htable_set_opt(t, opt, &value, sizeof(value)); }
    TARN_htable_handle *t = nullptr;
};

// ---- born ----------------------------------------------------------------------

TEST_F(BornTable, HoldsEveryDefault) {
    // 65536 slots is above the 1024 below which set_opt warns, so a test that keeps this default
    // prints no size warning.
    EXPECT_EQ(t->hash_slot_size, 65536u);
    EXPECT_EQ(t->init_slot_size, 65536u);
    EXPECT_EQ(t->thread_safe, 1u);
    // One lock with thread_safe 1 is the shape that later tests take apart with THO_THREAD_SAFE
    // and THO_MUTEX_NUM.
    EXPECT_EQ(t->mutex_num, 1u);
    EXPECT_EQ(t->recursive, 1u);
    EXPECT_EQ(t->elem_num.load(), 0u);
    EXPECT_EQ(t->key_comp, &__default_hash_key_comp);
    EXPECT_EQ(t->key2index, &BKDR_hash_algo);
    EXPECT_EQ(t->expire_notify, nullptr);
    EXPECT_EQ(t->data_free, nullptr);
    EXPECT_EQ(t->complex_key_dup, nullptr);
    EXPECT_EQ(t->complex_key_free, nullptr);
    EXPECT_EQ(t->max_elem_num, 0u);
    EXPECT_EQ(t->eliminate_type, TARN_HTABLE_FIFO);
    EXPECT_EQ(t->expire_time, 0u);
    EXPECT_EQ(t->screen_print.load(), 1);
    EXPECT_EQ(t->header_version, 72);
    EXPECT_EQ(t->collide_threshold, 100);
    EXPECT_EQ(t->auto_expand, 0);
    // State 0 means staged and not yet matured. Later tests expect 2 after mature and 1 for a
    // table from TARN_htable_create.
    EXPECT_EQ(t->create_state, 0);
    EXPECT_EQ(t->opt_locked, 0);
    EXPECT_EQ(t->clock, nullptr);
    // Buckets, chain lengths and stripes do not exist before mature, which is why operations on a
    // staged table have to be refused rather than run.
    EXPECT_EQ(t->bucket, nullptr);
    EXPECT_EQ(t->bucket_len, nullptr);
    EXPECT_EQ(t->stripes, nullptr);
    // The seed is checked by a property, not against a fixed number, so a change to how it is
    // chosen passes as long as __is_Prime accepts the result.
    EXPECT_EQ(__is_Prime(t->hash_seed), 1);
    ASSERT_NE(t->log_path, nullptr);
    int pid = 0, end = 0;
    unsigned sec = 0, usec = 0;
    // %n does not count towards the 3 conversions. It is stored only if the text up to .log
    // matched; otherwise end stays 0 and the length check below fails. That check also catches
    // extra text after .log.
    ASSERT_EQ(sscanf(t->log_path, "./log/htable_runtime_%d_%u.%u.log%n", &pid, &sec, &usec, &end), 3) << t->log_path;
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(strlen(t->log_path), static_cast<size_t>(end)) << t->log_path;
    EXPECT_LE(usec, 999999u);
    // The seconds in the name come from the clock at creation, so a few seconds of difference are
    // allowed for a slow run.
    EXPECT_NEAR(static_cast<double>(sec), static_cast<double>(time(nullptr)), 5.0);
}

TEST_F(BornTable, ReadableOptionsReadBackTheirDefaults) {
    // The outputs start at -1 so that a reader that returns 0 without writing cannot pass for the
    // default of 0. The same length variable serves both int options.
    int expand = -1, len = sizeof(expand);
    EXPECT_EQ(TARN_htable_get_opt(t, THO_AUTO_EXPAND, &expand, &len), 0);
    EXPECT_EQ(expand, 0);
    int max_search = -1;
    EXPECT_EQ(TARN_htable_get_opt(t, THO_MAX_SEARCH_TIMES, &max_search, &len), 0);
    EXPECT_EQ(max_search, 0);
    // Starts at 0, which is not NaN, so the last check fails if the reader writes nothing.
    double avg = 0;
    len = sizeof(avg);
    EXPECT_EQ(TARN_htable_get_opt(t, THO_AVG_SEARCH_TIMES, &avg, &len), 0);
    EXPECT_TRUE(std::isnan(avg)); // no search yet: 0 / 0
}

// ---- set_opt: one row per case, run with screen printing on and off ----------

enum Channel { kNone, kOut, kErr };

// One row holds the call's input, the expected result and output, and a check of the handle.
// Refused rows use that check to show that the old value stayed, or, for an invalid expire type,
// that the new one was stored despite the -1.
struct SetCase {
    const char *name;
    int opt;
    int value;
    const void *fn; // a callback option's value; null: opt_val points to value
    // Passed to set_opt as it stands, so a row can disagree with the option's real size on
    // purpose: 4 for the integer options, 8 for callbacks.
    int len;
    int ret;
    Channel channel;
    // Compared as the whole output of its channel, so a row must give the exact text, newline
    // included, and an empty string for kNone.
    const char *message;
    bool (*stored)(const TARN_htable_handle *); // the handle afterwards
};
// GoogleTest finds this by argument-dependent lookup and prints the name for a parameter; without
// it, a failure would show the bytes of the struct.
void PrintTo(const SetCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const SetCase kSetCases[] = {
    {"ThreadSafeOffDropsLocks", THO_THREAD_SAFE, 0, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->thread_safe == 0 && h->mutex_num == 0; }},
    {"ThreadSafeIsAFlag", THO_THREAD_SAFE, 5, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->thread_safe == 5 && h->mutex_num == 1; }},
    {"ThreadSafeWrongLength", THO_THREAD_SAFE, 0, nullptr, 8, -1, kNone, "",
     [](const TARN_htable_handle *h) { return h->thread_safe == 1 && h->mutex_num == 1; }},
    {"MutexNumEight", THO_MUTEX_NUM, 8, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->mutex_num == 8; }},
    {"MutexNumMax", THO_MUTEX_NUM, 1024, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->mutex_num == 1024; }},
    {"MutexNumAboveMaxIsCut", THO_MUTEX_NUM, 5000, nullptr, 4, 0, kOut, "Warning! Max hash mutex num is:1024\n",
     [](const TARN_htable_handle *h) { return h->mutex_num == 1024; }},
    {"MutexNumBeyond16BitsIsCut", THO_MUTEX_NUM, 70000, nullptr, 4, 0, kOut, "Warning! Max hash mutex num is:1024\n",
     [](const TARN_htable_handle *h) { return h->mutex_num == 1024; }},
    {"MutexNumZero", THO_MUTEX_NUM, 0, nullptr, 4, -1, kOut, "Error!Hash mutex number must bigger than zero!\n",
     [](const TARN_htable_handle *h) { return h->mutex_num == 1; }},
    {"MutexNumNegative", THO_MUTEX_NUM, -5, nullptr, 4, -1, kOut, "Error!Hash mutex number must bigger than zero!\n",
     [](const TARN_htable_handle *h) { return h->mutex_num == 1; }},
    {"MutexNumWrongLength", THO_MUTEX_NUM, 0, nullptr, 8, -1, kNone, "",
     [](const TARN_htable_handle *h) { return h->mutex_num == 1; }},
    {"SlotSizeSmallWarns", THO_HASH_SLOT_SIZE, 1000, nullptr, 4, 0, kOut,
     "Warning! Hash slot size is:1000, maybe more colliding!\n",
     [](const TARN_htable_handle *h) { return h->hash_slot_size == 1000; }},
    {"SlotSize1023Warns", THO_HASH_SLOT_SIZE, 1023, nullptr, 4, 0, kOut,
     "Warning! Hash slot size is:1023, maybe more colliding!\n",
     [](const TARN_htable_handle *h) { return h->hash_slot_size == 1023; }},
    {"SlotSizeZeroIsStored", THO_HASH_SLOT_SIZE, 0, nullptr, 4, 0, kOut,
     "Warning! Hash slot size is:0, maybe more colliding!\n",
     [](const TARN_htable_handle *h) { return h->hash_slot_size == 0; }},
    {"SlotSize1024", THO_HASH_SLOT_SIZE, 1024, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->hash_slot_size == 1024; }},
    {"SlotSizeNotPowerOfTwo", THO_HASH_SLOT_SIZE, 3000, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->hash_slot_size == 3000; }},
    {"SlotSizeNegativeIsUnsigned", THO_HASH_SLOT_SIZE, -1, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->hash_slot_size == 0xffffffffu; }},
    {"SlotSizeWrongLength", THO_HASH_SLOT_SIZE, 8, nullptr, 2, -1, kNone, "",
     [](const TARN_htable_handle *h) { return h->hash_slot_size == 65536; }},
    {"MaxElemNum", THO_MAX_ELE_NUM, 7, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->max_elem_num == 7; }},
    {"MaxElemNumNegativeIsUnsigned", THO_MAX_ELE_NUM, -1, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->max_elem_num == 0xffffffffu; }},
    {"ExpireTime", THO_EXPIRE_TIME, 30, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->expire_time == 30; }},
    {"ExpireTimeWrongLength", THO_EXPIRE_TIME, 30, nullptr, 8, -1, kNone, "",
     [](const TARN_htable_handle *h) { return h->expire_time == 0; }},
    {"ExpireTypeLru", THO_EXPIRE_TYPE, 1, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->eliminate_type == 1; }},
    {"ExpireTypeFifo", THO_EXPIRE_TYPE, 0, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->eliminate_type == 0; }},
    {"ExpireTypeLowByteCounts", THO_EXPIRE_TYPE, 257, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->eliminate_type == 1; }},
    {"ExpireTypeInvalidStaysStored", THO_EXPIRE_TYPE, 2, nullptr, 4, -1, kOut,
     "Error! Hash eliminate type invalid: 2\n", [](const TARN_htable_handle *h) { return h->eliminate_type == 2; }},
    {"ExpireTypeInvalidPrintsSignedByte", THO_EXPIRE_TYPE, 255, nullptr, 4, -1, kOut,
     "Error! Hash eliminate type invalid: -1\n",
     [](const TARN_htable_handle *h) { return h->eliminate_type == 255; }},
    {"ExpireTypeWrongLength", THO_EXPIRE_TYPE, 1, nullptr, 8, -1, kNone, "",
     [](const TARN_htable_handle *h) { return h->eliminate_type == 0; }},
    {"CollideThresholdMax", THO_COLLIDE_THRESHOLD, 255, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->collide_threshold == 255; }},
    {"CollideThresholdAboveMax", THO_COLLIDE_THRESHOLD, 256, nullptr, 4, -1, kNone, "",
     [](const TARN_htable_handle *h) { return h->collide_threshold == 100; }},
    {"CollideThresholdNegativeKeepsLowByte", THO_COLLIDE_THRESHOLD, -1, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->collide_threshold == 255; }},
    {"KeyCompare", THO_KEY_COMPARE, 0, fn_arg(key_comp_cb), 8, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->key_comp == key_comp_cb; }},
    {"KeyCompareWrongLength", THO_KEY_COMPARE, 0, fn_arg(key_comp_cb), 4, -1, kNone, "",
     [](const TARN_htable_handle *h) { return h->key_comp == __default_hash_key_comp; }},
    {"Key2Index", THO_KEY2INDEX, 0, fn_arg(murmur3_32_algo), 8, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->key2index == murmur3_32_algo; }},
    {"DataFree", THO_DATA_FREE, 0, fn_arg(data_free_cb), 8, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->data_free == data_free_cb; }},
    {"ExpireNotify", THO_EXPIRE_NOTIFY, 0, fn_arg(expire_notify_cb), 8, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->expire_notify == expire_notify_cb; }},
    {"KeyDup", THO_KEY_DUP, 0, fn_arg(key_dup_cb), 8, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->complex_key_dup == key_dup_cb; }},
    {"KeyFree", THO_KEY_FREE, 0, fn_arg(key_free_cb), 8, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->complex_key_free == key_free_cb; }},
    {"KeyFreeWrongLength", THO_KEY_FREE, 0, fn_arg(key_free_cb), 16, -1, kNone, "",
     [](const TARN_htable_handle *h) { return h->complex_key_free == nullptr; }},
    {"AutoExpandIsDispatched", THO_AUTO_EXPAND, 3, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->auto_expand == 3; }},
    {"ScreenPrintIsDispatched", THO_SCREEN_PRINT, 0, nullptr, 4, 0, kNone, "",
     [](const TARN_htable_handle *h) { return h->screen_print.load() == 0; }},
    {"TypeAboveRange", 19, 1, nullptr, 4, -1, kErr, "opt_type invalid!\n",
     [](const TARN_htable_handle *h) { return h->thread_safe == 1; }},
    {"TypeBelowRange", -1, 1, nullptr, 4, -1, kErr, "opt_type invalid!\n",
     [](const TARN_htable_handle *h) { return h->thread_safe == 1; }},
    {"MaxSearchTimesIsReadOnly", THO_MAX_SEARCH_TIMES, 1, nullptr, 4, -1, kErr, "opt_type invalid or not support!\n",
     [](const TARN_htable_handle *) { return true; }},
    {"AvgSearchTimesIsReadOnly", THO_AVG_SEARCH_TIMES, 1, nullptr, 8, -1, kErr, "opt_type invalid or not support!\n",
     [](const TARN_htable_handle *) { return true; }},
};
// clang-format on

class SetOpt : public BornTable, public testing::WithParamInterface<std::tuple<SetCase, bool>> {};

// Option handlers print on standard output whatever the switch says; set_opt's
// own refusals go to standard error, and only while screen printing is on.
TEST_P(SetOpt, StoresRefusesAndPrintsOnTheRightChannel) {
    // Each row runs on its own fresh table, so the rows are independent of their order and of what
    // earlier ones stored.
    const auto &[c, screen] = GetParam();
    // The switch is set before the capture starts. For ScreenPrintIsDispatched, the run with the
    // switch off begins with the value the row sets, so only its ScreenOn run shows that the
    // option writes the field.
    TARN_htable_print_crtl(t, screen ? 1 : 0);
    int ret = 0;
    // A callback goes in as the pointer itself, an integer by address. The result is kept and
    // checked after the capture, so a failed check does not print into the streams being compared.
    const Printed p = Capture([&] { ret = TARN_htable_set_opt(t, c.opt, c.fn ? c.fn : &c.value, c.len); });
    EXPECT_EQ(ret, c.ret);
    // The switch has no part in this expectation: MutexNumZero must print its error on standard
    // output in both runs.
    EXPECT_EQ(p.out, c.channel == kOut ? c.message : "");
    // The condition groups as (kErr and screen) before the choice. TypeAboveRange thus expects its
    // message in the ScreenOn run and an empty string in the ScreenOff run; a kOut row expects an
    // empty string in both.
    EXPECT_EQ(p.err, c.channel == kErr && screen ? c.message : "");
    EXPECT_TRUE(c.stored(t));
}

// Combine pairs each row with both switch values, so a row added to kSetCases gets two tests
// without further code.
INSTANTIATE_TEST_SUITE_P(Options, SetOpt, testing::Combine(testing::ValuesIn(kSetCases), testing::Bool()),
                         [](const testing::TestParamInfo<SetOpt::ParamType> &info) {
                             // Test names must be unique and hold only letters, digits and
                             // underscores, so the name fields of the rows have to follow that
                             // too. MutexNumZero with the switch off becomes
                             // MutexNumZero_ScreenOff.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_ScreenOn" : "_ScreenOff");
                         });

TEST_F(BornTable, NullArgumentsAreRefusedSilently) {
    int one = 1;
    // The switch is left at its default, on, so the empty output comes from the refusals
    // themselves and not from silenced printing.
    const Printed p = Capture([&] {
        EXPECT_EQ(TARN_htable_set_opt(nullptr, THO_THREAD_SAFE, &one, 4), -1);
        EXPECT_EQ(TARN_htable_set_opt(t, THO_THREAD_SAFE, nullptr, 4), -1);
        // 99 is no valid option, yet nothing is printed: the null value is refused before the
        // identifier is looked at. With a value present, an identifier out of range prints its
        // message.
        EXPECT_EQ(TARN_htable_set_opt(t, 99, nullptr, 4), -1);
        EXPECT_EQ(TARN_htable_get_opt(nullptr, THO_AUTO_EXPAND, &one, &one), -1);
        EXPECT_EQ(TARN_htable_get_opt(t, THO_AUTO_EXPAND, nullptr, &one), -1);
    });
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
}

TEST_F(BornTable, LaterSettingsReplaceEarlierOnes) {
    // THREAD_SAFE 0 after MUTEX_NUM 8 drops the locks; MUTEX_NUM after THREAD_SAFE 0 brings them back.
    ASSERT_EQ(set_int(THO_MUTEX_NUM, 8), 0);
    // Clears the count of 8 along with the flag, so the order of these two options decides whether
    // the table ends up with locks.
    ASSERT_EQ(set_int(THO_THREAD_SAFE, 0), 0);
    EXPECT_EQ(t->mutex_num, 0);
    ASSERT_EQ(set_int(THO_MUTEX_NUM, 8), 0);
    EXPECT_EQ(t->mutex_num, 8);
    // Setting a count does not switch thread safety back on. The handle now has 8 locks and the
    // flag at 0, the combination that UnsafeThenEightKeepsUntakenLocks matures.
    EXPECT_EQ(t->thread_safe, 0u);
}

// ---- get_opt -----------------------------------------------------------------------

struct GetCase {
    const char *name;
    int opt;
    // Handed over through a pointer, as get_opt expects, and compared afterwards to show that the
    // call leaves it alone.
    int len;
    int ret;
    const char *err; // on standard error while screen printing is on
};
void PrintTo(const GetCase &c, std::ostream *os) { *os << c.name; }

// Two kinds of refusal differ in output: an identifier that is out of range or has no reader
// prints a message, while a wrong length returns -1 in silence. Being settable does not make an
// option readable, as THO_THREAD_SAFE shows.
const GetCase kGetCases[] = {
    {"ThreadSafeHasNoReader", THO_THREAD_SAFE, 4, -1, "opt_type invalid or not support!\n"},
    {"RuntimeLogHasNoReader", THO_RUNTIME_LOG, 4, -1, "opt_type invalid or not support!\n"},
    {"TypeAboveRange", 19, 4, -1, "opt_type invalid!\n"},
    {"TypeBelowRange", -1, 4, -1, "opt_type invalid!\n"},
    {"AutoExpand", THO_AUTO_EXPAND, 4, 0, ""},
    {"AutoExpandWrongLength", THO_AUTO_EXPAND, 8, -1, ""},
    {"MaxSearchTimes", THO_MAX_SEARCH_TIMES, 4, 0, ""},
    {"MaxSearchTimesWrongLength", THO_MAX_SEARCH_TIMES, 8, -1, ""},
    {"AvgSearchTimes", THO_AVG_SEARCH_TIMES, 8, 0, ""},
    {"AvgSearchTimesWrongLength", THO_AVG_SEARCH_TIMES, 4, -1, ""},
};

// Successful rows read a newly born table. Here only the status and the channels are checked; the
// values have tests of their own.
class GetOpt : public BornTable, public testing::WithParamInterface<std::tuple<GetCase, bool>> {};

TEST_P(GetOpt, ReadsOrRefusesOnTheRightChannel) {
    const auto &[c, screen] = GetParam();
    TARN_htable_print_crtl(t, screen ? 1 : 0);
    // The fill byte must differ from 0, because the integer options read here default to 0 and a
    // refused call that still wrote one would go unnoticed.
    const unsigned char untouched = 0xA5;
    // Eight bytes hold the largest value read here, a double, and cover the rows that claim a
    // length of 8 for an int.
    unsigned char buf[8];
    memset(buf, untouched, sizeof(buf));
    int len = c.len, ret = 0;
    const Printed p = Capture([&] { ret = TARN_htable_get_opt(t, c.opt, buf, &len); });
    EXPECT_EQ(ret, c.ret);
    EXPECT_EQ(len, c.len); // read, never written
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, screen ? c.err : "");
    // A refused read must leave the whole buffer alone, not just the part that the given length
    // covers.
    if (ret != 0) {
        for (unsigned char b : buf) EXPECT_EQ(b, untouched);
    }
}

INSTANTIATE_TEST_SUITE_P(Options, GetOpt, testing::Combine(testing::ValuesIn(kGetCases), testing::Bool()),
                         [](const testing::TestParamInfo<GetOpt::ParamType> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_ScreenOn" : "_ScreenOff");
                         });

TEST_F(BornTable, GetReadsBackWhatWasSet) {
    // A negative number shows that the option keeps the full signed int, unlike the collide
    // threshold, where -1 is stored as 255.
    ASSERT_EQ(set_int(THO_AUTO_EXPAND, -7), 0);
    int v = 0, len = sizeof(v);
    EXPECT_EQ(TARN_htable_get_opt(t, THO_AUTO_EXPAND, &v, &len), 0);
    EXPECT_EQ(v, -7);
    // The length pointer is required as well: without it the read is refused even though the
    // option and buffer are valid.
    EXPECT_EQ(TARN_htable_get_opt(t, THO_AUTO_EXPAND, &v, nullptr), -1);
}

// ---- set_opt refusals by table state --------------------------------------------

TARN_htable_handle *one_shot_table() {
    // Zero-initialised, so all settings not named below, callbacks included, are passed to create
    // as zero or null.
    TARN_htable_create_args args{};
    // In the create arguments this number is the lock count: 2 gives mutex_num 2, as the state
    // test checks. THO_THREAD_SAFE differs: there 5 leaves mutex_num at 1.
    args.thread_safe = 2;
    args.hash_slot_size = 64;
    return TARN_htable_create(&args, sizeof(args));
}

TEST(SetOptState, OneShotTableRefusesBeforeAnyOtherCheck) {
    TARN_htable_handle *t = one_shot_table();
    ASSERT_NE(t, nullptr);
    int v = 4;
    const std::string refusal =
        "TARN_htable_handle is create by TARN_htable_create(), not support TARN_htable_set_opt, \n"
        "please use TARN_htable_born() API to create TARN_htable_handle!\n";
    Printed p = Capture([&] {
        EXPECT_EQ(TARN_htable_set_opt(t, THO_MUTEX_NUM, &v, 4), -1);
        // 42 is out of range, but the message must be the one about TARN_htable_create, so the
        // origin of the table is tested before the identifier.
        EXPECT_EQ(TARN_htable_set_opt(t, 42, &v, 4), -1);
    });
    EXPECT_EQ(p.out, "");
    // Two refused calls, two full messages: the text is repeated for each call, not printed once
    // per table.
    EXPECT_EQ(p.err, refusal + refusal);
    EXPECT_EQ(t->mutex_num, 2);

    TARN_htable_print_crtl(t, 0);
    // The switch silences the message but not the refusal, which still returns -1.
    p = Capture([&] { EXPECT_EQ(TARN_htable_set_opt(t, THO_MUTEX_NUM, &v, 4), -1); });
    EXPECT_EQ(p.err, "");

    int expand = -1, len = 4; // get_opt works on any table
    EXPECT_EQ(TARN_htable_get_opt(t, THO_AUTO_EXPAND, &expand, &len), 0);
    EXPECT_EQ(expand, 0);
    EXPECT_EQ(TARN_htable_destroy(t, nullptr), 0);
}

TEST_F(BornTable, MaturedTableRefusesEverySetting) {
    // 1024 is the smallest size that is stored without a warning, so this setting needs no capture
    // and keeps the table small.
    ASSERT_EQ(set_int(THO_HASH_SLOT_SIZE, 1024), 0);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    int v = 4;
    Printed p = Capture([&] {
        EXPECT_EQ(TARN_htable_set_opt(t, THO_MUTEX_NUM, &v, 4), -1);
        EXPECT_EQ(TARN_htable_set_opt(t, 42, &v, 4), -1); // the lock is checked before the identifier
    });
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err,
              "Can't call TARN_htable_set_opt() again after TARN_htable_mature!\n"
              "Can't call TARN_htable_set_opt() again after TARN_htable_mature!\n");
    // Still the default of 1, not the 4 from the refused call: the refusal comes before anything
    // is stored.
    EXPECT_EQ(t->mutex_num, 1);
}

// ---- mature --------------------------------------------------------------------------

TEST(Mature, NullHandleIsRefused) { EXPECT_EQ(TARN_htable_mature(nullptr), -2); }

TEST_F(BornTable, DefaultsMatureIntoAWorkingTable) {
    ASSERT_EQ(TARN_htable_mature(t), 0);
    EXPECT_EQ(t->create_state, 2);
    EXPECT_EQ(t->opt_locked, 1);
    ASSERT_NE(t->bucket, nullptr);
    ASSERT_NE(t->bucket_len, nullptr);
    ASSERT_NE(t->stripes, nullptr);
    // Index 65535 is the last of the 65536 default slots, so these two lines check that both
    // arrays reach the end and start out empty.
    EXPECT_EQ(t->bucket[65535], nullptr);
    EXPECT_EQ(t->bucket_len[65535], 0);
    EXPECT_EQ(t->init_slot_size, 65536u);
    TARN_htable_print_crtl(t, 0); // no search warning
    int data = 0;
    // The add returns the chain length, 1 for the first key of an empty bucket.
    EXPECT_EQ(TARN_htable_add(t, "k", 1, &data), 1);
    EXPECT_EQ(TARN_htable_search(t, "k", 1), &data);
    EXPECT_EQ(TARN_htable_del(t, "k", 1, nullptr), 0);
}

TEST_F(BornTable, SecondMatureIsRefusedOnStandardOutputWhateverTheSwitch) {
    ASSERT_EQ(set_int(THO_HASH_SLOT_SIZE, 1024), 0);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    int data = 0;
    ASSERT_EQ(TARN_htable_add(t, "k", 1, &data), 1);
    // Kept to compare after the refused call: a second mature that built new buckets would change
    // the pointer and lose the stored item.
    hash_item **bucket = t->bucket;
    // With the switch off the message is still expected, and on standard output; this refusal
    // ignores the switch, as the option handlers do.
    TARN_htable_print_crtl(t, 0);
    const Printed p = Capture([&] { EXPECT_EQ(TARN_htable_mature(t), -1); });
    EXPECT_EQ(p.out, "Error! This handle is already enabled!\n");
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(t->bucket, bucket); // nothing rebuilt
    EXPECT_EQ(TARN_htable_search(t, "k", 1), &data);
}

TEST(Mature, OneShotTableIsRefused) {
    TARN_htable_handle *t = one_shot_table();
    ASSERT_NE(t, nullptr);
    const Printed p = Capture([&] { EXPECT_EQ(TARN_htable_mature(t), -1); });
    EXPECT_EQ(p.out, "Error! This handle is already enabled!\n");
    EXPECT_EQ(t->create_state, 1);
    // The refused mature left the handle alive in state 1, so the test still owns it and has to
    // destroy it.
    EXPECT_EQ(TARN_htable_destroy(t, nullptr), 0);
}

// A failed mature has released the handle: the sanitizer build shows nothing leaks.
TEST_F(BornTable, SlotSizeZeroFailsAndReleasesTheHandle) {
    ASSERT_EQ(set_int(THO_MUTEX_NUM, 16), 0); // built by the proc before the one that fails
    // Zero is accepted and stored by set_opt with only the small-size warning, which the capture
    // takes in. The error surfaces later, in mature.
    const Printed p = Capture([&] { ASSERT_EQ(set_int(THO_HASH_SLOT_SIZE, 0), 0); });
    EXPECT_EQ(TARN_htable_mature(t), -1);
    // The failed mature released the handle, so TearDown must not see it. The status alone does
    // not tell a caller this: a second mature also returns -1 but leaves the table alive and
    // usable.
    t = nullptr;
}

// Options to set in order, then the lock fields and the number of time lists expected once the
// table has matured.
struct LockShape {
    const char *name;
    // The end mark is needed because unused rows are filled with zeros and would otherwise be sent
    // as option 0. With four rows there is room for three steps and the mark.
    int steps[4][2]; // {option, value} in order; option -1 ends the list
    uint32_t thread_safe;
    uint16_t mutex_num;
    uint32_t time_lists;
};
void PrintTo(const LockShape &c, std::ostream *os) { *os << c.name; }

// In these rows the time lists follow the locks only while the flag is set: 8 locks give 8 lists
// when thread_safe is 1, but one list when it is 0. The last row asks for no count after
// THREAD_SAFE 0 cleared it, and still has to mature with one lock.
const LockShape kLockShapes[] = {
    {"Defaults", {{-1, 0}}, 1, 1, 1},
    {"EightLocks", {{THO_MUTEX_NUM, 8}, {-1, 0}}, 1, 8, 8},
    {"EightThenUnsafeDropsLocks", {{THO_MUTEX_NUM, 8}, {THO_THREAD_SAFE, 0}, {-1, 0}}, 0, 0, 1},
    {"UnsafeThenEightKeepsUntakenLocks", {{THO_THREAD_SAFE, 0}, {THO_MUTEX_NUM, 8}, {-1, 0}}, 0, 8, 1},
    {"SafeAgainWithoutCountGetsOneLock", {{THO_THREAD_SAFE, 0}, {THO_THREAD_SAFE, 1}, {-1, 0}}, 1, 1, 1},
};

class MatureLocks : public BornTable, public testing::WithParamInterface<LockShape> {};

TEST_P(MatureLocks, BuildsTheLocksAndTimeListsAsked) {
    const LockShape &s = GetParam();
    for (const auto &step : s.steps) {
        if (step[0] < 0) break;
        ASSERT_EQ(set_int(step[0], step[1]), 0);
    }
    // Set last, so the steps of the row act on the born defaults, and large enough to print no
    // warning.
    ASSERT_EQ(set_int(THO_HASH_SLOT_SIZE, 1024), 0);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    EXPECT_EQ(t->thread_safe, s.thread_safe);
    EXPECT_EQ(t->mutex_num, s.mutex_num);
    EXPECT_EQ(htable_time_list_count(t), s.time_lists);
    // The loop runs over the expected lock count, so the shape without locks skips it, while the
    // eight locks that operations leave untaken must still be initialised.
    for (uint16_t i = 0; i < s.mutex_num; ++i) { // every lock is a working recursive mutex
        ASSERT_EQ(t->stripes[i].lock.lock(), 0);
        // The second lock on the same thread succeeds only with a recursive mutex, and each lock
        // needs its own unlock.
        ASSERT_EQ(t->stripes[i].lock.lock(), 0);
        t->stripes[i].lock.unlock();
        t->stripes[i].lock.unlock();
    }
    TARN_htable_print_crtl(t, 0);
    int data[64];
    // A positive result is the length of the chain, which depends on how the keys hash, so only
    // its sign is tested.
    for (int i = 0; i < 64; ++i) ASSERT_GT(TARN_htable_add(t, &i, sizeof(i), &data[i]), 0);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(TARN_htable_search(t, &i, sizeof(i)), &data[i]);
    int64_t on_lists = 0;
    // Sums over all stripes, not just the lists in use. A total of 64 for 64 adds shows that no
    // item was left off the lists or counted twice, whichever stripes hold them.
    for (uint32_t i = 0; i < htable_stripe_count(t); ++i) on_lists += t->stripes[i].time_list.count;
    EXPECT_EQ(on_lists, 64);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MatureLocks, testing::ValuesIn(kLockShapes),
                         [](const testing::TestParamInfo<LockShape> &info) { return std::string(info.param.name); });

// The one lock of a thread-safe table left without a count is really taken.
TEST_F(BornTable, TableLeftWithoutLockCountIsSafeAcrossThreads) {
    // Off and on again clears the lock count without setting a new one, the same steps as in
    // SafeAgainWithoutCountGetsOneLock.
    ASSERT_EQ(set_int(THO_THREAD_SAFE, 0), 0);
    ASSERT_EQ(set_int(THO_THREAD_SAFE, 1), 0);
    // Few slots for many keys make the threads meet in the same buckets, where missing locking
    // would do damage.
    ASSERT_EQ(set_int(THO_HASH_SLOT_SIZE, 64), 0);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    TARN_htable_print_crtl(t, 0);
    constexpr int kThreads = 4, kKeys = 500;
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id)
        threads.emplace_back([this, id] {
            // The id is captured by value because the loop goes on changing it while the thread
            // runs.
            for (int i = 0; i < kKeys; ++i) {
                // Thread 1 uses keys 500 to 999, thread 2 the keys from 1000 to 1499, so no add
                // can meet a duplicate and each must return a positive length.
                const int key = id * kKeys + i;
                ASSERT_GT(TARN_htable_add(t, &key, sizeof(key), nullptr), 0);
                // Odd steps remove the key just added, which leaves 250 keys per thread and mixes
                // adds and deletes on the shared chains.
                if (i % 2) {
                    ASSERT_EQ(TARN_htable_del(t, &key, sizeof(key), nullptr), 0);
                }
            }
        });
    for (auto &th : threads) th.join();
    // 4 * 500 / 2 = 1000 keys remain. The count is read only after all threads have joined, so it
    // is final.
    EXPECT_EQ(TARN_htable_get_elem_num(t), kThreads * kKeys / 2);
}

TEST_F(BornTable, SlotCountNeedNotBeAPowerOfTwo) {
    // Seven slots cause the small-size warning, which the capture keeps out of the test output.
    Capture([&] { ASSERT_EQ(set_int(THO_HASH_SLOT_SIZE, 7), 0); });
    ASSERT_EQ(TARN_htable_mature(t), 0);
    int data[100];
    for (int i = 0; i < 100; ++i) ASSERT_GT(TARN_htable_add(t, &i, sizeof(i), &data[i]), 0);
    TARN_htable_print_crtl(t, 0);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(TARN_htable_search(t, &i, sizeof(i)), &data[i]);
    int chains = 0;
    // The lengths of all 7 chains must add up to the 100 keys added. With so few keys no chain
    // reaches 255, where the length stops counting.
    for (uint32_t b = 0; b < 7; ++b) chains += t->bucket_len[b];
    EXPECT_EQ(chains, 100);
}

// ---- mature's LRU check ----------------------------------------------------------------

struct LruCase {
    const char *name;
    // Set through options before mature, on a table whose elimination type the test has already
    // set to LRU.
    int thread_safe, max_elem, expire, screen;
    uint8_t eliminate_type; // after mature
    const char *err;
};
void PrintTo(const LruCase &c, std::ostream *os) { *os << c.name; }

// The colour sequences at both ends belong to the message and are compared with it, so a change to
// either breaks the test.
const char kLruReset[] =
    "\e[33mWarning!TARN_htable_mature(): thread_safe is 0, max_elem_num is 0 and expire_time "
    "is 0, but eliminate_type is LRU! Reset eliminate_type to FIFO!\e[0m\n";
const char kLruUnsafe[] =
    "\e[33mWarning!TARN_htable_mature(): thread_safe is 0, but eliminate_type is LRU!\n"
    "The action is inscrutable if running in multi-thread mode, be careful!\e[0m\n";

// Without thread safety, LRU is reset to FIFO only when limit and expiry are both 0; one of them,
// such as a limit of 10, keeps LRU and brings the other warning. The switch silences the message
// but not the reset. A thread-safe table keeps LRU even with nothing to eliminate.
const LruCase kLruCases[] = {
    {"UnsafeWithNothingToEliminateResets", 0, 0, 0, 1, TARN_HTABLE_FIFO, kLruReset},
    {"UnsafeWithLimitWarnsAndKeepsLru", 0, 10, 0, 1, TARN_HTABLE_LRU, kLruUnsafe},
    {"UnsafeWithExpiryWarnsAndKeepsLru", 0, 0, 5, 1, TARN_HTABLE_LRU, kLruUnsafe},
    {"ScreenOffResetsSilently", 0, 0, 0, 0, TARN_HTABLE_FIFO, ""},
    {"ScreenOffKeepsLruSilently", 0, 10, 0, 0, TARN_HTABLE_LRU, ""},
    {"ThreadSafeIsLeftAlone", 1, 0, 0, 1, TARN_HTABLE_LRU, ""},
};

class MatureLru : public BornTable, public testing::WithParamInterface<LruCase> {};

TEST_P(MatureLru, WarnsOnStandardErrorWhileScreenPrintIsOn) {
    const LruCase &c = GetParam();
    ASSERT_EQ(set_int(THO_HASH_SLOT_SIZE, 1024), 0);
    ASSERT_EQ(set_int(THO_EXPIRE_TYPE, TARN_HTABLE_LRU), 0);
    ASSERT_EQ(set_int(THO_THREAD_SAFE, c.thread_safe), 0);
    ASSERT_EQ(set_int(THO_MAX_ELE_NUM, c.max_elem), 0);
    ASSERT_EQ(set_int(THO_EXPIRE_TIME, c.expire), 0);
    // This has to come before mature, since options are refused afterwards, and it decides whether
    // mature itself may print.
    ASSERT_EQ(set_int(THO_SCREEN_PRINT, c.screen), 0);
    // Mature returns 0 in each of these cases: the LRU check adjusts or warns but does not fail.
    const Printed p = Capture([&] { EXPECT_EQ(TARN_htable_mature(t), 0); });
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, c.err);
    // Checked with the switch off as well, where a reset to FIFO leaves no message to show for it.
    EXPECT_EQ(t->eliminate_type, c.eliminate_type);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatureLru, testing::ValuesIn(kLruCases),
                         [](const testing::TestParamInfo<LruCase> &info) { return std::string(info.param.name); });

// ---- a staged table used before mature --------------------------------------------------

int g_callbacks = 0;
// The three callbacks count their calls in one shared counter, so a single comparison with 0 shows
// that none of them ran.
void iterate_cb(const void *, uint32_t, void *, void *) { ++g_callbacks; }
// The comma expression counts the call and then returns 0; search_cb does the same with a null
// pointer.
int iterate_bytime_cb(const void *, uint32_t, void *, void *) { return ++g_callbacks, 0; }
void *search_cb(void *, const void *, uint32_t, void *) { return ++g_callbacks, nullptr; }

TEST_F(BornTable, OperationsBeforeMatureChangeNothing) {
    // The counter is global and would carry over from a test that ran earlier in the same process.
    g_callbacks = 0;
    int data = 0;
    // Points at data so that a write would show: search_cb returns null, and storing that result
    // would change the pointer.
    void *cb_ret = &data;
    const Printed p = Capture([&] {
        EXPECT_EQ(TARN_htable_add(t, "k", 1, &data), -2);
        EXPECT_EQ(TARN_htable_del(t, "k", 1, nullptr), -2);
        EXPECT_EQ(TARN_htable_search(t, "k", 1), nullptr);
        EXPECT_EQ(TARN_htable_search_cb(t, "k", 1, search_cb, nullptr, &cb_ret), nullptr);
        // Returns a count of removed items, so an unmatured table gives 0 here, while add, del and
        // the iterations return -2 and the searches return null.
        EXPECT_EQ(TARN_htable_del_oldest_manual(t, nullptr, 5), 0);
        EXPECT_EQ(TARN_htable_iterate(t, iterate_cb, nullptr), -2);
        EXPECT_EQ(TARN_htable_iterate_bytime(t, TARN_HTABLE_ITER_FROM_OLDEST, iterate_bytime_cb, nullptr), -2);
    });
    EXPECT_EQ(g_callbacks, 0);
    EXPECT_EQ(cb_ret, &data);
    EXPECT_EQ(TARN_htable_get_elem_num(t), 0);
    // The early calls must not have built buckets on their own; that is left to mature.
    EXPECT_EQ(t->bucket, nullptr);
    // The table still matures and works afterwards.
    ASSERT_EQ(set_int(THO_HASH_SLOT_SIZE, 1024), 0);
    // Setting an option and maturing both still succeed, so the refused calls have not locked the
    // options or changed the state.
    ASSERT_EQ(TARN_htable_mature(t), 0);
    // The result 1 also shows that the refused add of the same key left nothing behind, since a
    // stored duplicate would give -5.
    EXPECT_EQ(TARN_htable_add(t, "k", 1, &data), 1);
}

} // namespace
