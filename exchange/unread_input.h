// What to do with request body that the program never read.
#ifndef SUMORA_UNREAD_INPUT_H
#define SUMORA_UNREAD_INPUT_H

// When standard input is a pipe or a socket, reads and drops what the web
// server still sends, until end of input or a bound in time and bytes. Some
// servers (a Unix-socket CGI bridge, a FastCGI wrapper) lose a finished
// answer when the program exits with request body still unread.
void discard_unread_input(void);

#endif
