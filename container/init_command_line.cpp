// init's command line: the stop bound, then each server's options and
// program, servers parted by "--".
#include <stdio.h>
#include <string.h>

#include "init_read.h"
#include "init_servers.h"

int usage()
{
    fprintf(stderr,
            "usage: init [--stop-timeout SECONDS] [--listen HOST:PORT] [--per-cpu] [--env-cpus NAME]"
            " [--env-share NAME=TOTAL] PROGRAM ARG... [-- [OPTION...] PROGRAM ARG...]..."
            " (at most %d servers of %d arguments)\n",
            MAX_SERVERS, MAX_ARGS);
    return 2;
}

// An environment variable's name: letters, digits and '_', not too long.
static bool valid_name(const char *name, size_t length)
{
    if (length == 0 || length > (size_t)MAX_NAME)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

// Takes one of a server's options at argv[*i]; false when it is none or its
// value is wrong (the caller tells which by what follows).
static bool server_option(int argc, char **argv, int *i, Server *server, bool *bad)
{
    const char *option = argv[*i];
    const bool takes_value = strcmp(option, "--listen") == 0 || strcmp(option, "--env-cpus") == 0 ||
                             strcmp(option, "--env-share") == 0;
    if (strcmp(option, "--per-cpu") == 0) {
        server->per_cpu = true;
        return true;
    }
    if (!takes_value)
        return false;
    if (*i + 1 >= argc) {
        *bad = true;
        return false;
    }
    const char *value = argv[++*i];
    if (strcmp(option, "--listen") == 0) {
        server->listen = value;
    } else if (strcmp(option, "--env-cpus") == 0) {
        if (!valid_name(value, strlen(value)))
            *bad = true;
        server->env_cpus = value;
    } else {
        const char *equals = strchr(value, '=');
        if (equals == nullptr || !valid_name(value, (size_t)(equals - value)) ||
            (server->share_total = number(equals + 1, 1, 1000000)) < 0)
            *bad = true;
        server->env_share = value;
    }
    return !*bad;
}

bool parse_command_line(int argc, char **argv, long *stop_timeout, Server *servers, int *count)
{
    *count = 0;
    int i = 1;
    if (i < argc && strcmp(argv[i], "--stop-timeout") == 0) {
        if (i + 1 >= argc || (*stop_timeout = number(argv[i + 1], 1, MAX_STOP_TIMEOUT)) < 0)
            return false;
        i += 2;
    }
    int args = 0;
    for (; i <= argc; ++i) {
        const bool end = i == argc || strcmp(argv[i], "--") == 0;
        if (end) {
            if (args == 0 || *count == MAX_SERVERS)
                return false;
            servers[*count].argv[args] = nullptr;
            ++*count;
            args = 0;
            continue;
        }
        if (*count == MAX_SERVERS)
            return false;
        if (args == 0 && strncmp(argv[i], "--", 2) == 0) {
            bool bad = false;
            if (server_option(argc, argv, &i, &servers[*count], &bad))
                continue;
            return false;  // a wrong value, or an option init does not know
        }
        if (args == MAX_ARGS)
            return false;
        servers[*count].argv[args++] = argv[i];
    }
    return true;
}
