// A responder's confinement, tried in forked children: the filters let the
// loop's calls through and kill the process on any other, Landlock takes
// the file system away, and every constant the responder defines for itself
// (musl has no kernel headers) is the kernel's own.
#include "fastcgi_confine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks the confinement in three ways: its constants and struct layouts against the kernel
// headers, the filter programs as plain data, and the real effect on a process. A seccomp filter
// or Landlock restriction cannot be lifted once applied, so each such trial runs in its own forked
// child and the test process stays unconfined. The child reports over a pipe and through its exit
// status, which the parent turns into a result or a skip where the kernel lacks the feature.
TEST(FastCGIConfine, ConstantsAreTheKernels)
{
    EXPECT_EQ(sizeof(FcgiSockFilter), sizeof(sock_filter));
    // Equal sizes would not reveal shifted or swapped fields, and the kernel reads these structs
    // by offset: jf must sit at byte 3 and k at byte 4.
    EXPECT_EQ(offsetof(FcgiSockFilter, k), offsetof(sock_filter, k));
    EXPECT_EQ(offsetof(FcgiSockFilter, jf), offsetof(sock_filter, jf));
    EXPECT_EQ(sizeof(FcgiSockProgram), sizeof(sock_fprog));
    // The pointer follows a 16-bit length, so its offset depends on padding: 8 on a 64-bit build,
    // 4 on a 32-bit one.
    EXPECT_EQ(offsetof(FcgiSockProgram, filter), offsetof(sock_fprog, filter));
    EXPECT_EQ(FCGI_BPF_LD, BPF_LD);
    EXPECT_EQ(FCGI_BPF_JMP, BPF_JMP);
    EXPECT_EQ(FCGI_BPF_RET, BPF_RET);
    EXPECT_EQ(FCGI_BPF_W, BPF_W);
    EXPECT_EQ(FCGI_BPF_ABS, BPF_ABS);
    EXPECT_EQ(FCGI_BPF_JEQ, BPF_JEQ);
    EXPECT_EQ(FCGI_BPF_JGE, BPF_JGE);
    EXPECT_EQ(FCGI_BPF_K, BPF_K);
    EXPECT_EQ(FCGI_SECCOMP_DATA_NR, offsetof(seccomp_data, nr));
    EXPECT_EQ(FCGI_SECCOMP_DATA_ARCH, offsetof(seccomp_data, arch));
    EXPECT_EQ(FCGI_SECCOMP_MODE_FILTER, static_cast<unsigned long>(SECCOMP_MODE_FILTER));
    EXPECT_EQ(FCGI_SECCOMP_RET_KILL_PROCESS, SECCOMP_RET_KILL_PROCESS);
    EXPECT_EQ(FCGI_SECCOMP_RET_ALLOW, SECCOMP_RET_ALLOW);
    EXPECT_EQ(FCGI_AUDIT_ARCH_X86_64, AUDIT_ARCH_X86_64);
    EXPECT_EQ(FCGI_AUDIT_ARCH_AARCH64, AUDIT_ARCH_AARCH64);
    EXPECT_EQ(FCGI_AUDIT_ARCH_ARM, AUDIT_ARCH_ARM);
#ifdef __X32_SYSCALL_BIT
    // Only x86 headers define this bit, hence the guard.
    EXPECT_EQ(FCGI_X32_SYSCALL_BIT, __X32_SYSCALL_BIT);
#endif
    EXPECT_EQ(FCGI_PR_SET_NO_NEW_PRIVS, PR_SET_NO_NEW_PRIVS);
    EXPECT_EQ(FCGI_PR_SET_SECCOMP, PR_SET_SECCOMP);
    EXPECT_EQ(offsetof(FcgiLandlockRulesetAttr, handled_access_fs), offsetof(landlock_ruleset_attr, handled_access_fs));
    EXPECT_EQ(FCGI_LANDLOCK_CREATE_RULESET_VERSION, LANDLOCK_CREATE_RULESET_VERSION);
    EXPECT_EQ(FCGI_LANDLOCK_ACCESS_FS_EXECUTE, LANDLOCK_ACCESS_FS_EXECUTE);
    EXPECT_EQ(FCGI_LANDLOCK_ACCESS_FS_MAKE_SYM, LANDLOCK_ACCESS_FS_MAKE_SYM);
    EXPECT_EQ(FCGI_LANDLOCK_ACCESS_FS_REFER, LANDLOCK_ACCESS_FS_REFER);
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
    // This right and the next joined Landlock after the ones above, so older kernel headers may
    // lack them.
    EXPECT_EQ(FCGI_LANDLOCK_ACCESS_FS_TRUNCATE, LANDLOCK_ACCESS_FS_TRUNCATE);
#endif
#ifdef LANDLOCK_ACCESS_FS_IOCTL_DEV
    EXPECT_EQ(FCGI_LANDLOCK_ACCESS_FS_IOCTL_DEV, LANDLOCK_ACCESS_FS_IOCTL_DEV);
#endif
    EXPECT_EQ(SYS_landlock_create_ruleset, __NR_landlock_create_ruleset);
    EXPECT_EQ(SYS_landlock_restrict_self, __NR_landlock_restrict_self);
}

