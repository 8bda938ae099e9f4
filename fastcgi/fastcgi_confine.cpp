#include "fastcgi_confine.h"

#include "fastcgi_system.h"

#include <errno.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define SUMORA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SUMORA_SANITIZED 1
#endif
#endif
#ifndef SUMORA_SANITIZED
#define SUMORA_SANITIZED 0
#endif

namespace {

#if defined(__x86_64__)
const uint32_t NATIVE_ARCH = FCGI_AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
const uint32_t NATIVE_ARCH = FCGI_AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARM_EABI__) && !defined(__ARMEB__)
const uint32_t NATIVE_ARCH = FCGI_AUDIT_ARCH_ARM;
#else
const uint32_t NATIVE_ARCH = 0; // no filter is known here
#endif

// What a serving loop calls once it is set up: reading and writing its
// connections, accepting, waiting, the clock, its log line, the end. The C
// libraries reach the same work through different calls on different
// architectures (epoll_wait or epoll_pwait, the 64-bit clock on arm), so
// each one that exists here is allowed.
const long LOOP_CALLS[] = {
    SYS_read, SYS_write, SYS_close, SYS_sendto, SYS_recvfrom, SYS_accept4, SYS_shutdown, SYS_ioctl,
    SYS_epoll_ctl, SYS_epoll_pwait,
#ifdef SYS_epoll_wait
    SYS_epoll_wait,
#endif
#ifdef SYS_clock_gettime
    SYS_clock_gettime,
#endif
#ifdef SYS_clock_gettime32
    SYS_clock_gettime32, // musl's name on 32-bit arm
#endif
    SYS_getrusage, // the process's own CPU time and largest size, for the status
#ifdef SYS_clock_gettime64
    SYS_clock_gettime64,
#endif
    SYS_exit_group, SYS_exit,
#if SUMORA_SANITIZED
    // A sanitizer build's runtime, at work and at exit: its own memory and
    // its signal stack.
    SYS_sigaltstack, SYS_mmap, SYS_munmap, SYS_madvise, SYS_mprotect, SYS_getpid, SYS_gettid, SYS_futex,
    SYS_sched_yield, SYS_rt_sigaction, SYS_rt_sigprocmask,
#endif
};

// What the parent calls besides: waiting on its signals and its workers,
// starting and stopping them; and what a worker it starts calls before its
// own filter is in place (the C library's side of fork, its setup, the
// confinement itself).
const long SUPERVISOR_CALLS[] = {
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll,
#ifdef SYS_ppoll_time64
    SYS_ppoll_time64,
#endif
    SYS_wait4, SYS_kill,
#ifdef SYS_fork
    SYS_fork,
#endif
    SYS_clone, SYS_rt_sigprocmask, SYS_set_tid_address, SYS_set_robust_list, SYS_getpid, SYS_getppid,
    SYS_gettid, SYS_prctl, SYS_epoll_create1, SYS_signalfd4, SYS_landlock_create_ruleset,
    SYS_landlock_restrict_self,
};

const size_t LOOP_CALL_COUNT = sizeof LOOP_CALLS / sizeof LOOP_CALLS[0];
const size_t SUPERVISOR_CALL_COUNT = sizeof SUPERVISOR_CALLS / sizeof SUPERVISOR_CALLS[0];
// The checks around the calls: the architecture (load, compare, kill), the
// number (load, the x32 bit on x86_64), and the two verdicts at the end.
static_assert(6 + LOOP_CALL_COUNT + SUPERVISOR_CALL_COUNT <= FCGI_FILTER_MAX, "the filter fits its room");
static_assert(LOOP_CALL_COUNT + SUPERVISOR_CALL_COUNT < 250, "every jump fits in 8 bits");

FcgiSockFilter statement(uint16_t code, uint32_t k)
{
    return FcgiSockFilter{code, 0, 0, k};
}

FcgiSockFilter jump(uint16_t code, uint32_t k, size_t if_true, size_t if_false)
{
    return FcgiSockFilter{code, (uint8_t)if_true, (uint8_t)if_false, k};
}

} // namespace

