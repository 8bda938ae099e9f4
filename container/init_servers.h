// The servers init starts, as its command line names them (init.cpp says
// what each option means).
#pragma once

#include <sys/types.h>

static const int MAX_SERVERS = 8;
static const int MAX_ARGS = 31;
static const int MAX_CPUS = 16;
static const int MAX_NAME = 64;
static const long MAX_STOP_TIMEOUT = 86400;

struct Process {
    pid_t leader;        // also the process group's id
    bool leader_ended;   // reaped
    int status;          // the leader's wait status, once ended
    bool signalled;      // the stop signal was sent
    bool members_told;   // the members the leader left got SIGTERM
    bool gone;           // no process of the group is left
};

struct Server {
    const char *listen;      // HOST:PORT, or none
    const char *env_cpus;    // NAME, or none
    const char *env_share;   // NAME=TOTAL, or none
    long share_total;
    char *argv[MAX_ARGS + 1];
    int count;               // processes started
    Process processes[MAX_CPUS];
    bool per_cpu;
};

// Prints the usage line; gives the exit status for a wrong command line.
int usage();

// Splits argv at each "--" into the servers' options and command lines;
// false when a line is empty or too long, an option is wrong, or there are
// too many.
bool parse_command_line(int argc, char **argv, long *stop_timeout, Server *servers, int *count);