// What a child that confined itself and then made one call came to.
enum class Outcome { EXITED_0, KILLED_BY_SIGSYS, CANNOT_CONFINE, OTHER };

// Forks a child that installs the filter of `role` and then runs `after`,
// which must end the child; reports how it ended, and the confinement's
// errno when it could not install the filter.
template <typename After> Outcome confined_child(FcgiConfineRole role, After after, int *error)
{
    // Carries the errno only when confinement fails; on success nothing is written, and the parent
    // tells the two apart by what read returns.
    int report[2];
    if (pipe(report) != 0)
        return Outcome::OTHER;
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        const FcgiConfinement confinement = fcgi_confine(role);
        if (!confinement.filtered) {
            const int why = confinement.error;
            (void)!write(report[1], &why, sizeof why);
            // _exit skips the test process's inherited exit handlers and unflushed output. The
            // parent acts on the report before it looks at the status.
            _exit(3);
        }
        after();
        // Reached whenever the filter let the calls of `after` through, even if they failed, so a
        // plain open error counts as EXITED_0 and not as a kill.
        _exit(0);
    }
    // The parent's copy of the write end must go, or the read below would wait forever for a child
    // that wrote nothing.
    close(report[1]);
    int status = 0;
    // Waiting before reading cannot deadlock, since one int fits in the pipe's buffer.
    waitpid(pid, &status, 0);
    *error = 0;
    const bool reported = read(report[0], error, sizeof *error) == static_cast<ssize_t>(sizeof *error);
    close(report[0]);
    if (reported)
        return Outcome::CANNOT_CONFINE;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
        return Outcome::KILLED_BY_SIGSYS;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return Outcome::EXITED_0;
    return Outcome::OTHER;
}

// qemu-user refuses seccomp filters (it would have to filter its own calls):
// there the responder runs unconfined, and says so.
#define SKIP_WHERE_NO_FILTER_CAN_BE_INSTALLED(outcome, error)                                                    \
    if ((outcome) == Outcome::CANNOT_CONFINE)                                                                   \
    GTEST_SKIP() << "a seccomp filter cannot be installed here (" << std::strerror(error)                      \
                 << "), as under qemu-user: the responder serves unconfined and says so at warning priority"

TEST(FastCGIConfine, FiltersAllowTheLoopsCallsAndKillOnAnyOther)
{
    const struct {
        const char *name;
        FcgiConfineRole role;
        // Lambdas without captures convert to this pointer type, so every row can carry its own
        // code.
        void (*after)();
        Outcome expected;
    } cases[] = {
        {"worker_writes_and_exits", FCGI_CONFINE_WORKER, [] { (void)!write(STDERR_FILENO, "", 0); }, Outcome::EXITED_0},
        {"worker_opens_a_file", FCGI_CONFINE_WORKER, [] { open("/dev/null", O_RDONLY); }, Outcome::KILLED_BY_SIGSYS},
        {"worker_asks_for_its_user", FCGI_CONFINE_WORKER, [] { syscall(SYS_getuid); }, Outcome::KILLED_BY_SIGSYS},
        {"worker_makes_a_socket", FCGI_CONFINE_WORKER, [] { syscall(SYS_socket, AF_INET, SOCK_STREAM, 0); },
         Outcome::KILLED_BY_SIGSYS},
        {"supervisor_waits_and_kills", FCGI_CONFINE_SUPERVISOR,
         [] {
             // The child has no children and signal 0 delivers nothing, so these calls have no
             // effect; only their passing the filter counts.
             syscall(SYS_wait4, -1, nullptr, WNOHANG, nullptr);
             syscall(SYS_kill, syscall(SYS_getpid), 0);
         },
         Outcome::EXITED_0},
        {"supervisor_runs_a_program", FCGI_CONFINE_SUPERVISOR,
         [] {
             const char *argv[] = {"/bin/true", nullptr};
             // Were exec allowed, /bin/true would exit with 0 and the row would come out as
             // EXITED_0.
             execv(argv[0], const_cast<char **>(argv));
         },
         Outcome::KILLED_BY_SIGSYS},
        {"supervisor_opens_a_file", FCGI_CONFINE_SUPERVISOR, [] { open("/dev/null", O_RDONLY); },
         Outcome::KILLED_BY_SIGSYS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int error = 0;
        const Outcome outcome = confined_child(c.role, c.after, &error);
        // Skipping returns from the whole test, so the first row that cannot be confined ends the
        // table.
        SKIP_WHERE_NO_FILTER_CAN_BE_INSTALLED(outcome, error);
        EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.expected));
    }
}