size_t fcgi_build_filter(FcgiConfineRole role, FcgiSockFilter program[FCGI_FILTER_MAX])
{
    if (NATIVE_ARCH == 0)
        return 0;
    const size_t calls = LOOP_CALL_COUNT + (role == FCGI_CONFINE_SUPERVISOR ? SUPERVISOR_CALL_COUNT : 0);
    size_t at = 0;
    program[at++] = statement(FCGI_BPF_LD | FCGI_BPF_W | FCGI_BPF_ABS, FCGI_SECCOMP_DATA_ARCH);
    program[at++] = jump(FCGI_BPF_JMP | FCGI_BPF_JEQ | FCGI_BPF_K, NATIVE_ARCH, 1, 0);
    program[at++] = statement(FCGI_BPF_RET | FCGI_BPF_K, FCGI_SECCOMP_RET_KILL_PROCESS);
    program[at++] = statement(FCGI_BPF_LD | FCGI_BPF_W | FCGI_BPF_ABS, FCGI_SECCOMP_DATA_NR);
    // `kill` is where the death verdict will stand: after the calls.
    const size_t kill = at + (NATIVE_ARCH == FCGI_AUDIT_ARCH_X86_64 ? 1 : 0) + calls;
    if (NATIVE_ARCH == FCGI_AUDIT_ARCH_X86_64) {
        program[at] = jump(FCGI_BPF_JMP | FCGI_BPF_JGE | FCGI_BPF_K, FCGI_X32_SYSCALL_BIT, kill - at - 1, 0);
        at++;
    }
    const size_t allow = kill + 1;
    for (size_t i = 0; i < calls; i++) {
        const long call = i < LOOP_CALL_COUNT ? LOOP_CALLS[i] : SUPERVISOR_CALLS[i - LOOP_CALL_COUNT];
        program[at] = jump(FCGI_BPF_JMP | FCGI_BPF_JEQ | FCGI_BPF_K, (uint32_t)call, allow - at - 1, 0);
        at++;
    }
    program[at++] = statement(FCGI_BPF_RET | FCGI_BPF_K, FCGI_SECCOMP_RET_KILL_PROCESS);
    program[at++] = statement(FCGI_BPF_RET | FCGI_BPF_K, FCGI_SECCOMP_RET_ALLOW);
    return at;
}

bool fcgi_give_up_files(int *error)
{
    *error = 0;
    const long version = syscall(SYS_landlock_create_ruleset, nullptr, 0, FCGI_LANDLOCK_CREATE_RULESET_VERSION);
    if (version < 1) {
        *error = errno; // ENOSYS or EOPNOTSUPP: no Landlock here
        return false;
    }
    // Every right the kernel's version knows: a right left out would stay
    // allowed, one it does not know makes the ruleset invalid.
    FcgiLandlockRulesetAttr ruleset;
    ruleset.handled_access_fs = (FCGI_LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
    if (version >= 2)
        ruleset.handled_access_fs |= FCGI_LANDLOCK_ACCESS_FS_REFER;
    if (version >= 3)
        ruleset.handled_access_fs |= FCGI_LANDLOCK_ACCESS_FS_TRUNCATE;
    if (version >= 5)
        ruleset.handled_access_fs |= FCGI_LANDLOCK_ACCESS_FS_IOCTL_DEV;
    // No rule is added: nothing of the file system stays reachable.
    const long ruleset_fd = syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0);
    if (ruleset_fd < 0) {
        *error = errno;
        return false;
    }
    const long restricted = syscall(SYS_landlock_restrict_self, ruleset_fd, 0);
    *error = restricted == 0 ? 0 : errno;
    close((int)ruleset_fd);
    return restricted == 0;
}

FcgiConfinement fcgi_confine(FcgiConfineRole role)
{
    FcgiConfinement result = {false, false, nullptr, 0};
    if (prctl(FCGI_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        result.failed = "no_new_privs";
        result.error = errno;
        return result;
    }
    int landlock_error = 0;
    result.files_given_up = fcgi_give_up_files(&landlock_error);

    FcgiSockFilter program[FCGI_FILTER_MAX];
    const size_t length = fcgi_build_filter(role, program);
    if (length == 0) {
        result.failed = "seccomp filter (none for this architecture)";
        result.error = ENOSYS;
        return result;
    }
    FcgiSockProgram filter = {(unsigned short)length, program};
    if (prctl(FCGI_PR_SET_SECCOMP, FCGI_SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
        result.failed = "seccomp filter";
        result.error = errno;
        return result;
    }
    result.filtered = true;
    return result;
}

void fcgi_report_confinement(const FcgiConfinement *confinement)
{
    if (confinement->filtered)
        return;
    FCGI_LOGF(FCGI_LOG_WARNING, "cannot confine the responder (%s: %s); it serves unconfined", confinement->failed,
              strerror(confinement->error));
}
