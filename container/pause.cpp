// The image's pre-stop pause: waits the given number of seconds and exits 0.
// A Kubernetes preStop hook runs it so that a pod leaves its Service's
// endpoints before lighttpd gets SIGTERM; the image holds no shell and no
// sleep, so it is a static program built like the health check.
//
//   pause SECONDS     1 to 300, e.g. pause 5
#include <stdio.h>
#include <time.h>

int main(int argc, char **argv)
{
    long seconds = 0;
    const char *digit = argc == 2 ? argv[1] : "";
    for (; *digit >= '0' && *digit <= '9' && seconds <= 300; ++digit)
        seconds = seconds * 10 + (*digit - '0');
    if (argc != 2 || *digit != '\0' || seconds < 1 || seconds > 300) {
        fprintf(stderr, "usage: pause SECONDS (1 to 300)\n");
        return 2;
    }
    struct timespec left = {seconds, 0};
    // nanosleep leaves the time still to wait in left when a signal
    // interrupts it; the pause goes on for the rest.
    while (nanosleep(&left, &left) != 0) {
    }
    return 0;
}
