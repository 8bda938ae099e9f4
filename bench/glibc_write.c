/* A static glibc program that only writes the response: what glibc's own
 * start-up costs, without any work. */
#include <unistd.h>

static const char response[] = "Content-type: text/html\nContent-length: 1\n\n7";

int main(void)
{
    write(1, response, sizeof response - 1);
    return 0;
}
