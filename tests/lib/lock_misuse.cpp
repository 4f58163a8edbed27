// Compiled, never run, by the lock annotation checks of tests/lib: as it
// stands it uses its locks rightly and must compile under clang's
// -Wthread-safety -Werror; each fault below, switched on with -D, breaks one
// rule and must stop the build.
#include <vector>

#include "lib/mutex.h"
#ifdef DEFERRED_SUSPEND_UNLOCKED
#include "api/runtime_state.h"
#endif

namespace {

class COUNTER {
  public:
    void add() {
        MUTEX_LOCK hold(mutex_);
        bump();
#ifdef TOUCH_AFTER_UNLOCK
        hold.unlock();
        count_++;
#endif
#ifdef LOCK_TWICE
        MUTEX_LOCK again(mutex_);
#endif
    }

    // The lock given back early, the value read while it was held.
    int read() {
        MUTEX_LOCK hold(mutex_);
        int n = count_;
        hold.unlock();
        return n;
    }

    void note(int n) {
        MUTEX_LOCK hold(mutex_);
        seen_->push_back(n);
    }

    void reset() {
#ifdef WRITE_UNLOCKED
        count_ = 0;
#endif
#ifdef CALL_UNLOCKED
        bump();
#endif
#ifdef POINTEE_UNLOCKED
        seen_->clear();
#endif
    }

#ifdef READ_UNLOCKED
    int peek() {
        return count_;
    }
#endif

  private:
    void bump() REQUIRES(mutex_) {
        count_++;
    }

    MUTEX mutex_;
    int count_ GUARDED_BY(mutex_) = 0;
    std::vector<int>* const seen_ PT_GUARDED_BY(mutex_) = new std::vector<int>;
};

}  // namespace

int main() {
    COUNTER c;
    c.add();
    c.note(c.read());
    c.reset();
#ifdef DEFERRED_SUSPEND_UNLOCKED
    runtime_state.deferred_suspend = true;
#endif
    return 0;
}
