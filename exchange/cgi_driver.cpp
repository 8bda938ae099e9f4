// The driver of the CGI programs: one request per process.
#include "serve.h"

void serve(Handler handler)
{
    answer_cgi_request(handler);
}