// Call numbers mean different things per architecture: 1 is write on x86-64 but exit on i386. The
// number can be judged only once the architecture is known.
TEST(FastCGIConfine, FilterChecksTheArchitectureFirst)
{
    FcgiSockFilter program[FCGI_FILTER_MAX];
    for (FcgiConfineRole role : {FCGI_CONFINE_WORKER, FCGI_CONFINE_SUPERVISOR}) {
        const size_t length = fcgi_build_filter(role, program);
        // Must stop the test here, because the indexes below rely on it: with 6 instructions the
        // closing pair is 4 and 5, clear of the opening three.
        ASSERT_GT(length, 5u);
        EXPECT_EQ(program[0].code, BPF_LD | BPF_W | BPF_ABS);
        EXPECT_EQ(program[0].k, offsetof(seccomp_data, arch));
        EXPECT_EQ(program[1].code, BPF_JMP | BPF_JEQ | BPF_K);
        EXPECT_EQ(program[2].code, BPF_RET | BPF_K);
        EXPECT_EQ(program[2].k, SECCOMP_RET_KILL_PROCESS);
        // As this instruction returns, the allow after it can be reached only by a jump.
        EXPECT_EQ(program[length - 2].k, SECCOMP_RET_KILL_PROCESS) << "anything not allowed dies";
        EXPECT_EQ(program[length - 1].k, SECCOMP_RET_ALLOW);
        for (size_t i = 0; i < length; i++)
            if ((program[i].code & 0x07) == BPF_JMP) {
                // BPF jumps count from the next instruction: in a program of 20, instruction 10
                // with jt 8 lands on 19, the last, while jt 9 would leave it.
                EXPECT_LT(i + 1 + program[i].jt, length) << "jump " << i << " leaves the program";
            }
    }
    // Both calls overwrite the same buffer, which is harmless as only the lengths are compared.
    EXPECT_GT(fcgi_build_filter(FCGI_CONFINE_SUPERVISOR, program), fcgi_build_filter(FCGI_CONFINE_WORKER, program));
}

TEST(FastCGIConfine, LandlockTakesTheFileSystemAway)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The first element is the errno of a refused confinement; the second is -1 for refused, 0
        // for a file that opened, else the errno of open.
        int result[2] = {0, 0};
        if (!fcgi_give_up_files(&result[0])) {
            result[1] = -1;
        } else {
            // This file is normally readable by every user, so a denial points to Landlock and not
            // to file permissions.
            const int fd = open("/etc/passwd", O_RDONLY);
            result[1] = fd >= 0 ? 0 : errno;
        }
        (void)!write(fds[1], result, sizeof result);
        _exit(0);
    }
    // Lets the read below see end of file, and the assertion fail, if the child dies before
    // reporting.
    close(fds[1]);
    int result[2] = {0, 0};
    ASSERT_EQ(read(fds[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    // ENOSYS means the kernel lacks the calls, EOPNOTSUPP that Landlock is disabled at boot. Any
    // other refusal fails the next assertion.
    if (result[1] == -1 && (result[0] == ENOSYS || result[0] == EOPNOTSUPP))
        GTEST_SKIP() << "this kernel offers no Landlock (" << std::strerror(result[0]) << ")";
    ASSERT_NE(result[1], -1) << "Landlock refused: " << std::strerror(result[0]);
    // Landlock denies with EACCES; a missing file would give ENOENT and fail here too.
    EXPECT_EQ(result[1], EACCES) << "a file could still be opened";
}

} // namespace
