// Continuations of the vudex stand-in: every request runs on a stack of
// its own, suspended while it waits and resumed by the main loop.

#include "vudex.h"
#include "vudex_impl.hpp"

#include <err.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define VUDEX_ASAN 1
#endif

using namespace vudex_impl;

namespace {

// Stacks kept for the next requests: mapping and unmapping one for every
// request under a flood costs more than the few pages each keeps.  The
// part of a stack a request uses is counted to its requester (cc_bytes).
const size_t max_free_stacks = 64;

void
start_switch(void **fake, const void *bottom, size_t size)
{
#ifdef VUDEX_ASAN
    __sanitizer_start_switch_fiber(fake, bottom, size);
#else
    (void)fake;
    (void)bottom;
    (void)size;
#endif
}

void
finish_switch(void *fake, const void **bottom, size_t *size)
{
#ifdef VUDEX_ASAN
    __sanitizer_finish_switch_fiber(fake, bottom, size);
#else
    (void)fake;
    (void)bottom;
    (void)size;
#endif
}

vudex_cc *starting_cc;

void
cc_entry()
{
    vudex_cc *cc = starting_cc;
    vudex_usermount *pu = cc->pu;
    finish_switch(nullptr, &pu->main_bottom, &pu->main_size);
    serve(cc);
    cc->finished = true;
    start_switch(nullptr, pu->main_bottom, pu->main_size);
    swapcontext(&cc->uc, &pu->main_uc);
    abort(); // never resumed
}

void
stack_put(vudex_usermount *pu, void *s)
{
#ifdef VUDEX_ASAN
    // The frames of the ended request never returned: clear their marks.
    long page = sysconf(_SC_PAGESIZE);
    __asan_unpoison_memory_region(static_cast<char *>(s) + page,
                                  stack_size - (size_t)page);
#endif
    if (pu->free_stacks.size() < max_free_stacks)
        pu->free_stacks.emplace_back(s, stack_size);
    else
        munmap(s, stack_size);
}

} // namespace

namespace vudex_impl {

// Suspends the running continuation; returns when the main loop resumes it.
void
cc_yield(vudex_cc *cc)
{
    vudex_usermount *pu = cc->pu;
    start_switch(&cc->asan_fake, pu->main_bottom, pu->main_size);
    swapcontext(&cc->uc, &pu->main_uc);
    finish_switch(cc->asan_fake, &pu->main_bottom, &pu->main_size);
}

void *
stack_get(vudex_usermount *pu)
{
    if (!pu->free_stacks.empty()) {
        void *s = pu->free_stacks.back().first;
        pu->free_stacks.pop_back();
        return s;
    }
    long page = sysconf(_SC_PAGESIZE);
    void *s = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (s == MAP_FAILED)
        return nullptr;
    // A guard page below the stack turns an overflow into a crash.
    mprotect(s, (size_t)page, PROT_NONE);
    return s;
}

void
cc_destroy(vudex_usermount *pu, vudex_cc *cc)
{
    if (cc->conn != nullptr)
        discharge(pu, cc->conn->peer_uid, cc->charge_bytes, cc->charge_slots);
    if (cc->stack != nullptr)
        stack_put(pu, cc->stack);
    delete cc;
}

// Runs a continuation until it suspends or ends (main loop only).
void
cc_resume(vudex_usermount *pu, vudex_cc *cc)
{
    if (!cc->started) {
        cc->started = true;
        if (getcontext(&cc->uc) == -1)
            err(1, "vudex: getcontext");
        cc->uc.uc_stack.ss_sp = cc->stack;
        cc->uc.uc_stack.ss_size = cc->stacksize;
        cc->uc.uc_link = nullptr;
        makecontext(&cc->uc, cc_entry, 0);
        starting_cc = cc;
    }
    pu->current = cc;
    void *fake = nullptr;
    start_switch(&fake, cc->stack, cc->stacksize);
    swapcontext(&pu->main_uc, &cc->uc);
    finish_switch(fake, nullptr, nullptr);
    pu->current = nullptr;
    if (cc->finished) {
        send_reply(pu, cc);
        pu->outstanding--;
        cc->conn->pending--;
        cc_destroy(pu, cc);
    }
}

} // namespace vudex_impl

// -------------------------------------------------------------------------
// Public interface

extern "C" struct vudex_cc *
vudex_cc_getcc(struct vudex_usermount *pu)
{
    return pu->current;
}

extern "C" void
vudex_setback(struct vudex_cc *cc, int what)
{
    if (cc != nullptr)
        cc->setback |= what;
}
