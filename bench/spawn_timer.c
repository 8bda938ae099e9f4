/* Times programs the way a web server runs a CGI: fork, exec with a small
 * CGI environment, wait. The programs take turns, round after round, so that
 * whatever else the machine does falls on all of them alike; each round's
 * time is divided by the first program's time in that same round. The order
 * within a round is shuffled, so that no program always follows the same one
 * (a heavy program leaves cold caches to whichever runs next).
 *
 *   spawn_timer ROUNDS BODY_FILE PROGRAM...
 * prints one line per program: name, median microseconds, median ratio to
 * the first program, and peak RSS in KiB.
 *
 * Peak RSS is read apart from the timing, from the program's own memory at
 * the moment it exits (VmHWM, under ptrace): the rusage figure of a forked
 * child also counts the forking parent's pages. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { MAX_PROGRAMS = 16, MAX_ROUNDS = 100000 };

static double now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *values, int count)
{
    qsort(values, (size_t)count, sizeof *values, by_value);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static char *cgi_env[] = {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=POST", "QUERY_STRING=a=3&b=4",
                          "CONTENT_LENGTH=16", "PATH=/usr/bin:/bin", NULL};

static void start_child(const char *program, int body_fd, int traced)
{
    char *argv[] = {(char *)program, NULL};
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(body_fd, 0);
    dup2(null_fd, 1);
    if (traced)
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    execve(program, argv, cgi_env);
    _exit(127);
}

static void expect_success(const char *program, int status)
{
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s did not exit with status 0\n", program);
        exit(1);
    }
}

static double run_once(const char *program, int body_fd)
{
    lseek(body_fd, 0, SEEK_SET);
    double start = now_us();
    pid_t pid = fork();
    if (pid == 0)
        start_child(program, body_fd, 0);
    int status;
    waitpid(pid, &status, 0);
    double elapsed = now_us() - start;
    expect_success(program, status);
    return elapsed;
}

static long peak_rss_kib(const char *program, int body_fd)
{
    lseek(body_fd, 0, SEEK_SET);
    pid_t pid = fork();
    if (pid == 0)
        start_child(program, body_fd, 1);
    int status;
    long peak = -1;
    waitpid(pid, &status, 0); /* stopped at exec */
    ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)PTRACE_O_TRACEEXIT);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    while (waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            char path[64], line[256];
            snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
            FILE *file = fopen(path, "r");
            while (file != NULL && fgets(line, sizeof line, file) != NULL)
                if (strncmp(line, "VmHWM:", 6) == 0)
                    peak = atol(line + 6);
            if (file != NULL)
                fclose(file);
        }
        int signal_to_pass = WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
        ptrace(PTRACE_CONT, pid, NULL, (void *)(long)signal_to_pass);
    }
    expect_success(program, status);
    return peak;
}

int main(int argc, char **argv)
{
    if (argc < 4 || argc - 3 > MAX_PROGRAMS) {
        fprintf(stderr, "usage: spawn_timer ROUNDS BODY_FILE PROGRAM...\n");
        return 2;
    }
    int rounds = atoi(argv[1]);
    if (rounds < 1 || rounds > MAX_ROUNDS)
        return 2;
    int body_fd = open(argv[2], O_RDONLY);
    if (body_fd < 0) {
        perror(argv[2]);
        return 2;
    }
    int programs = argc - 3;
    static double times[MAX_PROGRAMS][MAX_ROUNDS], ratios[MAX_PROGRAMS][MAX_ROUNDS];
    long rss[MAX_PROGRAMS];

    for (int p = 0; p < programs; p++)
        rss[p] = peak_rss_kib(argv[3 + p], body_fd);
    for (int warm = 0; warm < 20; warm++)
        for (int p = 0; p < programs; p++)
            run_once(argv[3 + p], body_fd);
    int order[MAX_PROGRAMS];
    for (int p = 0; p < programs; p++)
        order[p] = p;
    srand(1);
    for (int r = 0; r < rounds; r++) {
        for (int p = programs - 1; p > 0; p--) {
            int other = rand() % (p + 1), kept = order[p];
            order[p] = order[other];
            order[other] = kept;
        }
        for (int k = 0; k < programs; k++)
            times[order[k]][r] = run_once(argv[3 + order[k]], body_fd);
        for (int p = 0; p < programs; p++)
            ratios[p][r] = times[p][r] / times[0][r];
    }
    for (int p = 0; p < programs; p++)
        printf("%s %.1f %.3f %ld\n", argv[3 + p], median(times[p], rounds), median(ratios[p], rounds), rss[p]);
    return 0;
}
