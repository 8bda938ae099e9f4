/* The physical floor for a CGI answer: a static program with no C library
 * that makes exactly two system calls, write the response and exit. */
static const char response[] = "Content-type: text/html\nContent-length: 1\n\n7";

void _start(void)
{
    long ret;
    __asm__ volatile("syscall" : "=a"(ret)
                     : "a"(1L), "D"(1L), "S"(response), "d"(sizeof response - 1)
                     : "rcx", "r11", "memory");
    __asm__ volatile("syscall" : : "a"(60L), "D"(0L) : "rcx", "r11", "memory");
    for (;;) {
    }
}
