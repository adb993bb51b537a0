// Threads over pthreads; small-stack threads run on stacks of a pool.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "os/thread.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace quillon {
namespace {

// The deepest small-stack path, a name lookup through glibc's NSS, takes
// about 20 KiB (bench/thread_stack_bench); 256 KiB leaves room for NSS
// modules not measured there. ThreadSanitizer refuses a stack below about
// 900 KiB.
#if defined(__SANITIZE_THREAD__)
#define QUILLON_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILLON_THREAD_SANITIZER 1
#endif
#endif
#ifdef QUILLON_THREAD_SANITIZER
constexpr std::size_t kSmallStackBytes = 1024 * 1024;
#else
constexpr std::size_t kSmallStackBytes = 256 * 1024;
#endif

// glibc would give hundreds of threads up to eight arenas per core, each
// reserving 64 MiB; these threads allocate little, and a few arenas serve.
constexpr int kMallocArenas = 4;

void CapMallocArenasOnce() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_ARENA_MAX, kMallocArenas); });
#endif
}

// Stacks kept for the next thread once their own has been joined, each with
// a guard page below it, and never unmapped: glibc would map each stack
// anew and hand its pages back when its thread ends, and each such call
// interrupts the other cores to flush their TLBs, which with hundreds of
// threads costs more than their work.
class StackPool {
 public:
  // The lowest usable address of a stack of kSmallStackBytes, or nullptr.
  void* Take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        void* stack = free_.back();
        free_.pop_back();
        return stack;
      }
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* block = mmap(nullptr, page + kSmallStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    if (mprotect(block, page, PROT_NONE) != 0) {
      munmap(block, page + kSmallStackBytes);
      return nullptr;
    }
    return static_cast<char*>(block) + page;
  }
  // Only once the thread on it has been joined.
  void Give(void* stack) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(stack);
  }

 private:
  std::mutex mutex_;
  std::vector<void*> free_;  // guarded by mutex_
};

StackPool& Stacks() {
  // Never destroyed: threads may run on its stacks until the process ends.
  static StackPool* const pool = new StackPool;
  return *pool;
}

void* Entry(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

std::size_t SmallThreadStackBytes() { return kSmallStackBytes; }

struct Thread::Handle {
  pthread_t id{};
  void* stack = nullptr;  // from the pool, or nullptr for the default stack
};

void Thread::Joiner::operator()(Handle* handle) const noexcept {
  pthread_join(handle->id, nullptr);
  if (handle->stack != nullptr) Stacks().Give(handle->stack);
  delete handle;
}

// A detached thread's stack is never given back: nobody knows when it ends.
Result<Thread::OwnedHandle> Thread::Launch(ThreadStack stack, std::function<void()> fn, bool detached) {
  CapMallocArenasOnce();
  Handle started;
  if (stack == ThreadStack::kSmall) {
    started.stack = Stacks().Take();
    if (started.stack == nullptr) return Fail(std::strerror(EAGAIN));
  }
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0 && started.stack != nullptr) rc = pthread_attr_setstack(&attr, started.stack, kSmallStackBytes);
  if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  if (rc == 0) rc = pthread_create(&started.id, &attr, Entry, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    if (started.stack != nullptr) Stacks().Give(started.stack);
    return Fail(std::strerror(rc));
  }
  (void)owned.release();  // the thread owns it now
  if (detached) return OwnedHandle();
  return OwnedHandle(new Handle(started));
}

int CurrentProcessor() {
#ifdef __linux__
  return sched_getcpu();
#else
  return -1;
#endif
}

bool StayOnProcessor(int processor) {
#ifdef __linux__
  if (processor < 0) return false;
  const std::size_t count = static_cast<std::size_t>(processor) + 1;
  cpu_set_t* set = CPU_ALLOC(count);
  if (set == nullptr) return false;
  const std::size_t size = CPU_ALLOC_SIZE(count);
  CPU_ZERO_S(size, set);
  CPU_SET_S(static_cast<std::size_t>(processor), size, set);
  const bool ok = sched_setaffinity(0, size, set) == 0;
  CPU_FREE(set);
  return ok;
#else
  (void)processor;
  return false;
#endif
}

}  // namespace quillon
