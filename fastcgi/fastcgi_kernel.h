// The kernel's interfaces for confining a process that the C library's
// headers do not carry (musl has no linux/ headers): seccomp's filter
// program and its data, the BPF instructions it is made of, the audit
// architecture numbers, and Landlock's ruleset. Every value here is the
// kernel's own; tests/fastcgi/confine_test.cpp checks each against the
// kernel headers of the machine that builds the tests.
#ifndef SUMORA_FASTCGI_KERNEL_H
#define SUMORA_FASTCGI_KERNEL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>

// One classic BPF instruction, and a program of them (linux/filter.h).
struct FcgiSockFilter {
    uint16_t code;
    uint8_t jt;
    uint8_t jf;
    uint32_t k;
};

struct FcgiSockProgram {
    unsigned short len;
    struct FcgiSockFilter *filter;
};

enum : uint16_t {
    FCGI_BPF_LD = 0x00,
    FCGI_BPF_JMP = 0x05,
    FCGI_BPF_RET = 0x06,
    FCGI_BPF_W = 0x00,
    FCGI_BPF_ABS = 0x20,
    FCGI_BPF_JEQ = 0x10,
    FCGI_BPF_JGE = 0x30,
    FCGI_BPF_K = 0x00,
};

// What a seccomp filter sees of a call (struct seccomp_data): the call's
// number and the architecture it was made for.
enum : uint32_t {
    FCGI_SECCOMP_DATA_NR = 0,
    FCGI_SECCOMP_DATA_ARCH = 4,
};

enum : unsigned long {
    FCGI_SECCOMP_MODE_FILTER = 2,
};

// A filter's verdicts (linux/seccomp.h).
enum : uint32_t {
    FCGI_SECCOMP_RET_KILL_PROCESS = 0x80000000u,
    FCGI_SECCOMP_RET_ALLOW = 0x7fff0000u,
};

// The audit architecture numbers (linux/audit.h): the machine, with the
// 64-bit and little-endian flags.
enum : uint32_t {
    FCGI_AUDIT_ARCH_X86_64 = 0xc000003eu,
    FCGI_AUDIT_ARCH_AARCH64 = 0xc00000b7u,
    FCGI_AUDIT_ARCH_ARM = 0x40000028u,
};

// x86_64 takes the calls of its x32 ABI, under the same audit architecture,
// with this bit set in the number: a filter refuses them by that bit.
enum : uint32_t { FCGI_X32_SYSCALL_BIT = 0x40000000u };

// prctl(2) options (linux/prctl.h; musl has them, glibc too).
enum {
    FCGI_PR_SET_NO_NEW_PRIVS = 38,
    FCGI_PR_SET_SECCOMP = 22,
};

// Landlock (linux/landlock.h): the ruleset's first field, the flag that asks
// for the ABI version, and the file-system rights of each version.
struct FcgiLandlockRulesetAttr {
    uint64_t handled_access_fs;
};

enum : uint32_t { FCGI_LANDLOCK_CREATE_RULESET_VERSION = 1u << 0 };

enum : uint64_t {
    FCGI_LANDLOCK_ACCESS_FS_EXECUTE = 1ull << 0,
    FCGI_LANDLOCK_ACCESS_FS_MAKE_SYM = 1ull << 12, // the last right of version 1
    FCGI_LANDLOCK_ACCESS_FS_REFER = 1ull << 13,    // version 2
    FCGI_LANDLOCK_ACCESS_FS_TRUNCATE = 1ull << 14, // version 3
    FCGI_LANDLOCK_ACCESS_FS_IOCTL_DEV = 1ull << 15, // version 5
};

// The calls' numbers, which every architecture shares from 424 on; musl
// names them from 1.2.3.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

#endif
