// One producer and one consumer on two given CPUs, the lock-free ring (try_ forms)
// and moodycamel::ReaderWriterQueue in turn on 8-byte elements; per run the rate and
// the failed tries per element of each side (full: the joiner, empty: the taker).
//   g++ -O3 -DNDEBUG -std=c++20 -Iinclude spsc_probe.cpp -Lbuild -lTARN_htable -lpthread
//   ./a.out CPU0 CPU1 CAPACITY RUNS [ELEMENTS]
#include "TARN_ring_queue.h"
#include <readerwriterqueue/readerwriterqueue.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <pthread.h>
#include <sched.h>
#include <immintrin.h>
static void pin(int c){cpu_set_t s;CPU_ZERO(&s);CPU_SET(c,&s);pthread_setaffinity_np(pthread_self(),sizeof s,&s);}
uint64_t N=2000000;
struct Stat{double rate; double empty, full;};
template<class Push, class Pop>
Stat run(Push push, Pop pop, int c0, int c1){
  alignas(64) std::atomic<int> ready{0}; alignas(64) uint64_t fulls=0; alignas(64) uint64_t empties=0; alignas(64) char pad[64];
  std::thread p([&]{pin(c1); ready++; while(ready.load()<2) _mm_pause();
    for(uint64_t s=0;s<N;s++){ uint64_t e=s; unsigned t=0; while(!push(e)){ fulls++; if(++t%4096==0) sched_yield(); else _mm_pause();} }});
  pin(c0); while(ready.load()<1) _mm_pause();
  auto t0=std::chrono::steady_clock::now(); ready++;
  for(uint64_t s=0;s<N;s++){ uint64_t e; unsigned t=0; while(!pop(e)){ empties++; if(++t%4096==0) sched_yield(); else _mm_pause();} if(e!=s) abort(); }
  auto t1=std::chrono::steady_clock::now(); p.join();
  return {N/std::chrono::duration<double>(t1-t0).count()/1e6,(double)empties/N,(double)fulls/N};
}
int main(int argc,char**argv){
  int c0=atoi(argv[1]),c1=atoi(argv[2]); int cap=atoi(argv[3]); int reps=atoi(argv[4]); if(argc>5) N=atoll(argv[5]);
  for(int r=0;r<reps;r++){
    TARN_ring_queue_head*q=TARN_ring_queue_born(); int z=0,one=1;
    TARN_ring_queue_set_opt(q,RQO_THREAD_SAFE,&z,4);TARN_ring_queue_set_opt(q,RQO_MULTI_THREAD_LOCK_FREE,&one,4);
    TARN_ring_queue_set_opt(q,RQO_MAX_ELEMENT_NUM,&cap,4); TARN_ring_queue_mature(q);
    Stat a=run([&](uint64_t&e){return TARN_ring_queue_try_join(q,&e,8)==0;},[&](uint64_t&e){int l=8;return TARN_ring_queue_try_get(q,&e,&l)==0;},c0,c1);
    TARN_ring_queue_destroy(q,nullptr,nullptr);
    moodycamel::ReaderWriterQueue<uint64_t> m(cap);
    Stat b=run([&](uint64_t&e){return m.try_enqueue(e);},[&](uint64_t&e){return m.try_dequeue(e);},c0,c1);
    printf("ours %6.1f M/s empty/el %.2f full/el %.2f | mc %6.1f M/s empty %.2f full %.2f | ratio %.2f\n",a.rate,a.empty,a.full,b.rate,b.empty,b.full,a.rate/b.rate);
  }
}
