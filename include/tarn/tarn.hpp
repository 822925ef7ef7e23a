// tarn/tarn.hpp - the whole C++ interface of libTARN_htable: header-only owners over the
// C functions, in namespace tarn. Link with -lTARN_htable as a C program does.
//
//   tarn::htable      hash table, built with tarn::htable::options()...build()
//   tarn::lqueue      double-ended list queue
//   tarn::ring_queue  fixed-capacity ring queue, built with tarn::ring_queue::options()...build()
//
// Results are tarn::status (with to_string) or tarn::result<T>, a value or the status
// that says why there is none. Needs C++17; under C++20 std::span of bytes is accepted
// wherever a key, an element or a buffer is.
#ifndef TARN_TARN_HPP
#define TARN_TARN_HPP

#include "bytes.hpp"
#include "htable.hpp"
#include "lqueue.hpp"
#include "ring_queue.hpp"
#include "status.hpp"

#endif // TARN_TARN_HPP
