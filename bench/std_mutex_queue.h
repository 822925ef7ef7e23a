// The standard-library baseline for the queue benchmarks: a std::deque bounded
// at Capacity elements under one std::mutex, with one condition variable for
// each direction, used the way its own users use it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

template <class E, size_t Capacity>
class StdMutexDeque {
 public:
  using elem = E;
  bool ok() const { return true; }
  void push(const elem& e) {
    std::unique_lock<std::mutex> lk(m_);
    not_full_.wait(lk, [&] { return q_.size() < Capacity; });
    q_.push_back(e);
    not_empty_.notify_one();
  }
  void pop(elem& e) {
    std::unique_lock<std::mutex> lk(m_);
    not_empty_.wait(lk, [&] { return !q_.empty(); });
    take_front(e);
  }
  bool try_pop(elem& e) {
    std::lock_guard<std::mutex> lk(m_);
    if (q_.empty()) return false;
    take_front(e);
    return true;
  }

 private:
  void take_front(elem& e) {
    e = q_.front();
    q_.pop_front();
    not_full_.notify_one();
  }
  std::mutex m_;
  std::condition_variable not_empty_, not_full_;
  std::deque<elem> q_;
};
