// Kept pidfds live in slots of fixed chunks, chained and never freed while
// the library is loaded; a slot holds the pidfd plus one, 0 when free. Each
// pidfd belongs to exactly one owner at a time, a slot or the thread that
// took it out with an exchange, so threads calling at once never wait on or
// close a descriptor another one has released (and the system reused).
#include "startedprograms.h"

#include "allocation.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace quillet {

namespace {

struct Chunk {
    std::atomic<int> slots[64];
    std::atomic<Chunk *> next;
};

Chunk firstChunk;  // zero: every slot free

Result Store(int pidfd)
{
    for (Chunk *chunk = &firstChunk;;) {
        for (std::atomic<int> &slot : chunk->slots) {
            int free = 0;
            if (slot.load(std::memory_order_relaxed) == 0 &&
                slot.compare_exchange_strong(free, pidfd + 1, std::memory_order_acq_rel))
                return {};
        }
        Chunk *next = chunk->next.load(std::memory_order_acquire);
        if (!next) {
            auto *added = static_cast<Chunk *>(AllocateBlock(sizeof(Chunk)));
            if (!added)
                return SystemFailure("malloc", ENOMEM);
            for (std::atomic<int> &slot : added->slots)
                new (&slot) std::atomic<int>(0);
            new (&added->next) std::atomic<Chunk *>(nullptr);
            if (chunk->next.compare_exchange_strong(next, added, std::memory_order_acq_rel))
                next = added;
            else
                std::free(added);  // another thread added one: use that
        }
        chunk = next;
    }
}

// Reaps the program of `pidfd` if it has ended. True when the pidfd is done
// with: reaped now, or already reaped by a host that waits with __WALL.
bool Reaped(int pidfd)
{
    siginfo_t info{};
    for (;;) {
        if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | __WALL) == 0)
            return info.si_pid != 0;
        if (errno != EINTR)
            return errno == ECHILD;
    }
}

template <typename Visit>
void TakeEach(Visit visit)
{
    for (Chunk *chunk = &firstChunk; chunk; chunk = chunk->next.load(std::memory_order_acquire))
        for (std::atomic<int> &slot : chunk->slots)
            if (slot.load(std::memory_order_relaxed) != 0)
                if (const int taken = slot.exchange(0, std::memory_order_acq_rel))
                    visit(taken - 1);
}

// At unload: reap what has ended and let go of the rest. A program still
// running then stays the host's child; nothing can wait for it any more.
__attribute__((destructor)) void LetGoAtUnload()
{
    TakeEach([](int pidfd) {
        Reaped(pidfd);
        close(pidfd);
    });
    for (Chunk *chunk = firstChunk.next.exchange(nullptr); chunk;) {
        Chunk *next = chunk->next.load();
        std::free(chunk);
        chunk = next;
    }
}

}  // namespace

Result KeepStartedProgram(int pidfd)
{
    const Result result = Store(pidfd);
    if (!result.Ok())
        close(pidfd);
    return result;
}

void ReapEndedPrograms()
{
    TakeEach([](int pidfd) {
        if (Reaped(pidfd))
            close(pidfd);
        else
            (void)KeepStartedProgram(pidfd);  // only memory exhausted lets go of it
    });
}

}  // namespace quillet
