// Hits of 2^LG 8-byte keys in a table without locking and in std::unordered_map
// (WHICH: 1 ours alone, 2 std alone, 3 both built side by side); ns per hit.
//   g++ -O2 -std=c++20 -Iinclude htable_hit_probe.cpp -Lbuild -lTARN_htable
//   ./a.out LG RUNS WHICH
#include "TARN_htable.h"
#include <unordered_map>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <vector>
static inline uint64_t mix64(uint64_t x){x+=0x9E3779B97F4A7C15ull;x=(x^(x>>30))*0xBF58476D1CE4E5B9ull;x=(x^(x>>27))*0x94D049BB133111EBull;return x^(x>>31);}
struct H{size_t operator()(uint64_t k)const{return mix64(k);}};
double now(){return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();}
int main(int argc,char**argv){
  int lg=atoi(argv[1]); uint64_t n=1ull<<lg; int reps=argc>2?atoi(argv[2]):3; int which=argc>3?atoi(argv[3]):3;
  TARN_htable_create_args a{}; a.thread_safe=0; a.hash_slot_size=n;
  auto*t=TARN_htable_create(&a,sizeof a); TARN_htable_print_crtl(t,0);
  std::unordered_map<uint64_t,void*,H> m; m.reserve(n);
  for(uint64_t i=0;i<n;i++){uint64_t k=mix64(i); if(which&1)TARN_htable_add(t,&k,8,(void*)(i*2+1)); if(which&2)m.emplace(k,(void*)(i*2+1));}
  auto order=[&](uint64_t i){return (i*0x9E3779B1u)&(n-1);};
  for(int r=0;r<reps;r++){
    uint64_t ok=0; double t0=now();
    for(uint64_t i=0;i<n;i++){uint64_t k=mix64(order(i)); ok+=TARN_htable_search(t,&k,8)!=nullptr;}
    double t1=now();
    for(uint64_t i=0;i<n;i++){uint64_t k=mix64(order(i)); ok+=m.find(k)!=m.end();}
    double t2=now();
    printf("n=2^%d ours %.1f ns std %.1f ns ratio %.2f ok=%llu\n",lg,(t1-t0)/n*1e9,(t2-t1)/n*1e9,(t2-t1)/(t1-t0),(unsigned long long)ok);
  }
}
