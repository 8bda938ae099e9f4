// A responder process confines itself once it is set up (its socket, epoll
// and signalfd taken): no new privileges, no file system where the kernel
// offers Landlock, and a seccomp filter that lets through only the calls its
// loop makes and kills the whole process on any other. A bug in the parser
// of untrusted bytes can then do nothing but what the loop already does.
#ifndef SUMORA_FASTCGI_CONFINE_H
#define SUMORA_FASTCGI_CONFINE_H

#include "fastcgi_kernel.h"

#include <stddef.h>

enum FcgiConfineRole {
    // A process serving connections: the single responder, or a worker.
    FCGI_CONFINE_WORKER,
    // The parent that starts and watches the workers. A worker inherits its
    // parent's filter and can only narrow it, so this set is the parent's
    // own calls together with those a worker makes until it has installed
    // its own filter, and those of its loop.
    FCGI_CONFINE_SUPERVISOR,
};

// The longest filter fcgi_build_filter makes.
enum { FCGI_FILTER_MAX = 96 };

// Writes the filter of `role` for the architecture this was built for into
// `program` (FCGI_FILTER_MAX instructions of room): the architecture checked
// first, then each allowed call, then death. Gives the instructions written,
// or 0 where no filter is known for the architecture.
size_t fcgi_build_filter(FcgiConfineRole role, FcgiSockFilter program[FCGI_FILTER_MAX]);

// What fcgi_confine managed, and where it stopped.
struct FcgiConfinement {
    bool filtered;        // the seccomp filter is installed
    bool files_given_up;  // Landlock denies every file-system access
    const char *failed;   // the step that failed ("no_new_privs", "seccomp filter", ...), or nullptr
    int error;            // its errno
};

// Gives up every file-system access through Landlock, where the kernel
// offers it; false when it does not, or refused.
bool fcgi_give_up_files(int *error);

// Sets no-new-privileges, gives up the file system where it can, and
// installs the filter of `role`. Irreversible, for this process and every
// process it starts from now on.
FcgiConfinement fcgi_confine(FcgiConfineRole role);

// Says on standard error, at warning priority, what could not be confined
// (under qemu-user, say, which refuses seccomp filters); nothing when the
// filter is in place.
void fcgi_report_confinement(const FcgiConfinement *confinement);

#endif
