/* What a seccomp filter would cost a CGI program, a process per request:
 * this probe sets no-new-privileges and installs a filter of INSTRUCTIONS
 * instructions (0: none at all), writes nothing and exits. The filter is as
 * long as the responders' are (21 for a worker, 38 for the supervisor on
 * x86_64: fcgi_build_filter's 7 fixed instructions, the architecture's and
 * the verdicts, around one comparison per allowed call) and, like theirs, a
 * chain of comparisons, here one that no call matches before "allow".
 * bench/filter_cost.sh times it against the same probe without a filter and
 * against sumbare_query itself. Built static on musl, as the programs are. */
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <unistd.h>

#ifndef INSTRUCTIONS
#define INSTRUCTIONS 0
#endif

int main(void)
{
#if INSTRUCTIONS > 0
    struct sock_filter program[INSTRUCTIONS];
    int at = 0;
    /* A chain of comparisons no call matches, then "allow": every call
     * runs the whole program, as a call near the end of the list would. */
    while (at < INSTRUCTIONS - 1) {
        program[at].code = BPF_JMP | BPF_JEQ | BPF_K;
        program[at].jt = 0;
        program[at].jf = 0;
        program[at].k = 0xffffffffu;
        at++;
    }
    program[at].code = BPF_RET | BPF_K;
    program[at].jt = program[at].jf = 0;
    program[at].k = SECCOMP_RET_ALLOW;
    struct sock_fprog filter = {INSTRUCTIONS, program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0)
        return 1;
#endif
    return 0;
}
