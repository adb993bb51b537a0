// Threads over pthreads, with the stack size in the thread's attributes.
#include <pthread.h>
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

// The deepest path on a small-stack thread is a name lookup in the system
// resolver: getaddrinfo() through glibc's NSS with "files dns", and
// res_nquery() after res_ninit() reading resolv.conf, with this program's
// frames around them. bench/thread_stack_bench measures it at about
// 20 KiB (AddressSanitizer builds a little more); 256 KiB leaves a margin
// of more than ten times that for NSS modules that are not measured there
// (mdns, sss, ldap, systemd's resolve) and for the sanitizers.
//
// ThreadSanitizer keeps state of its own on a stack that the program
// supplies and refuses one below about 900 KiB; its builds get 1 MiB.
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

// glibc gives a thread that finds every arena busy an arena of its own, up
// to eight per core, and each reserves 64 MiB of address space: with
// hundreds of threads that is gigabytes. The threads here allocate little
// and seldom at the same moment; a few arenas serve them.
constexpr int kMallocArenas = 4;

void CapMallocArenasOnce() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_ARENA_MAX, kMallocArenas); });
#endif
}

// Stacks for small-stack threads, each kept for the next thread once its
// own has ended. glibc would map every stack anew and, when its thread
// ends, hand the stack's pages back or unmap it; in a process whose other
// threads run on other cores each of those calls interrupts them all to
// flush their address translations, and hundreds of threads that start and
// end together then cost more than their work. A stack has a guard page
// below it, as glibc's have. Stacks are never unmapped.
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
  // Only once the thread on it has ended (joined).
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

struct Started {
  pthread_t id{};
  void* stack = nullptr;  // from the pool, or nullptr for the default stack
};

// Starts the thread; the error's text is the system's reason.
Result<Started> StartPthread(ThreadStack stack, std::function<void()> fn, bool detached) {
  CapMallocArenasOnce();
  Started started;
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
  return started;
}

}  // namespace

std::size_t SmallThreadStackBytes() { return kSmallStackBytes; }

struct Thread::Handle {
  Started thread;
};

Result<Thread> Thread::Start(ThreadStack stack, std::function<void()> fn) {
  auto started = StartPthread(stack, std::move(fn), false);
  if (!started) return Fail(std::move(started.error()));
  return Thread(std::make_unique<Handle>(Handle{*started}));
}

Thread::Thread(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept {
  Join();
  handle_ = std::move(other.handle_);
  return *this;
}
Thread::~Thread() { Join(); }

void Thread::Join() {
  if (!handle_) return;
  pthread_join(handle_->thread.id, nullptr);
  // The thread has ended: nothing runs on its stack any more.
  if (handle_->thread.stack != nullptr) Stacks().Give(handle_->thread.stack);
  handle_.reset();
}

// A detached thread's stack is never given back: nobody knows when it ends.
Status StartDetachedThread(ThreadStack stack, std::function<void()> fn) {
  auto started = StartPthread(stack, std::move(fn), true);
  if (!started) return Fail(std::move(started.error()));
  return {};
}

}  // namespace quillon
