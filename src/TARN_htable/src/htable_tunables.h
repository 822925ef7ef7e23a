// Every constant of the hash table, each with the reason for its value.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

// Most mutexes (and time lists) a table has: bounds the memory of a table.
inline constexpr uint32_t kMaxStripes = 1024;
// bucket_len counts up to this and stays there: it is one byte per bucket.
inline constexpr uint8_t kChainLenMax = 255;
// An insert whose chain becomes longer than this tries a doubling.
inline constexpr uint8_t kChainLenExpandTrigger = 30;
// sizeof(TARN_htable_create_args) of the current record; smaller is an older record.
inline constexpr int kCreateArgsSize = 72;
// Size of the oldest record this library knows (it ends after expire_notify):
// a smaller record is refused, since its fields would be read past its end.
inline constexpr int kCreateArgsMinSize = 56;
// Record sizes above this carry complex_key_dup and complex_key_free.
inline constexpr int kCreateArgsOldMax = 71;
// Byte a released handle is filled with, so that a use after destroy shows.
inline constexpr unsigned char kHandlePoisonByte = 0xFE;
// Size of the buffer the default log path is formatted into (at most 127 characters kept).
inline constexpr size_t kLogPathBufSize = 128;
// A log line longer than this, less its terminator, is cut: a doubling's line is far shorter.
inline constexpr size_t kLogLineBufSize = 1024;

// Slot count of a born table: large enough that most tables never collide much.
inline constexpr uint32_t kDefaultSlotSize = 65536;
// A slot count this small or smaller is stored with a collision warning.
inline constexpr uint32_t kSmallSlotSize = 1023;
// The collide threshold is stored in a byte and read by nothing else.
inline constexpr uint8_t kDefaultCollideThreshold = 100;
inline constexpr int kMaxCollideThreshold = 255;

// Period of the clock thread: now trails a new second by at most this much.
inline constexpr useconds_t kClockTickUs = 10000;

// Looks at a busy counter before the doubling thread sleeps on it: a leaving
// operation usually clears its mark within a few looks.
inline constexpr int kBusySpinsBeforeSleep = 64;
